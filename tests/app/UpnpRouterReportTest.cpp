/*
 * Checks the text that FormatUpnpRouterReport builds from an UpnpRouterAnswers record, with no
 * router or network involved. The fixture fixes the time zone and supplies a record in which every
 * query succeeded. Most tests change a field or two of their own copy and look for the line that
 * must follow from it; one starts from a default record to get the failure lines. The full-text
 * comparisons also fix the order of the lines, the spacing and the line ends.
 */
#include "UpnpRouterReport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

class UpnpRouterReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // "Time started" is local time.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the TZ value just set; without it, a zone read earlier in
        // the process could remain in use.
        tzset();
    }

    static UpnpRouterAnswers answeringGateway()
    {
        UpnpRouterAnswers answers;
        answers.connectionTypeAnswered = true;
        std::strcpy(answers.connectionType, "IP_Routed");
        answers.statusAnswered = true;
        std::strcpy(answers.status, "Connected");
        answers.uptime = 100;
        std::strcpy(answers.lastConnectionError, "ERROR_NONE");
        // With the uptime of 100 s this puts the start at 1100 - 100 = 1000 s after the epoch,
        // which is 00:16:40 UTC on 1 January 1970.
        answers.answeredAt = 1100;
        answers.bitRatesAnswered = true;
        answers.bitRateDown = 1590000;
        answers.bitRateUp = 999999;
        std::strcpy(answers.externalAddress, "192.0.2.1");
        answers.bytesSent = 322;
        answers.bytesReceived = 12345678;
        answers.packetsSent = 5;
        answers.packetsReceived = 6;
        return answers;
    }
};

TEST_F(UpnpRouterReportTest, GatewayAnsweringEverythingGivesSevenLinesInOrder)
{
    // The counters are right-aligned in eight columns: 322 gets five spaces of padding, 12345678
    // none.
    EXPECT_EQ(FormatUpnpRouterReport(answeringGateway()).toStdString(),
              "Connection Type : IP_Routed\n"
              "Status : Connected, uptime=100s, LastConnectionError : ERROR_NONE\n"
              "  Time started : Thu Jan  1 00:16:40 1970\n"
              "MaxBitRateDown : 1590000 bps (1.5 Mbps)   MaxBitRateUp 999999 bps (999 Kbps)\n"
              "ExternalIPAddress = 192.0.2.1\n"
              "Bytes:   Sent:      322\tRecv: 12345678\n"
              "Packets: Sent:        5\tRecv:        6\n");
}

TEST_F(UpnpRouterReportTest, RateSuffixesAreTruncated)
{
    // The suffix starts at 1000 bps and changes to Mbps at 1000000. Digits are cut, not rounded:
    // 1590000 shows 1.5 and not 1.6, and 999999 stays at 999 Kbps.
    const struct
    {
        unsigned int rate;
        const char *shown;
    } cases[] = {
        {1000000, "1000000 bps (1.0 Mbps)"}, {1590000, "1590000 bps (1.5 Mbps)"},
        {999999, "999999 bps (999 Kbps)"},   {1000, "1000 bps (1 Kbps)"},
        {999, "999 bps"},                    {0, "0 bps"},
        {4294967295u, "4294967295 bps (4294.9 Mbps)"},
    };
    for (const auto &c : cases) {
        UpnpRouterAnswers answers = answeringGateway();
        answers.bitRateDown = c.rate;
        answers.bitRateUp = c.rate;
        // The closing line end matters for rates below 1000: it proves that no suffix follows "999
        // bps".
        const std::string expected = std::string("MaxBitRateDown : ") + c.shown + "   MaxBitRateUp " + c.shown + "\n";
        EXPECT_NE(FormatUpnpRouterReport(answers).toStdString().find(expected), std::string::npos) << c.rate;
    }
}

TEST_F(UpnpRouterReportTest, ZeroUptimeGivesNoStartTime)
{
    UpnpRouterAnswers answers = answeringGateway();
    answers.uptime = 0;
    const std::string report = FormatUpnpRouterReport(answers).toStdString();
    EXPECT_NE(report.find("uptime=0s"), std::string::npos);
    EXPECT_EQ(report.find("Time started"), std::string::npos);
}

TEST_F(UpnpRouterReportTest, EachFailedQueryHasItsLine)
{
    UpnpRouterAnswers answers;
    answers.externalAddressResult = -3;
    // The counters have no flag for failure. A result of -3 stored in one is 4294967296 - 3 =
    // 4294967293, and the report prints it as a count.
    answers.bytesSent = answers.bytesReceived = answers.packetsSent = answers.packetsReceived =
        static_cast<unsigned int>(-3);
    EXPECT_EQ(FormatUpnpRouterReport(answers).toStdString(),
              "GetConnectionTypeInfo failed.\n"
              "GetStatusInfo failed.\n"
              "GetLinkLayerMaxBitRates failed.\n"
              "GetExternalIPAddress failed. (errorcode=-3)\n"
              "Bytes:   Sent: 4294967293\tRecv: 4294967293\n"
              "Packets: Sent: 4294967293\tRecv: 4294967293\n");
}

TEST_F(UpnpRouterReportTest, FailedStatusQueryWithUptimeStillGivesStartTime)
{
    // The start time hangs on the uptime alone, here still 100, and not on statusAnswered.
    UpnpRouterAnswers answers = answeringGateway();
    answers.statusAnswered = false;
    EXPECT_NE(FormatUpnpRouterReport(answers).toStdString().find("GetStatusInfo failed.\n  Time started : Thu Jan  1 00:16:40 1970\n"),
              std::string::npos);
}

TEST_F(UpnpRouterReportTest, EmptyExternalAddress)
{
    UpnpRouterAnswers answers = answeringGateway();
    // A query that succeeds with an empty text has its own line, distinct from the one with an
    // error code.
    answers.externalAddress[0] = '\0';
    EXPECT_NE(FormatUpnpRouterReport(answers).toStdString().find("\nGetExternalIPAddress failed. (empty string)\n"),
              std::string::npos);
}

TEST_F(UpnpRouterReportTest, RouterTextIsCopiedNotInterpreted)
{
    UpnpRouterAnswers answers = answeringGateway();
    // Tags and entities must stay as they are, and the percent sequences must not be taken for a
    // format.
    std::strcpy(answers.connectionType, "<b>IP</b> &amp; %s%n");
    EXPECT_NE(FormatUpnpRouterReport(answers).toStdString().find("Connection Type : <b>IP</b> &amp; %s%n\n"),
              std::string::npos);
}

} // namespace
