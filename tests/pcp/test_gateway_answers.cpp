// Gateways that answer worse than a real one. For each answer pattern: what
// a 3 s wait gives, what the flow's result record says at its end, how many
// requests went out and how much CPU time the client's thread used.
#include "engine_fixture.h"
#include "flow_machine.h"

#include <ctime>

namespace {

constexpr int WINDOW_MS = 3000;

// The datagrams a scripted gateway sends back for one request.
using Answers = std::function<std::vector<Bytes>(const Request &request, size_t index)>;

// The gateway's clock, for epochs that advance as they should.
uint32_t server_clock(const Request &request)
{
    return (uint32_t)request.at.tv_sec;
}

// Every request answered with the result code and lifetime.
Answers always(uint8_t result, uint32_t lifetime)
{
    return [=](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, result, lifetime, server_clock(request))};
    };
}

// Every request answered twice: the second answer's epoch went backwards, as
// from a server that lost its state between the two.
Answers twice_with_restart(uint8_t result, uint32_t lifetime)
{
    return [=](const Request &request, size_t) {
        uint32_t epoch = server_clock(request);
        return std::vector<Bytes>{answer::pcp(request, result, lifetime, epoch),
                                  answer::pcp(request, result, lifetime, epoch - 1000)};
    };
}

// A success answer to a version 2 MAP request, written in the version 1
// layout (no nonce).
Bytes version_one_form(const Request &request)
{
    Bytes datagram(48, 0);
    datagram[0] = 1;
    datagram[1] = 0x81;
    answer::put32(datagram, 4, 300);
    answer::put32(datagram, 8, server_clock(request));
    datagram[24] = request.bytes[36];                                   // protocol
    std::memcpy(datagram.data() + 28, request.bytes.data() + 40, 2);    // internal port
    answer::put16(datagram, 30, 40000);
    datagram[32 + 10] = datagram[32 + 11] = 0xFF;                       // external address
    inet_pton(AF_INET, "198.51.100.7", datagram.data() + 32 + 12);
    return datagram;
}

// A success answer to a version 2 MAP request in NAT-PMP form, which
// carries no address.
Bytes natpmp_form(const Request &request)
{
    Bytes datagram(16, 0);
    datagram[1] = 128 + 1;
    answer::put32(datagram, 4, server_clock(request));
    std::memcpy(datagram.data() + 8, request.bytes.data() + 40, 2);     // internal port
    answer::put16(datagram, 10, 40000);
    answer::put32(datagram, 12, 300);
    return datagram;
}

// A success answer stretched to the size.
Answers padded_success(size_t size)
{
    return [=](const Request &request, size_t) {
        Bytes datagram = answer::pcp(request, PCP_RC_SUCCESS, 300, server_clock(request));
        datagram.resize(size);
        return std::vector<Bytes>{datagram};
    };
}

struct GatewayCase {
    const char *name;
    Answers answers;
    pcp_result_state wait_result;   // of the 3 s wait
    pcp_result_state final_result;  // the flow's record once the 3 s are over
    size_t most_requests;           // sent in the 3 s
    const char *logged;             // a line the case logs, or null
};

// Failure messages name the case.
void PrintTo(const GatewayCase &c, std::ostream *out)
{
    *out << c.name;
}

const GatewayCase cases[] = {
    // A refused flow is answered again by a server that restarted: it stays refused.
    {"RestartWithRefusal", twice_with_restart(PCP_RC_NOT_AUTHORIZED, 0), PCP_RESULT_FAILED,
     PCP_RESULT_FAILED, 1, nullptr},
    // So does a flow waiting after a temporary error.
    {"RestartWithTemporaryError", twice_with_restart(PCP_RC_NO_RESOURCES, 30),
     PCP_RESULT_SHORT_LIFETIME_ERROR, PCP_RESULT_SHORT_LIFETIME_ERROR, 1, nullptr},
    // Lifetime 0 would mean "again at once": the retry waits 3 s all the same.
    {"ShortLifetimeErrorWithLifetimeZero", always(PCP_RC_NO_RESOURCES, 0),
     PCP_RESULT_SHORT_LIFETIME_ERROR, PCP_RESULT_SHORT_LIFETIME_ERROR, 1, nullptr},
    // The mapping is granted for 4 s; its renewal, due after about 2 s, is
    // answered NO_RESOURCES with lifetime 0 and tried again only 3 s later.
    {"ShortLifetimeErrorToARenewal",
     [](const Request &request, size_t index) {
         return std::vector<Bytes>{answer::pcp(request, index == 0 ? PCP_RC_SUCCESS
                                                                   : PCP_RC_NO_RESOURCES,
                                               index == 0 ? 4 : 0, server_clock(request))};
     },
     PCP_RESULT_SUCCEEDED, PCP_RESULT_SUCCEEDED, 2, nullptr},
    // Each version is refused with the offer of the other one: the client
    // goes down to NAT-PMP, which is refused too, and gives the server up.
    {"VersionsFlipping",
     [](const Request &request, size_t) {
         uint8_t offered = request.version() == 1 ? 2 : 1;
         Bytes refusal = answer::unsupported_version(request, offered);
         // Long enough for the MAP layout of the version it is written in.
         if (request.opcode() == PCP_OPCODE_MAP)
             refusal.resize(offered == 2 ? 60 : 48);
         return std::vector<Bytes>{refusal};
     },
     PCP_RESULT_FAILED, PCP_RESULT_FAILED, 3,
     "Version negotiation failed for PCP server 127.0.0.2. Disabling sending PCP messages to "
     "this server."},
    {"VersionOneAnswerToVersionTwo",
     [](const Request &request, size_t) {
         return std::vector<Bytes>{version_one_form(request)};
     },
     PCP_RESULT_PROCESSING, PCP_RESULT_PROCESSING, 1,
     "Dropped PCP msg of version 1 from server 127.0.0.2, which is asked in version 2"},
    {"NatPmpAnswerToVersionTwo",
     [](const Request &request, size_t) { return std::vector<Bytes>{natpmp_form(request)}; },
     PCP_RESULT_PROCESSING, PCP_RESULT_PROCESSING, 1,
     "Dropped PCP msg of version 0 from server 127.0.0.2, which is asked in version 2"},
    {"Answer1104Bytes", padded_success(1104), PCP_RESULT_PROCESSING, PCP_RESULT_PROCESSING, 1,
     "Received packet with invalid size 1104)"},
    {"Answer2001Bytes", padded_success(2001), PCP_RESULT_PROCESSING, PCP_RESULT_PROCESSING, 1,
     "Received packet with invalid size 2001)"},
};

int64_t thread_cpu_us()
{
    struct timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

class GatewayAnswers : public EngineTest, public ::testing::WithParamInterface<GatewayCase> {
protected:
    // Runs the client as its own wait does, after the wait has returned:
    // poll steps, sleeping until the earliest timer or a datagram.
    void run_until_time(struct timeval end)
    {
        for (;;) {
            struct timeval now = pcp_timer_now();
            if (pcp_timer_compare(end, now) <= 0)
                return;
            struct timeval next = pcp_timer_remaining(end, now);
            pcp_poll_step(client, &next);
            struct pollfd readable = {pcp_client_socket(client), POLLIN, 0};
            poll(&readable, 1, (int)(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000));
        }
    }
};

TEST_P(GatewayAnswers, NoFalseGrantNoStormNoSpin)
{
    const GatewayCase &c = GetParam();
    responder.script(c.answers);
    pcp_flow *flow = open_map();
    ASSERT_NE(flow, nullptr);

    const int64_t cpu_start = thread_cpu_us();
    const struct timeval start = pcp_timer_now();
    EXPECT_EQ(pcp_flow_wait(flow, WINDOW_MS, 0), c.wait_result);
    run_until_time(pcp_timer_add_ms(start, WINDOW_MS));
    const int64_t wall_us = ms_between(start, pcp_timer_now()) * 1000;
    const int64_t cpu_us = thread_cpu_us() - cpu_start;

    size_t sent = responder.requests().size();
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, c.most_requests);
    EXPECT_LT(cpu_us, wall_us / 20) << "CPU " << cpu_us << " us in " << wall_us << " us";

    size_t count = 0;
    pcp_flow_result *results = pcp_flow_results(flow, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(results[0].result_state, c.final_result);
    if (results[0].result_state == PCP_RESULT_SUCCEEDED) {
        struct in6_addr external = address("198.51.100.7");
        EXPECT_EQ(std::memcmp(&results[0].external_address, &external, 16), 0);
        EXPECT_EQ(ntohs(results[0].external_port), 40000);
    }
    free(results);
    if (c.logged) {
        EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, GatewayAnswers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<GatewayCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
