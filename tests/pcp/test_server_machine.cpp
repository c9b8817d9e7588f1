// The server machine against the scripted responder: pinging, version
// negotiation down to NAT-PMP, the disable period and restarts.
#include "engine_fixture.h"
#include "flow_machine.h"
#include "server_machine.h"

namespace {

using ServerMachine = EngineTest;

TEST_F(ServerMachine, ServerWithoutFlowsStaysInPingWithoutTimer)
{
    pcp_poll_step(client, nullptr);
    EXPECT_EQ(server()->state, SERVER_PING);
    EXPECT_TRUE(pcp_timer_is_zero(&server()->timer));
    EXPECT_FALSE(responder.wait_for(1, 100));
}

// One step of a version walk: what the server answers to a request of the
// version and size the client sends.
struct WalkStep {
    uint8_t version;   // of the request the client sends
    size_t size;       // its size
    std::function<Bytes(const Request &)> answer;
};

struct WalkCase {
    const char *name;
    std::vector<WalkStep> steps;
    std::vector<std::string> lines;  // logged on the way, in this order
    uint8_t final_version;
};

// Failure messages name the case.
void PrintTo(const WalkCase &c, std::ostream *out)
{
    *out << c.name;
}

Bytes pcp_success(const Request &request)
{
    return answer::pcp(request, PCP_RC_SUCCESS, 300, 1000);
}

Bytes natpmp_refuses(const Request &request)
{
    return answer::natpmp_short(request.opcode(), 1, 1000);
}

const WalkCase walks[] = {
    {"VersionOne",
     {{2, 60, [](const Request &r) { return answer::unsupported_version(r, 1); }},
      {1, 48, pcp_success}},
     {"Version 2 not supported by server 127.0.0.2. Trying version 1."},
     1},
    {"NatPmpServer",
     {{2, 60, natpmp_refuses},
      {0, 2, [](const Request &) { return answer::natpmp_external(0, 1000); }},
      {0, 12, [](const Request &r) { return answer::natpmp_mapping(r, 0, 1001, 300); }}},
     {"Version 2 not supported by server 127.0.0.2. Trying version 0."},
     0},
    {"TwoOneZero",
     {{2, 60, [](const Request &r) { return answer::unsupported_version(r, 1); }},
      // Refused again with the version in use: one version lower.
      {1, 48, [](const Request &r) { return answer::unsupported_version(r, 1); }},
      {0, 2, [](const Request &) { return answer::natpmp_external(0, 1000); }},
      {0, 12, [](const Request &r) { return answer::natpmp_mapping(r, 0, 1001, 300); }}},
     {"Version 2 not supported by server 127.0.0.2. Trying version 1.",
      "Version 1 not supported by server 127.0.0.2. Trying version 0."},
     0},
};

class VersionWalk : public EngineTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(VersionWalk, FallsBackAndGrantsTheMapping)
{
    const WalkCase &c = GetParam();
    responder.script([&c](const Request &request, size_t index) {
        if (index >= c.steps.size())
            return std::vector<Bytes>{};
        return std::vector<Bytes>{c.steps[index].answer(request)};
    });
    pcp_flow *flow = open_map();
    struct timeval start = pcp_timer_now();
    ASSERT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_SUCCEEDED);
    // Each step down goes out as soon as the refusal is in.
    EXPECT_LT(ms_between(start, pcp_timer_now()), 1000);

    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), c.steps.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].version(), c.steps[i].version) << "request " << i;
        EXPECT_EQ(requests[i].bytes.size(), c.steps[i].size) << "request " << i;
    }
    EXPECT_EQ(server()->version, c.final_version);
    EXPECT_EQ(server()->state, SERVER_RUNNING);
    // The answer without nonce (version 1, NAT-PMP) found its flow, and a
    // NAT-PMP mapping takes the external address the server reported.
    EXPECT_EQ(flow->state, FLOW_ESTABLISHED);
    struct in6_addr external = address("198.51.100.7");
    EXPECT_EQ(std::memcmp(&flow->external_address, &external, 16), 0);
    EXPECT_EQ(ntohs(flow->external_port), 40000);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(logged(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Walks, VersionWalk, ::testing::ValuesIn(walks),
                         [](const ::testing::TestParamInfo<WalkCase> &info) {
                             return std::string(info.param.name);
                         });

// A server added as NAT-PMP asks for its external address before the
// mapping, as a fall-back to NAT-PMP does, so the granted mapping reports the
// server's address rather than ::ffff:0.0.0.0.
TEST_F(ServerMachine, ServerAddedAsNatPmpAsksItsExternalAddressFirst)
{
    ASSERT_EQ(add_server("127.0.0.2", 0), server_index);
    responder.script([](const Request &request, size_t) {
        if (request.bytes.size() == 2)
            return std::vector<Bytes>{answer::natpmp_external(0, 1000)};
        return std::vector<Bytes>{answer::natpmp_mapping(request, 0, 1001, 300)};
    });
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_SUCCEEDED);

    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, (Bytes{0, 0}));
    EXPECT_EQ(requests[1].bytes.size(), 12u);
    EXPECT_EQ(server()->version, 0);
    struct in6_addr external = address("198.51.100.7");
    EXPECT_EQ(std::memcmp(&flow->external_address, &external, 16), 0);
    EXPECT_EQ(ntohs(flow->external_port), 40000);
}

TEST_F(ServerMachine, FallbackToVersionOneRetransmitsWithJitteredFirstInterval)
{
    responder.script([](const Request &request, size_t index) {
        if (index > 0)
            return std::vector<Bytes>{};
        return std::vector<Bytes>{answer::unsupported_version(request, 1)};
    });
    pcp_flow *flow = open_map();
    exchange(1);
    ASSERT_TRUE(responder.wait_for(2));
    EXPECT_EQ(flow->state, FLOW_WAIT_RESPONSE);
    EXPECT_EQ(flow->retry_count, 1u);
    EXPECT_GE(flow->retransmit_ms, 3000u * 7169 / 8192);
    EXPECT_LE(flow->retransmit_ms, 3000u * 9216 / 8192);
}

TEST_F(ServerMachine, RefusalAtNatPmpDisablesTheServer)
{
    responder.script([](const Request &request, size_t) {
        return std::vector<Bytes>{natpmp_refuses(request)};
    });
    pcp_flow *flow = open_map();
    EXPECT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_FAILED);
    EXPECT_EQ(server()->state, SERVER_DISABLED);
    EXPECT_TRUE(logged("Version negotiation failed for PCP server 127.0.0.2. Disabling sending "
                       "PCP messages to this server."));
}

TEST_F(ServerMachine, AddressMismatchDisablesTheServer)
{
    responder.script([](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_ADDRESS_MISMATCH, 0, 1000)};
    });
    pcp_flow *flow = open_map();
    EXPECT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_FAILED);
    EXPECT_EQ(server()->state, SERVER_DISABLED);
    EXPECT_TRUE(logged("There is PCP-unaware NAT present between client and PCP server "
                       "127.0.0.2. Sending of PCP messages was disabled."));
    // A disabled server takes no new flows.
    EXPECT_EQ(open_map(5001), nullptr);
}

// A server disabled by ADDRESS_MISMATCH while two flows wait; the answers
// the responder sent are kept to replay them later.
class DisabledServer : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        responder.script([](const Request &request, size_t index) {
            if (index > 0)
                return std::vector<Bytes>{};
            return std::vector<Bytes>{answer::pcp(request, PCP_RC_ADDRESS_MISMATCH, 0, 1000)};
        });
        first = open_map(5000);
        second = open_map(5001);
        ASSERT_EQ(pcp_flow_wait(first, 1000, 0), PCP_RESULT_FAILED);
        ASSERT_EQ(server()->state, SERVER_DISABLED);
        ASSERT_EQ(second->state, FLOW_FAILED);
        ping = responder.requests()[0];
    }

    pcp_flow *first = nullptr;
    pcp_flow *second = nullptr;
    Request ping;
};

TEST_F(DisabledServer, AnswerDuringThePeriodRevivesTheServer)
{
    size_t before = responder.requests().size();
    responder.send_unsolicited(answer::pcp(ping, PCP_RC_SUCCESS, 300, 5000));
    ASSERT_TRUE(run_until([&] { return server()->state == SERVER_RUNNING; }, 1000));
    // Every flow of the server is sent again, the answered one too: it had
    // failed with the server, so the answer is no grant of it.
    ASSERT_TRUE(responder.wait_for(before + 2));
    EXPECT_EQ(first->state, FLOW_WAIT_RESPONSE);
    EXPECT_EQ(second->state, FLOW_WAIT_RESPONSE);
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_NE(internal_port(requests[before]), internal_port(requests[before + 1]));
}

TEST_F(DisabledServer, RefusalsDuringThePeriodKeepItDisabled)
{
    struct timeval timer = server()->timer;
    responder.send_unsolicited(answer::unsupported_version(ping, 1));
    responder.send_unsolicited(answer::pcp(ping, PCP_RC_ADDRESS_MISMATCH, 0, 1000));
    run_until([] { return false; }, 100);
    EXPECT_EQ(server()->state, SERVER_DISABLED);
    EXPECT_EQ(pcp_timer_compare(server()->timer, timer), 0);
    EXPECT_EQ(server()->version, 2);
}

TEST_F(DisabledServer, AnswerAfterThePeriodIsDroppedAndTheServerRetries)
{
    server()->timer = pcp_timer_add_ms(pcp_timer_now(), -1);
    responder.send_unsolicited(answer::pcp(ping, PCP_RC_SUCCESS, 300, 5000));
    run_until([] { return false; }, 100);
    EXPECT_TRUE(logged("Trying to ping PCP server 127.0.0.2 again. "));
    // The failed flows are no ping candidates: the server waits for a flow.
    EXPECT_EQ(server()->state, SERVER_PING);
    EXPECT_EQ(first->state, FLOW_FAILED);
    EXPECT_EQ(server()->version, 2);
}

// Two mappings granted by a server that answers with the epoch the test sets.
class TwoMappings : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        responder.script([this](const Request &request, size_t) {
            return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, 300, epoch)};
        });
        first = open_map(5000);
        second = open_map(5001);
        ASSERT_TRUE(run_until([&] {
            return first->state == FLOW_ESTABLISHED && second->state == FLOW_ESTABLISHED;
        }));
        before = responder.requests().size();
    }

    std::atomic<uint32_t> epoch{1000};
    pcp_flow *first = nullptr;
    pcp_flow *second = nullptr;
    size_t before = 0;  // requests until both were granted
};

TEST_F(TwoMappings, RestartResendsEveryFlowButTheRestartFlow)
{

    // The server forgot everything: its epoch went backwards.
    epoch = 3;
    expire(first);
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= before + 2; }));
    run_until([] { return false; }, 50);
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(internal_port(requests[before]), 5000);      // the renewal
    EXPECT_EQ(internal_port(requests[before + 1]), 5001);  // re-sent after the restart
    EXPECT_EQ(first->state, FLOW_ESTABLISHED);
    EXPECT_EQ(second->state, FLOW_ESTABLISHED);
    EXPECT_EQ(server()->restart_flow, nullptr);
    EXPECT_EQ(server()->epoch, 3u);
}

// Found restarted again within 3 s of the last restart, the server has its
// flows re-sent only 3 s after that restart.
TEST_F(TwoMappings, RestartSoonAfterARestartHoldsTheResends)
{

    // The first restart re-sends the other flow at once.
    epoch = 300;
    expire(first);
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= before + 2; }));
    const struct timeval first_restart = server()->restart_time;
    run_until([] { return false; }, 50);
    ASSERT_EQ(second->state, FLOW_ESTABLISHED);

    // Lost again: the other flow waits to be sent until 3 s after the first restart.
    epoch = 3;
    expire(first);
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= before + 3; }));
    run_until([] { return false; }, 200);
    EXPECT_EQ(responder.requests().size(), before + 3);
    EXPECT_EQ(first->state, FLOW_ESTABLISHED);
    EXPECT_EQ(second->state, FLOW_SEND);
    EXPECT_EQ(ms_between(first_restart, second->timer), 3000);
    EXPECT_TRUE(pcp_timer_is_zero(&server()->resend_hold));

    // When that time comes, it goes out and is granted anew.
    expire(second);
    ASSERT_TRUE(run_until([&] { return second->state == FLOW_ESTABLISHED; }));
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), before + 4);
    EXPECT_EQ(internal_port(requests.back()), 5001);
}

TEST_F(ServerMachine, UnmatchedAnswerStillMakesTheServerReady)
{
    responder.script([](const Request &request, size_t) {
        Bytes datagram = answer::pcp(request, PCP_RC_SUCCESS, 300, 1000);
        datagram[24] ^= 0xFF;  // another nonce
        return std::vector<Bytes>{datagram};
    });
    pcp_flow *flow = open_map();
    exchange(1);
    EXPECT_TRUE(logged("Couldn't find matching flow to received PCP message."));
    EXPECT_EQ(server()->epoch, 1000u);
    EXPECT_NE(flow->state, FLOW_ESTABLISHED);
    EXPECT_EQ(server()->state, SERVER_RUNNING);
}

TEST_F(ServerMachine, DestroyTerminatesServers)
{
    pcp_flow *flow = open_map();
    pcp_poll_step(client, nullptr);
    ASSERT_NE(flow, nullptr);
    pcp_client_destroy(client, 0);
    client = nullptr;
    EXPECT_TRUE(logged("PCP server 127.0.0.2 terminated. "));
}

// The epoch check, on its own: client and server clocks must advance alike.
struct EpochCase {
    const char *name;
    std::vector<std::pair<time_t, uint32_t>> answers;  // receive time, epoch
    bool lost;                                          // at the last answer
};

// Failure messages name the case.
void PrintTo(const EpochCase &c, std::ostream *out)
{
    *out << c.name;
}

class EpochCheck : public ::testing::TestWithParam<EpochCase> {};

TEST_P(EpochCheck, FindsLostState)
{
    pcp_server server = {};
    server.epoch = 0xFFFFFFFF;
    pcp_flow matched = {};
    bool lost = false;
    for (const auto &answer : GetParam().answers) {
        pcp_response response = {};
        response.receive_time = answer.first;
        response.epoch = answer.second;
        lost = pcp_epoch_check(&server, &response, &matched);
        EXPECT_EQ(server.epoch, answer.second);
        EXPECT_EQ(server.epoch_time, answer.first);
    }
    EXPECT_EQ(lost, GetParam().lost);
    EXPECT_EQ(server.restart_flow, lost ? &matched : nullptr);
}

std::vector<std::pair<time_t, uint32_t>> nine_in_ten()
{
    std::vector<std::pair<time_t, uint32_t>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back({1700000000 + 10 * i, (uint32_t)(500 + 9 * i)});
    return answers;
}

INSTANTIATE_TEST_SUITE_P(
    Epochs, EpochCheck,
    ::testing::Values(EpochCase{"FirstIsStored", {{1700000000, 77}}, false},
                      EpochCase{"InStep", {{1700000000, 100}, {1700000100, 100 + 100}}, false},
                      EpochCase{"Backwards", {{1700000000, 100}, {1700000010, 50}}, true},
                      EpochCase{"Faster", {{1700000000, 100}, {1700000010, 100 + 20}}, true},
                      EpochCase{"Slower", {{1700000000, 100}, {1700000010, 100 + 5}}, true},
                      EpochCase{"WithinTwoSecondsAndASixteenth",
                                {{1700000000, 100}, {1700000032, 100 + 36}},
                                false},
                      EpochCase{"NineInTenEveryTenSeconds", nine_in_ten(), false}),
    [](const ::testing::TestParamInfo<EpochCase> &info) { return std::string(info.param.name); });

}  // namespace
