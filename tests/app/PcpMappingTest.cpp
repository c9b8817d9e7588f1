// The PCP step of the port mapping with two gateways, scripted on loopback
// (each case in a private network namespace: the client binds port 5350):
// which grant counts, how long the one 2000 ms budget lasts and how many
// requests go out.
#include "PcpMapping.h"

#include "CapturedLog.h"
#include "WorkerThreadController.h"
#include "responder.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ctime>

namespace {

constexpr uint8_t kNotAuthorized = 2;
constexpr uint16_t kHostPort = 21000;

int64_t ThreadCpuUs()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint32_t Clock(const Request &request)
{
    return static_cast<uint32_t>(request.at.tv_sec);
}

std::vector<Bytes> Silent(const Request &, size_t)
{
    return {};
}

std::vector<Bytes> Refusing(const Request &request, size_t)
{
    return {answer::pcp(request, kNotAuthorized, 0, Clock(request))};
}

// Grants the mapping after 50 ms, with port 4444.
std::vector<Bytes> GrantingLate(const Request &request, size_t)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {answer::pcp(request, 0, 300, Clock(request), "192.0.2.1", 4444)};
}

std::vector<Bytes> GrantingZeroAddress(const Request &request, size_t)
{
    return {answer::pcp(request, 0, 300, Clock(request), "0.0.0.0", 4444)};
}

std::vector<Bytes> GrantingZeroPort(const Request &request, size_t)
{
    return {answer::pcp(request, 0, 300, Clock(request), "192.0.2.1", 0)};
}

struct TwoGatewaysCase
{
    const char *name;
    Script first, second; // on 127.0.0.2 and 127.0.0.3
    const char *address;  // of the grant that counts; empty: none
    const char *passedOver; // the line of a grant passed over, or null
    int leastMs, mostMs;  // of the whole step
    int waits;            // pcp_flow_wait calls
};

void PrintTo(const TwoGatewaysCase &c, std::ostream *out)
{
    *out << c.name;
}

const TwoGatewaysCase cases[] = {
    // The refusal ends the library's first wait; the grant comes in the next.
    {"RefusalThenGrant", Refusing, GrantingLate, "192.0.2.1", nullptr, 0, 1000, 2},
    // A grant that cannot be used does not end the wait either.
    {"UnusableGrantThenGrant", GrantingZeroAddress, GrantingLate, "192.0.2.1",
     "*** Passing over the port mapping granted by 127.0.0.2: its external address 0.0.0.0 is not a usable IPv4 "
     "address\n",
     0, 1000, 1},
    {"ZeroPortGrantThenGrant", GrantingZeroPort, GrantingLate, "192.0.2.1",
     "*** Passing over the port mapping granted by 127.0.0.2: its external port is 0\n", 0, 1000, 1},
    // After the refusal only the rest of the 2000 ms is waited for.
    {"RefusalThenSilence", Refusing, Silent, "", nullptr, 1950, 2300, 2},
    {"Silence", Silent, Silent, "", nullptr, 1950, 2300, 1},
};

class TwoGateways : public ::testing::TestWithParam<TwoGatewaysCase>
{
};

TEST_P(TwoGateways, OneBudgetAndTheGrantThatCounts)
{
    const TwoGatewaysCase &c = GetParam();
    Responder first("127.0.0.2"), second("127.0.0.3");
    ASSERT_TRUE(first.bound() && second.bound());
    first.script(c.first);
    second.script(c.second);

    CapturedLog log;
    pcp_set_log_sink(&WorkerThreadController::logPcpMessage);
    pcp_log_threshold = 5;
    pcp_client *client = pcp_client_create(0, nullptr);
    ASSERT_NE(client, nullptr);
    for (const char *gateway : {"127.0.0.2", "127.0.0.3"}) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, gateway, &address.sin_addr);
        ASSERT_GE(pcp_server_add(client, reinterpret_cast<sockaddr *>(&address), 2), 0);
    }
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    source.sin_port = htons(kHostPort);
    pcp_flow *flows = pcp_flow_open(client, reinterpret_cast<sockaddr *>(&source), nullptr, nullptr, IPPROTO_UDP,
                                    300, nullptr);
    ASSERT_NE(flows, nullptr);

    WorkerThreadController worker;
    QSignalSpy statuses(&worker, &WorkerThreadController::setCurrentProcessingStatus);
    QElapsedTimer elapsed;
    elapsed.start();
    const int64_t cpuStart = ThreadCpuUs();
    const PcpGrant grant = AwaitPcpGrant(worker, flows);
    const int64_t cpuUs = ThreadCpuUs() - cpuStart;
    const qint64 ms = elapsed.elapsed();
    const size_t sent = first.requests().size() + second.requests().size();
    pcp_flow_close(flows);
    pcp_flow_free(flows);
    pcp_client_destroy(client, 0);

    EXPECT_EQ(grant.addressText.toStdString(), c.address);
    EXPECT_EQ(statuses.count(), *c.address ? 1 : 0);
    if (*c.address) {
        EXPECT_EQ(grant.externalPort, 4444);
    }
    if (c.passedOver) {
        EXPECT_EQ(log.Count(c.passedOver), 1) << log.Text();
    } else {
        EXPECT_FALSE(log.Has("*** Passing over")) << log.Text();
    }
    EXPECT_GE(ms, c.leastMs);
    EXPECT_LE(ms, c.mostMs);
    EXPECT_LT(cpuUs, ms * 1000 / 20) << "CPU " << cpuUs << " us in " << ms << " ms";
    EXPECT_EQ(log.Count("Initialized wait for result of flow: "), c.waits) << log.Text();
    // One request per gateway: nothing is sent again within the budget.
    EXPECT_EQ(sent, 2u);
}

INSTANTIATE_TEST_SUITE_P(Answers, TwoGateways, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<TwoGatewaysCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
