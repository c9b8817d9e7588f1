// The flow machine against the scripted responder: sends, retransmissions,
// answers of every kind, renewals and deletions.
#include "engine_fixture.h"
#include "flow_machine.h"

namespace {

using FlowMachine = EngineTest;

// Answers every request with the result code and lifetime.
Script always(uint8_t result, uint32_t lifetime, uint32_t epoch = 1000)
{
    // The values are captured by copy because the returned script runs long after this function's
    // parameters are gone.
    return [=](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, result, lifetime, epoch)};
    };
}

// Answers the first request only.
Script first_only(uint8_t result, uint32_t lifetime)
{
    return [=](const Request &request, size_t index) {
        // The index counts requests from 0. An empty list sends nothing back, so each request
        // after the first runs into its time-out.
        if (index > 0)
            return std::vector<Bytes>{};
        return std::vector<Bytes>{answer::pcp(request, result, lifetime, 1000)};
    };
}

// Leaves the first requests unanswered and answers the next one with
// NO_RESOURCES, lifetime 1.
Script temporary_error_after_silence(size_t silent)
{
    return [=](const Request &request, size_t index) {
        // With silent = 1, request 0 gets nothing, request 1 gets the error and request 2 gets
        // nothing again, so a re-send after the error times out too.
        if (index != silent)
            return std::vector<Bytes>{};
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_NO_RESOURCES, 1, 1000)};
    };
}

// No script is set here: the test relies on no answer arriving, so that time-outs alone drive the
// flow through three sends and into failure.
TEST_F(FlowMachine, FirstSendRetransmissionsAndGivingUp)
{
    pcp_flow *flow = open_map();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->state, FLOW_WAIT_SERVER);

    // The send happens at some moment between the two clock readings. A timer set 3000 ms after it
    // is therefore at least 3000 ms from the earlier reading and at most 3000 ms from the later
    // one, which checks the value exactly without knowing the moment.
    struct timeval before = pcp_timer_now();
    pcp_poll_step(client, nullptr);
    struct timeval after = pcp_timer_now();
    ASSERT_TRUE(responder.wait_for(1));
    EXPECT_EQ(responder.requests()[0].bytes.size(), 60u);
    EXPECT_EQ(flow->state, FLOW_WAIT_RESPONSE);
    EXPECT_EQ(flow->retransmit_ms, 3000u);
    EXPECT_GE(ms_between(before, flow->timer), 3000);
    EXPECT_LE(ms_between(after, flow->timer), 3000);
    EXPECT_EQ(server()->state, SERVER_WAIT_PING);

    // Expiring the timer by hand replaces the real wait; the next poll step then finds the
    // time-out due and sends again.
    expire(flow);
    pcp_poll_step(client, nullptr);
    ASSERT_TRUE(responder.wait_for(2));
    // The time-out doubles and is then spread by up to an eighth either way: 2 * 3000 = 6000, so
    // 5250 to 6750. The drawn value is kept, because the next doubling starts from it and not from
    // 6000.
    const uint32_t first = flow->retransmit_ms;
    EXPECT_GE(first, 5250u);
    EXPECT_LE(first, 6750u);
    int64_t ahead = ms_between(pcp_timer_now(), flow->timer);
    EXPECT_LE(ahead, first);
    EXPECT_GE(ahead, (int64_t)first - 1000);

    expire(flow);
    pcp_poll_step(client, nullptr);
    ASSERT_TRUE(responder.wait_for(3));
    const uint32_t second = flow->retransmit_ms;
    // For a first value of 6000 the limits are 12000 * 7169 / 8192 = 10501 and 12000 * 9216 / 8192
    // = 13500.
    EXPECT_GE(second, (uint64_t)2 * first * 7169 / 8192);
    EXPECT_LE(second, (uint64_t)2 * first * 9216 / 8192);

    // The third time-out fails the flow; the server gives up for an hour.
    expire(flow);
    pcp_poll_step(client, nullptr);
    EXPECT_EQ(flow->state, FLOW_FAILED);
    EXPECT_EQ(server()->state, SERVER_DISABLED);
    EXPECT_NEAR((double)ms_between(pcp_timer_now(), server()->timer), 3600 * 1000, 1000);
    EXPECT_TRUE(logged("PCP server 127.0.0.2 failed to respond. Disabling sending of PCP "
                       "messages to this server for 60 minutes."));
    // A condition that is never true simply runs the client for 100 ms, time enough for a fourth
    // request to show up if the failed flow still sent one.
    run_until([] { return false; }, 100);
    EXPECT_EQ(responder.requests().size(), 3u);
}

// One row of the answer table. The expected state also selects which timer checks the test makes,
// and the name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
struct AnswerCase {
    const char *name;
    uint8_t result;
    uint32_t lifetime;
    int state;                      // of the flow afterwards
    pcp_result_state wait_result;   // of a 600 ms wait
};

// Failure messages name the case.
void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class FlowAnswers : public EngineTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FlowAnswers, AnswerMovesTheFlow)
{
    // A first flow makes the server run, so the answer under test reaches a
    // flow of a running server and nothing else moves it.
    const AnswerCase &c = GetParam();
    // The port tells the two flows apart: 4999 gets a plain grant, and the flow under test gets
    // the row's answer. Capturing by reference works because the parameter lives as long as the
    // test.
    responder.script([&c](const Request &request, size_t) {
        if (internal_port(request) == 4999)
            return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, 300, 1000)};
        return std::vector<Bytes>{answer::pcp(request, c.result, c.lifetime, 1000)};
    });
    ASSERT_EQ(pcp_flow_wait(open_map(4999), 1000, 0), PCP_RESULT_SUCCEEDED);
    ASSERT_EQ(server()->state, SERVER_RUNNING);
    pcp_flow *flow = open_map();
    ASSERT_NE(flow, nullptr);
    // With a running server a new flow is ready to send at once; with a server not yet heard from
    // it would start in FLOW_WAIT_SERVER.
    EXPECT_EQ(flow->state, FLOW_SEND);
    struct timeval start = pcp_timer_now();
    // The 600 ms stay well below the first retransmission time of 3000 ms, so a flow whose answer
    // is ignored is still waiting for its first request when the wait ends.
    EXPECT_EQ(pcp_flow_wait(flow, 600, 0), c.wait_result);
    struct timeval end = pcp_timer_now();
    EXPECT_EQ(flow->state, c.state);

    switch (c.state) {
    case FLOW_WAIT_RETRY:
        // Waits the answer's lifetime before it sends again.
        EXPECT_EQ(flow->result_code, c.result);
        // The timer was set when the answer came, up to 600 ms before the end of the wait. For
        // lifetime 30 the remaining time is thus a little under 30000 ms, which the tolerance of
        // 700 allows for.
        EXPECT_NEAR((double)ms_between(end, flow->timer), c.lifetime * 1000.0, 700);
        break;
    case FLOW_FAILED:
        EXPECT_EQ(flow->result_code, c.result);
        // A zero timer means that nothing is scheduled: a refused flow is not tried again by
        // itself.
        EXPECT_TRUE(pcp_timer_is_zero(&flow->timer));
        break;
    case FLOW_WAIT_RESPONSE:
        // Nothing changed: the retransmission time-out of the first send runs on.
        EXPECT_GE(ms_between(start, flow->timer), 2900);
        // The upper limit also shows that the ignored answer's lifetime was not used, as its 60 s
        // would put the timer far beyond 3500 ms.
        EXPECT_LE(ms_between(start, flow->timer), 3500);
        // The wait has to use up its time; returning early would mean that the ignored answer
        // counted as a result.
        EXPECT_GE(ms_between(start, end), 550);
        break;
    default:
        break;
    }
}

// The rows fall into four groups: a grant, temporary errors that are retried after their lifetime,
// refusals that end the flow, and answers that are dropped. A malformed option belongs to the last
// group, as do codes from 14 upwards.
INSTANTIATE_TEST_SUITE_P(
    Codes, FlowAnswers,
    ::testing::Values(
        AnswerCase{"Success", PCP_RC_SUCCESS, 300, FLOW_ESTABLISHED, PCP_RESULT_SUCCEEDED},
        AnswerCase{"NetworkFailure", PCP_RC_NETWORK_FAILURE, 30, FLOW_WAIT_RETRY,
                   PCP_RESULT_SHORT_LIFETIME_ERROR},
        AnswerCase{"NoResources", PCP_RC_NO_RESOURCES, 30, FLOW_WAIT_RETRY,
                   PCP_RESULT_SHORT_LIFETIME_ERROR},
        AnswerCase{"UserExQuota", PCP_RC_USER_EX_QUOTA, 30, FLOW_WAIT_RETRY,
                   PCP_RESULT_SHORT_LIFETIME_ERROR},
        AnswerCase{"ExcessiveRemotePeers", PCP_RC_EXCESSIVE_REMOTE_PEERS, 30, FLOW_WAIT_RETRY,
                   PCP_RESULT_SHORT_LIFETIME_ERROR},
        AnswerCase{"NotAuthorized", PCP_RC_NOT_AUTHORIZED, 0, FLOW_FAILED, PCP_RESULT_FAILED},
        AnswerCase{"MalformedRequest", PCP_RC_MALFORMED_REQUEST, 0, FLOW_FAILED,
                   PCP_RESULT_FAILED},
        AnswerCase{"UnsuppOpcode", PCP_RC_UNSUPP_OPCODE, 0, FLOW_FAILED, PCP_RESULT_FAILED},
        AnswerCase{"UnsuppOption", PCP_RC_UNSUPP_OPTION, 0, FLOW_FAILED, PCP_RESULT_FAILED},
        AnswerCase{"UnsuppProtocol", PCP_RC_UNSUPP_PROTOCOL, 0, FLOW_FAILED, PCP_RESULT_FAILED},
        AnswerCase{"CannotProvideExternal", PCP_RC_CANNOT_PROVIDE_EXTERNAL, 0, FLOW_FAILED,
                   PCP_RESULT_FAILED},
        AnswerCase{"MalformedOption", PCP_RC_MALFORMED_OPTION, 60, FLOW_WAIT_RESPONSE,
                   PCP_RESULT_PROCESSING},
        AnswerCase{"CodeAbove13", 14, 60, FLOW_WAIT_RESPONSE, PCP_RESULT_PROCESSING},
        AnswerCase{"CodeAbove13Far", 200, 60, FLOW_WAIT_RESPONSE, PCP_RESULT_PROCESSING}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// Measures the pause after a temporary error by the responder's own arrival times, so delays in
// the client's waiting calls do not distort it.
class TemporaryErrorWait : public EngineTest {
protected:
    // A NO_RESOURCES answer with the lifetime, then a grant: the time between
    // the two requests.
    int64_t resend_after(uint32_t lifetime)
    {
        responder.script([lifetime](const Request &request, size_t index) {
            return std::vector<Bytes>{answer::pcp(request, index == 0 ? PCP_RC_NO_RESOURCES : 0,
                                                  index == 0 ? lifetime : 300, 1000)};
        });
        pcp_flow *flow = open_map();
        EXPECT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SHORT_LIFETIME_ERROR);
        // A wait on a list whose flows are all finished returns after one step.
        EXPECT_EQ(pcp_flow_wait(flow, 3000, 0), PCP_RESULT_SHORT_LIFETIME_ERROR);
        // The limit of 6000 ms has to exceed the longest pause tested, 4 s, plus the exchange
        // itself.
        EXPECT_TRUE(run_until([&] { return flow->state == FLOW_ESTABLISHED; }, 6000));
        auto requests = responder.requests();
        // An ASSERT cannot be used in a function that returns a value, so the count is checked
        // without stopping. The -1 then keeps the missing entry from being read and fails the
        // caller's lower limit.
        EXPECT_EQ(requests.size(), 2u);
        return requests.size() < 2 ? -1 : ms_between(requests[0].at, requests[1].at);
    }
};

TEST_F(TemporaryErrorWait, SendsAgainAfterTheAnswersLifetime)
{
    // Four seconds lie above the 3 s minimum, so here the answer's lifetime decides the pause.
    int64_t waited = resend_after(4);
    EXPECT_GE(waited, 3900);
    EXPECT_LE(waited, 5000);
}

TEST_F(TemporaryErrorWait, ShortLifetimeWaitsTheFirstRetransmissionTime)
{
    // The lifetime of 1 s is raised to 3 s. The lower limit of 2900 would catch a re-send that
    // took the 1 s literally.
    int64_t waited = resend_after(1);
    EXPECT_GE(waited, 2900);
    EXPECT_LE(waited, 4000);
}

TEST_F(FlowMachine, RetransmissionsAreCountedOverTheFlowsLife)
{
    // One unanswered send, then a temporary error: its re-send counts as the
    // second retransmission, so the flow fails at the re-send's time-out.
    responder.script(temporary_error_after_silence(1));
    pcp_flow *flow = open_map();
    exchange(1);
    expire(flow);
    exchange(2);
    ASSERT_EQ(flow->state, FLOW_WAIT_RETRY);
    expire(flow);
    exchange(3);
    ASSERT_EQ(flow->state, FLOW_WAIT_RESPONSE);
    // Request 2 followed a time-out and request 3 followed the error; both raised the same
    // counter, which the error answer did not reset.
    EXPECT_EQ(flow->retry_count, 2u);
    expire(flow);
    pcp_poll_step(client, nullptr);
    EXPECT_EQ(flow->state, FLOW_FAILED);
    EXPECT_EQ(responder.requests().size(), 3u);
}

TEST_F(FlowMachine, TemporaryErrorAfterTheLastRetransmissionIsNotSentAgain)
{
    // Two unanswered sends, then a temporary error: a re-send would be a
    // third retransmission, so the flow fails when its wait ends.
    responder.script(temporary_error_after_silence(2));
    pcp_flow *flow = open_map();
    for (size_t sent = 1; sent <= 2; ++sent) {
        exchange(sent);
        expire(flow);
    }
    exchange(3);
    ASSERT_EQ(flow->state, FLOW_WAIT_RETRY);
    expire(flow);
    pcp_poll_step(client, nullptr);
    EXPECT_EQ(flow->state, FLOW_FAILED);
    // The extra 100 ms would reveal a late fourth request; the three seen are the first send and
    // two retransmissions.
    run_until([] { return false; }, 100);
    EXPECT_EQ(responder.requests().size(), 3u);
}

TEST_F(FlowMachine, RenewsAtHalfTheLifetime)
{
    responder.script(always(PCP_RC_SUCCESS, 4));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    // Half of the granted 4 s is 2000 ms; the requested lifetime plays no part in the timer.
    EXPECT_NEAR((double)ms_between(pcp_timer_now(), flow->timer), 2000, 1000);
    // The limit of 3500 ms is shorter than the 4 s granted, so the renewal has to go out while the
    // mapping still holds.
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= 2; }, 3500));
    auto requests = responder.requests();
    int64_t renewed_after = ms_between(requests[0].at, requests[1].at);
    EXPECT_GE(renewed_after, 1000);
    EXPECT_LE(renewed_after, 3000);
    // The renewal asks for the requested lifetime again.
    EXPECT_EQ(requests[1].lifetime(), 300u);
    // Lets the answer to the renewal come in, which takes the flow back to the established state.
    run_until([] { return false; }, 50);
    EXPECT_EQ(flow->state, FLOW_ESTABLISHED);
}

TEST_F(FlowMachine, LifetimeZeroLeavesNoTimer)
{
    responder.script(always(PCP_RC_SUCCESS, 0));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    EXPECT_EQ(flow->state, FLOW_ESTABLISHED);
    // Half of zero would be due at once and renew without end; instead no timer is set and the
    // flow stays established.
    EXPECT_TRUE(pcp_timer_is_zero(&flow->timer));
}

TEST_F(FlowMachine, LifetimeOneSendsRenewalAndFreshRequestTogether)
{
    responder.script(first_only(PCP_RC_SUCCESS, 1));
    pcp_flow *flow = open_map();
    // Request 0 is the granted one, request 1 the renewal and request 2 the fresh request. The
    // script leaves the last two unanswered, so the flow ends up waiting.
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= 3; }, 2000));
    auto requests = responder.requests();
    EXPECT_LE(ms_between(requests[1].at, requests[2].at), 500);
    EXPECT_EQ(flow->state, FLOW_WAIT_RESPONSE);
    // The fresh request's time-out lies ahead: no timer was left in the past.
    EXPECT_GT(ms_between(pcp_timer_now(), flow->timer), 2000);
}

TEST_F(FlowMachine, CloseSendsDeletionOfAGrantedMapping)
{
    responder.script(always(PCP_RC_SUCCESS, 300));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    // No poll step follows, so the deletion has to leave within the close call itself.
    pcp_flow_close(flow);
    ASSERT_TRUE(responder.wait_for(2));
    // In the 60-byte request the external port is at bytes 42 and 43 and the address at 44 to 59.
    // 9c 40 is 40000, and ff ff c6 33 64 07 ends the mapped form of 198.51.100.7.
    auto requests = responder.requests();
    EXPECT_EQ(requests[1].lifetime(), 0u);
    // The deletion suggests the assigned external port and address.
    EXPECT_EQ(Bytes(requests[1].bytes.begin() + 42, requests[1].bytes.begin() + 60),
              bytes("9c 40 | 00 00 00 00 00 00 00 00 00 00 ff ff c6 33 64 07"));
    EXPECT_TRUE(logged("Flow closed(PCP server: ::ffff:127.0.0.2; Int. addr: "
                       "[::ffff:127.0.0.1]:5000; ScopeId: 0; Dest. addr: [::]:0; Key bucket: " +
                       std::to_string(flow->bucket) + ")"));
    // Closing does not free the flow: its bucket is still read for the expected log line above,
    // and the memory is given back only here.
    pcp_flow_free(flow);
}

TEST_F(FlowMachine, CloseTurnsTheUnansweredFirstRequestIntoADeletion)
{
    pcp_flow *flow = open_map();
    pcp_poll_step(client, nullptr);
    ASSERT_TRUE(responder.wait_for(1));
    // A request that went out may have created a mapping even though no answer came, so the close
    // still has to send a deletion, unlike for a flow that was never sent.
    pcp_flow_close(flow);
    ASSERT_TRUE(responder.wait_for(2));
    EXPECT_EQ(responder.requests()[1].lifetime(), 0u);
}

TEST_F(FlowMachine, CloseOfAFlowWaitingForItsServerSendsNothing)
{
    pcp_flow *first = open_map(5000);
    pcp_poll_step(client, nullptr);
    ASSERT_TRUE(responder.wait_for(1));
    // The first flow serves as the server's ping. Until that is answered, further flows are held
    // back in FLOW_WAIT_SERVER.
    pcp_flow *second = open_map(5001);
    ASSERT_EQ(second->state, FLOW_WAIT_SERVER);
    pcp_flow_close(second);
    EXPECT_EQ(second->state, FLOW_FAILED);
    run_until([] { return false; }, 100);
    // The server, still waiting for its ping, may have pinged again; the
    // closed flow itself never went out.
    for (const Request &request : responder.requests())
        EXPECT_EQ(internal_port(request), 5000);
    EXPECT_EQ(first->state, FLOW_WAIT_RESPONSE);
}

TEST_F(FlowMachine, DestroyDeletesMappingsOnlyWhenAsked)
{
    responder.script(always(PCP_RC_SUCCESS, 300));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    pcp_client_destroy(client, 0);
    // A new client takes the place of the destroyed one for the second half; neither its creation
    // nor adding the server may send anything.
    client = pcp_client_create(0, nullptr);
    add_server("127.0.0.2", 2);
    EXPECT_FALSE(responder.wait_for(2, 200));

    flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    pcp_client_destroy(client, 1);
    // The client is gone, so the fixture's pointer is cleared to keep it from being used again.
    client = nullptr;
    // Counted over both halves: one mapping request from each client, then the deletion as the
    // third.
    ASSERT_TRUE(responder.wait_for(3));
    EXPECT_EQ(responder.requests()[2].lifetime(), 0u);
}

}  // namespace
