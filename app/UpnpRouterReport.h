#pragma once

#include <QString>

#include <ctime>

struct UPNPUrls;
struct IGDdatas;

// What a gateway answered to the queries of the router status report, in
// the order they are asked. Texts are zero-terminated.
struct UpnpRouterAnswers
{
    bool connectionTypeAnswered = false;
    char connectionType[64] = {};
    bool statusAnswered = false;
    char status[64] = {};
    unsigned int uptime = 0; // seconds
    char lastConnectionError[64] = {};
    bool bitRatesAnswered = false;
    unsigned int bitRateDown = 0; // bits per second
    unsigned int bitRateUp = 0;
    int externalAddressResult = 0; // 0 success, else miniupnpc's error code
    char externalAddress[64] = {};
    unsigned int bytesSent = 0; // counters as the gateway gave them, errors included
    unsigned int bytesReceived = 0;
    unsigned int packetsSent = 0;
    unsigned int packetsReceived = 0;
    std::time_t answeredAt = 0; // when the status (and uptime) was asked
};

// Asks the selected gateway the report's IGD queries.
UpnpRouterAnswers QueryUpnpRouter(const UPNPUrls &urls, const IGDdatas &data);

// The router status report, one line per answer (plain text).
QString FormatUpnpRouterReport(const UpnpRouterAnswers &answers);
