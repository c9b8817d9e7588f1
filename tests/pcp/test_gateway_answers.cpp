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

// Epochs of a server that seems to restart at every answer: each one below
// the one before, or swinging up and down by 1000 seconds.
uint32_t falling_epoch(size_t index)
{
    return 100000 - (uint32_t)index;
}

uint32_t swinging_epoch(size_t index)
{
    return index % 2 ? 100000 - 1000 : 100000;
}

// A NAT-PMP gateway that refuses PCP and grants the external-address request
// and every mapping, with the epoch of the answer's index.
Answers natpmp_granting(uint32_t (*epoch)(size_t))
{
    return [=](const Request &request, size_t index) {
        if (request.version() != 0)
            return std::vector<Bytes>{answer::natpmp_short(request.opcode(), 1, epoch(index))};
        if (request.opcode() == 0)
            return std::vector<Bytes>{answer::natpmp_external(0, epoch(index))};
        return std::vector<Bytes>{answer::natpmp_mapping(request, 0, epoch(index), 300)};
    };
}

// A PCP gateway that grants every request, with the epoch of the answer's index.
Answers pcp_granting(uint32_t (*epoch)(size_t))
{
    return [=](const Request &request, size_t index) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, 300, epoch(index))};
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
    // Two granted flows, the external-address request and the mapping, and
    // a restart shown by every answer: the first restart re-sends the other
    // flow at once, the next one within 3 s holds the mapping's re-send.
    {"NatPmpRestartAtEveryAnswer", natpmp_granting(falling_epoch), PCP_RESULT_SUCCEEDED,
     PCP_RESULT_PROCESSING, 4, nullptr},
    {"NatPmpEpochSwinging", natpmp_granting(swinging_epoch), PCP_RESULT_SUCCEEDED,
     PCP_RESULT_PROCESSING, 4, nullptr},
    // The address answer granted first stands: an error answer to the
    // address request that comes later names none (here 0.0.0.0).
    {"NatPmpAddressRefusedAfterAGrant",
     [](const Request &request, size_t) {
         if (request.version() != 0)
             return std::vector<Bytes>{answer::natpmp_short(request.opcode(), 1,
                                                            server_clock(request))};
         if (request.opcode() == 0)
             return std::vector<Bytes>{answer::natpmp_external(0, server_clock(request))};
         return std::vector<Bytes>{answer::natpmp_external(3, server_clock(request), "0.0.0.0"),
                                   answer::natpmp_mapping(request, 0, server_clock(request), 300)};
     },
     PCP_RESULT_SUCCEEDED, PCP_RESULT_SUCCEEDED, 3, nullptr},
};

int64_t thread_cpu_us()
{
    struct timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// A 3 s wait for a flow, then the client run as its own wait does until the
// 3 s are over: requests sent, wall and CPU time of the client's thread.
struct Window {
    pcp_result_state wait_result;
    size_t sent;
    int64_t wall_us;
    int64_t cpu_us;
};

class AnswerWindow : public EngineTest {
protected:
    Window run_window(pcp_flow *flow)
    {
        const int64_t cpu_start = thread_cpu_us();
        const struct timeval start = pcp_timer_now();
        Window window;
        window.wait_result = pcp_flow_wait(flow, WINDOW_MS, 0);
        run_until_time(pcp_timer_add_ms(start, WINDOW_MS));
        window.wall_us = ms_between(start, pcp_timer_now()) * 1000;
        window.cpu_us = thread_cpu_us() - cpu_start;
        window.sent = responder.requests().size();
        return window;
    }

    // The flow's single result record.
    pcp_flow_result result_of(pcp_flow *flow)
    {
        size_t count = 0;
        pcp_flow_result *results = pcp_flow_results(flow, &count);
        EXPECT_EQ(count, 1u);
        pcp_flow_result result = {};
        if (results && count > 0)
            result = results[0];
        free(results);
        return result;
    }

    // A granted mapping reports what the gateway granted.
    static void expect_granted_mapping(const pcp_flow_result &result)
    {
        struct in6_addr external = address("198.51.100.7");
        EXPECT_EQ(std::memcmp(&result.external_address, &external, 16), 0);
        EXPECT_EQ(ntohs(result.external_port), 40000);
    }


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

void expect_no_storm(const Window &window, size_t most_requests)
{
    ::testing::Test::RecordProperty("requests", std::to_string(window.sent));
    ::testing::Test::RecordProperty("cpu_us", std::to_string(window.cpu_us));
    EXPECT_GE(window.sent, 1u);
    EXPECT_LE(window.sent, most_requests);
    EXPECT_LT(window.cpu_us, window.wall_us / 20)
        << "CPU " << window.cpu_us << " us in " << window.wall_us << " us";
}

class GatewayAnswers : public AnswerWindow, public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(GatewayAnswers, NoFalseGrantNoStormNoSpin)
{
    const GatewayCase &c = GetParam();
    responder.script(c.answers);
    pcp_flow *flow = open_map();
    ASSERT_NE(flow, nullptr);

    Window window = run_window(flow);
    EXPECT_EQ(window.wait_result, c.wait_result);
    expect_no_storm(window, c.most_requests);

    pcp_flow_result result = result_of(flow);
    EXPECT_EQ(result.result_state, c.final_result);
    if (result.result_state == PCP_RESULT_SUCCEEDED)
        expect_granted_mapping(result);
    if (c.logged) {
        EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, GatewayAnswers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<GatewayCase> &info) {
                             return std::string(info.param.name);
                         });

// Two PCP mappings granted by a server whose every answer shows a restart:
// each answer would re-send the other mapping at once. The first restart
// does; the next one, within 3 s, holds the other mapping's re-send until
// 3 s after the first, past the window.
struct TwoMappingCase {
    const char *name;
    uint32_t (*epoch)(size_t index);
};

void PrintTo(const TwoMappingCase &c, std::ostream *out)
{
    *out << c.name;
}

class TwoMappingsRestarting : public AnswerWindow,
                              public ::testing::WithParamInterface<TwoMappingCase> {};

TEST_P(TwoMappingsRestarting, NoPingPong)
{
    responder.script(pcp_granting(GetParam().epoch));
    pcp_flow *first = open_map(5000);
    pcp_flow *second = open_map(5001);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    Window window = run_window(first);
    EXPECT_EQ(window.wait_result, PCP_RESULT_SUCCEEDED);
    // The ping, the other mapping, its re-send after the first restart.
    expect_no_storm(window, 3);

    // The mapping whose answer showed the last restart stands; the other
    // waits for its re-send.
    pcp_flow_result results[] = {result_of(first), result_of(second)};
    int granted = 0;
    for (const pcp_flow_result &result : results) {
        if (result.result_state == PCP_RESULT_SUCCEEDED) {
            ++granted;
            expect_granted_mapping(result);
        } else {
            EXPECT_EQ(result.result_state, PCP_RESULT_PROCESSING);
        }
    }
    EXPECT_EQ(granted, 1);
}

INSTANTIATE_TEST_SUITE_P(Epochs, TwoMappingsRestarting,
                         ::testing::Values(TwoMappingCase{"Falling", falling_epoch},
                                           TwoMappingCase{"Swinging", swinging_epoch}),
                         [](const ::testing::TestParamInfo<TwoMappingCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
