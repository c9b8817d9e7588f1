/*
 * Queries the selected gateway and turns its answers into text, in two steps joined only by the
 * plain value UpnpRouterAnswers. The querying step makes the blocking network calls and writes no
 * log; the formatting step needs no gateway. A failed query does not stop the ones after it: it
 * leaves its flag or code behind, and the report prints a failure line in its place, while the
 * counters are printed as they came.
 */
#include "UpnpRouterReport.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace {

// " (1.5 Mbps)", " (999 Kbps)" or nothing; digits are truncated, not rounded.
QString rateSuffix(unsigned int rate)
{
    // The second division and the remainder give the single decimal: 1550000 / 100000 is 15, and
    // 15 % 10 is 5, so the text reads 1.5 Mbps.
    if (rate >= 1000000)
        return QString::asprintf(" (%u.%u Mbps)", rate / 1000000, (rate / 100000) % 10);
    if (rate >= 1000)
        return QString::asprintf(" (%u Kbps)", rate / 1000);
    return QString();
}

} // namespace

UpnpRouterAnswers QueryUpnpRouter(const UPNPUrls &urls, const IGDdatas &data)
{
    UpnpRouterAnswers answers;
    answers.connectionTypeAnswered =
        UPNP_GetConnectionTypeInfo(urls.controlURL, data.first.servicetype, answers.connectionType) == 0;
    answers.statusAnswered =
        UPNP_GetStatusInfo(urls.controlURL, data.first.servicetype, answers.status, &answers.uptime,
                           answers.lastConnectionError) == 0;
    // Taken right after the status answer, because the report subtracts the uptime from it; after
    // the later queries, which may each take seconds, the computed start would be too late.
    answers.answeredAt = std::time(nullptr);
    // Link rates and traffic counters belong to the CIF service and its own control URL; the
    // connection queries go to data.first.
    answers.bitRatesAnswered =
        UPNP_GetLinkLayerMaxBitRates(urls.controlURL_CIF, data.CIF.servicetype, &answers.bitRateDown,
                                     &answers.bitRateUp) == 0;
    answers.externalAddressResult =
        UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, answers.externalAddress);
    // The counters are 32-bit here; an error shows as its code (-3 and so on) taken unsigned.
    answers.bytesSent = static_cast<unsigned int>(UPNP_GetTotalBytesSent(urls.controlURL_CIF, data.CIF.servicetype));
    answers.bytesReceived =
        static_cast<unsigned int>(UPNP_GetTotalBytesReceived(urls.controlURL_CIF, data.CIF.servicetype));
    answers.packetsSent =
        static_cast<unsigned int>(UPNP_GetTotalPacketsSent(urls.controlURL_CIF, data.CIF.servicetype));
    answers.packetsReceived =
        static_cast<unsigned int>(UPNP_GetTotalPacketsReceived(urls.controlURL_CIF, data.CIF.servicetype));
    return answers;
}

QString FormatUpnpRouterReport(const UpnpRouterAnswers &answers)
{
    QString report;
    if (answers.connectionTypeAnswered)
        report += QString::asprintf("Connection Type : %s\n", answers.connectionType);
    else
        report += QStringLiteral("GetConnectionTypeInfo failed.\n");

    if (answers.statusAnswered)
        report += QString::asprintf("Status : %s, uptime=%us, LastConnectionError : %s\n", answers.status,
                                    answers.uptime, answers.lastConnectionError);
    else
        report += QStringLiteral("GetStatusInfo failed.\n");

    // An uptime of 0, also the initial value, gives no start line. Otherwise the start is a
    // difference in seconds: answered at 1000000 with an uptime of 3600 gives 996400.
    if (answers.uptime != 0) {
        const std::time_t started = answers.answeredAt - static_cast<std::time_t>(answers.uptime);
        char startedText[26] = {}; // ctime form: 24 characters, newline, terminator
        // The text from ctime_r ends in its own newline, so the format adds none.
        if (ctime_r(&started, startedText))
            report += QString::asprintf("  Time started : %s", startedText);
    }

    if (answers.bitRatesAnswered)
        report += QString::asprintf("MaxBitRateDown : %u bps", answers.bitRateDown) + rateSuffix(answers.bitRateDown)
                  + QString::asprintf("   MaxBitRateUp %u bps", answers.bitRateUp) + rateSuffix(answers.bitRateUp)
                  + QStringLiteral("\n");
    else
        report += QStringLiteral("GetLinkLayerMaxBitRates failed.\n");

    // Success with an empty address is reported as a failure too, but without an error code.
    if (answers.externalAddressResult != 0)
        report += QString::asprintf("GetExternalIPAddress failed. (errorcode=%d)\n", answers.externalAddressResult);
    else if (answers.externalAddress[0] != '\0')
        report += QString::asprintf("ExternalIPAddress = %s\n", answers.externalAddress);
    else
        report += QStringLiteral("GetExternalIPAddress failed. (empty string)\n");

    // The width 8 is only a minimum: an error code such as -3, shown as 4294967293, is printed in
    // full.
    report += QString::asprintf("Bytes:   Sent: %8u\tRecv: %8u\n", answers.bytesSent, answers.bytesReceived);
    report += QString::asprintf("Packets: Sent: %8u\tRecv: %8u\n", answers.packetsSent, answers.packetsReceived);
    return report;
}
