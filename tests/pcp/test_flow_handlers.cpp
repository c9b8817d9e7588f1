// Handlers of the flow and server machines driven directly, over socket
// operations that record, cut short or fail the sends: the cases the real
// clock and a real socket cannot show quickly.
#include "client_fixture.h"
#include "flow_machine.h"
#include "log_capture.h"
#include "server_machine.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using Bytes = std::vector<uint8_t>;

// Controls and records what fake_send does. Failures are used up before any write is recorded.
struct FakeNetwork {
    std::vector<Bytes> sent;
    int failing_sends = 0;                                   // the next n sends fail
    size_t largest_write = std::numeric_limits<size_t>::max();  // a send writes at most this
};
// Global because fake_send is called through a plain function pointer and has no argument that
// could carry this state.
FakeNetwork network;

ssize_t fake_send(int, const void *buffer, size_t length, int, const struct sockaddr_in6 *,
                  const struct sockaddr *, socklen_t)
{
    // A failed send leaves no entry in the record, so tests can count the successful writes alone.
    if (network.failing_sends > 0) {
        --network.failing_sends;
        return -1;
    }
    // With a limit of 7 a 60-byte request is reported as 7 bytes written, and the caller has to
    // send the rest.
    size_t written = std::min(length, network.largest_write);
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    network.sent.emplace_back(bytes, bytes + written);
    return (ssize_t)written;
}

// Only sending is provided, so tests on this table must stay on paths that neither open, receive
// nor close through it.
const pcp_socket_ops fake_ops = {nullptr, nullptr, fake_send, nullptr};

class Handlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global outlives each test; without this reset, recorded sends and limits would carry
        // over.
        network = FakeNetwork();
        test.client->socket_ops = &fake_ops;
        for (const char *ip : {"192.0.2.1", "192.0.2.2"}) {
            pcp_server *slot = test.server(test.add_server(ip));
            // Puts the server straight into the running state, without the ping that normally
            // comes first.
            slot->state = SERVER_RUNNING;
            struct sockaddr_in *socket_address = (struct sockaddr_in *)&slot->socket_address;
            socket_address->sin_family = AF_INET;
            // In an IPv4-mapped address the IPv4 part is the last four bytes, from offset 12.
            std::memcpy(&socket_address->sin_addr, slot->address.s6_addr + 12, 4);
            // The log lines compared below contain this text.
            std::strcpy(slot->printable_address, ip);
        }
    }

    // Makes a MAP flow for UDP and places it directly in the given state. The timer is not set
    // here, so a test that depends on it must set it.
    pcp_flow *flow(int server_index, uint16_t internal_port, int state)
    {
        pcp_flow_key key = {};
        key.opcode = PCP_OPCODE_MAP;
        key.protocol = 17;
        key.internal_port = htons(internal_port);
        key.internal_address = address("192.0.2.100");
        key.server_address = test.server(server_index)->address;
        pcp_flow *created = test.add_flow(server_index, key);
        created->state = state;
        created->lifetime = 300;
        return created;
    }

    // A granted answer received now. Its key stays zero, since tests hand the response directly to
    // the flow's dispatch and no lookup is needed.
    static pcp_response success(uint32_t lifetime, uint16_t external_port = 40000)
    {
        pcp_response response = {};
        response.lifetime = lifetime;
        response.receive_time = time(nullptr);
        response.external_address = address("198.51.100.7");
        response.external_port = htons(external_port);
        return response;
    }

    // Declared before the client, so it is constructed first and destroyed last.
    LogCapture log{5};
    TestClient test;
};

TEST_F(Handlers, ShortWritesAreCompletedInTheSameCall)
{
    network.largest_write = 7;
    pcp_flow *f = flow(0, 5000, FLOW_SEND);
    EXPECT_EQ(pcp_flow_transmit(f, test.server(0)), PCP_OK);
    Bytes whole;
    for (const Bytes &part : network.sent)
        whole.insert(whole.end(), part.begin(), part.end());
    // 60 bytes in pieces of 7: eight full pieces make 56, and a ninth carries the last 4.
    EXPECT_EQ(network.sent.size(), 9u);
    EXPECT_EQ(whole.size(), 60u);
    // A complete send drops the built request; a failed one keeps it, as the next test shows.
    EXPECT_EQ(f->message, nullptr);
}

TEST_F(Handlers, FailedSendKeepsTheBuiltRequest)
{
    network.failing_sends = 1;
    pcp_flow *f = flow(0, 5000, FLOW_SEND);
    EXPECT_EQ(pcp_flow_transmit(f, test.server(0)), PCP_ERR_SEND);
    EXPECT_NE(f->message, nullptr);
    EXPECT_EQ(f->message_length, 60u);
    EXPECT_EQ(LogCapture::lines().back(),
              (LogLine{2, "Error occurred while sending PCP packet to server 192.0.2.1"}));
    // The next attempt sends the kept bytes.
    EXPECT_EQ(pcp_flow_transmit(f, test.server(0)), PCP_OK);
    // The failed attempt is not recorded, so this one entry is the second attempt.
    EXPECT_EQ(network.sent.size(), 1u);
}

TEST_F(Handlers, NatPmpCannotCarryEveryFlowAndSendsNothingForIt)
{
    test.server(0)->version = 0;
    pcp_flow *f = flow(0, 5000, FLOW_SEND);
    f->key.protocol = 1;  // ICMP
    // The request for ICMP is built with length 0. The flow still moves on and logs the line as if
    // sent, but no send takes place.
    EXPECT_EQ(pcp_flow_dispatch(f, FLOW_EV_TIMER, nullptr), FLOW_WAIT_RESPONSE);
    EXPECT_TRUE(network.sent.empty());
    EXPECT_EQ(LogCapture::lines().back().text,
              "Sent PCP MSG (flow bucket:" + std::to_string(f->bucket) + ")");
}

TEST_F(Handlers, HugeLifetimeSaturatesTheLifetimeEnd)
{
    pcp_flow *f = flow(0, 5000, FLOW_WAIT_RESPONSE);
    pcp_response response = success(1000);
    // Adding a lifetime of 1000 s to a time 5 s below the maximum would overflow, so the end has
    // to stop at the maximum.
    response.receive_time = std::numeric_limits<time_t>::max() - 5;
    EXPECT_EQ(pcp_flow_dispatch(f, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, &response),
              FLOW_ESTABLISHED);
    EXPECT_EQ(f->lifetime_end, std::numeric_limits<time_t>::max());
}

// One timer event covers both steps: the renewal is sent, then the passed lifetime makes the flow
// start over and wait for a response.
TEST_F(Handlers, RenewalAfterTheLifetimeEndSendsAFreshRequest)
{
    pcp_flow *f = flow(0, 5000, FLOW_ESTABLISHED);
    f->lifetime_end = time(nullptr) - 10;
    EXPECT_EQ(pcp_flow_dispatch(f, FLOW_EV_TIMER, nullptr), FLOW_WAIT_RESPONSE);
    EXPECT_EQ(network.sent.size(), 2u);  // the renewal, then the fresh request
    EXPECT_GT(pcp_timer_compare(f->timer, pcp_timer_now()), 0);
}

TEST_F(Handlers, RestartFlowIsConfirmedWithoutSending)
{
    for (int event : {FLOW_EV_SERVER_RESTARTED, FLOW_EV_SEND}) {
        pcp_flow *f = flow(0, 5000, FLOW_ESTABLISHED);
        // The server's restart flow is taken as confirmed already, so neither event may send for
        // it. It has to be set before the dispatch.
        test.server(0)->restart_flow = f;
        EXPECT_EQ(pcp_flow_dispatch(f, event, nullptr), FLOW_ESTABLISHED);
        EXPECT_TRUE(network.sent.empty());
    }
}

TEST_F(Handlers, GoneServerFailsTheFlow)
{
    pcp_flow *f = flow(1, 5000, FLOW_SEND);
    // The flow is added while the slot is in use; only then is the slot marked free.
    test.server(1)->state = SERVER_FREE;
    EXPECT_EQ(pcp_flow_dispatch(f, FLOW_EV_TIMER, nullptr), FLOW_FAILED);
}

// Shared with the callback below, so the test has to reset it before counting.
int changes = 0;
void count_change(pcp_flow *, const struct sockaddr *, const struct sockaddr *, pcp_result_state,
                  void *)
{
    ++changes;
}

TEST_F(Handlers, ChangeHandlerOnlyForANewResultOrExternalEndpoint)
{
    changes = 0;
    test.client->flow_change_handler = count_change;
    pcp_flow *f = flow(0, 5000, FLOW_WAIT_RESPONSE);
    pcp_response response = success(300);
    pcp_flow_dispatch(f, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, &response);
    EXPECT_EQ(changes, 1);
    // The same result and the same external endpoint again: the handler stays quiet although a
    // response was handled.
    pcp_flow_dispatch(f, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, &response);
    EXPECT_EQ(changes, 1);
    response = success(300, 40001);  // the external port alone changes
    pcp_flow_dispatch(f, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, &response);
    EXPECT_EQ(changes, 2);
}

TEST_F(Handlers, PingSkipsAFlowWhoseSendFails)
{
    pcp_server *server = test.server(0);
    server->state = SERVER_PING;
    server->timer = pcp_timer_now();
    pcp_flow *first = flow(0, 5000, FLOW_WAIT_SERVER);
    pcp_flow *second = flow(0, 5001, FLOW_WAIT_SERVER);
    // Which flow the table walk meets first depends on the buckets.
    pcp_flow *earlier = first->bucket <= second->bucket ? first : second;
    pcp_flow *later = earlier == first ? second : first;
    // Hits only the first flow the walk tries. That flow fails, and the same step goes on to the
    // next one, which becomes the ping flow.
    network.failing_sends = 1;
    pcp_server_event timer = {nullptr, SERVER_EV_TIMER};
    pcp_server_step(server, &timer);
    EXPECT_EQ(earlier->state, FLOW_FAILED);
    EXPECT_EQ(later->state, FLOW_WAIT_RESPONSE);
    EXPECT_EQ(server->ping_flow, later);
    EXPECT_EQ(server->state, SERVER_WAIT_PING);
    // The server wakes when the ping flow's response is due.
    EXPECT_EQ(pcp_timer_compare(server->timer, later->timer), 0);
}

TEST_F(Handlers, RescheduleFiresDueTimersOfEveryServersFlows)
{
    pcp_flow *elsewhere = flow(1, 5000, FLOW_ESTABLISHED);
    // Still in the future, so the due timer causes a single renewal; a passed end would bring a
    // second request.
    elsewhere->lifetime_end = time(nullptr) + 100;
    elsewhere->timer = pcp_timer_add_ms(pcp_timer_now(), -1);
    pcp_flow *own = flow(0, 5001, FLOW_ESTABLISHED);
    own->timer = pcp_timer_add_ms(pcp_timer_now(), 5000);
    // Only server 0 is stepped, yet the due flow of server 1 has to be handled too.
    test.server(0)->timer = pcp_timer_add_ms(pcp_timer_now(), -1);
    pcp_server_event timer = {nullptr, SERVER_EV_TIMER};
    pcp_server_step(test.server(0), &timer);
    EXPECT_EQ(network.sent.size(), 1u);  // the other server's flow renewed
    EXPECT_EQ(elsewhere->state, FLOW_ESTABLISHED);
    // The server's timer is the earliest flow timer: its own flow's, 5 s ahead;
    // the renewal moved the other one about 50 s ahead.
    int64_t ahead = pcp_timer_ms(pcp_timer_remaining(test.server(0)->timer, pcp_timer_now()));
    // Up to a second may pass between setting the flow's timer and reading it here.
    EXPECT_GT(ahead, 4000);
    EXPECT_LE(ahead, 5000);
}

TEST_F(Handlers, TerminateStopsTheServer)
{
    pcp_server *server = test.server(0);
    // A timer that is set, so that the check for zero below shows it was cleared.
    server->timer = pcp_timer_now();
    EXPECT_EQ(pcp_server_signal(server, SERVER_EV_TERMINATE), 0);
    EXPECT_EQ(server->state, SERVER_IDLE);
    EXPECT_TRUE(pcp_timer_is_zero(&server->timer));
    EXPECT_EQ(LogCapture::lines().back(), (LogLine{3, "PCP server 192.0.2.1 terminated. "}));
    EXPECT_EQ(pcp_server_signal(nullptr, SERVER_EV_TERMINATE), PCP_ERR_BAD_ARGUMENT);
}

TEST(Timer, FoldKeepsTheSmallestRemainingTime)
{
    struct timeval target = {};
    // A zero target counts as not set, so the first value is taken although 5 is greater than 0.
    // After that only smaller values replace it: 7 is ignored, 2.5 is taken.
    pcp_timer_fold(&target, {5, 0});
    EXPECT_EQ(target.tv_sec, 5);
    pcp_timer_fold(&target, {7, 0});
    EXPECT_EQ(target.tv_sec, 5);
    pcp_timer_fold(&target, {2, 500000});
    EXPECT_EQ(target.tv_sec, 2);
    // 1.999 s + 1.001 s = 3.000 s, which needs a carry from microseconds to seconds.
    EXPECT_EQ(pcp_timer_ms(pcp_timer_add_ms({1, 999000}, 1001)), 3000);
    // A negative microsecond part borrows a second: 3 s - 1 µs becomes 2 s and 999999 µs.
    EXPECT_EQ(pcp_timer_compare(pcp_timer_normalized({3, -1}), {2, 999999}), 0);
}

}  // namespace
