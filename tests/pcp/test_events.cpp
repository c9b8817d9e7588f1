// The wait and the poll step: when pcp_flow_wait returns what, datagrams
// without packet information, strangers' datagrams.
#include "engine_fixture.h"
#include "flow_machine.h"
#include "udp_socket.h"

namespace {

using Wait = EngineTest;

// Answers each request with one success. The lifetime is captured by value, because the script
// runs after this function has returned.
Script grant(uint32_t lifetime = 300)
{
    return [=](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, lifetime, 1000)};
    };
}

TEST_F(Wait, NullListFailsAtOnceWithoutLogging)
{
    // The captured lines are shared and may hold some from the set-up, which would spoil the check
    // for an empty log.
    LogCapture::lines().clear();
    EXPECT_EQ(pcp_flow_wait(nullptr, 2000, 0), PCP_RESULT_FAILED);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(Wait, ZeroTimeoutReturnsBeforeAnyStep)
{
    pcp_flow *flow = open_map();
    EXPECT_EQ(pcp_flow_wait(flow, 0, 0), PCP_RESULT_PROCESSING);
    // A step would have sent the flow's request; none may arrive within 100 ms.
    EXPECT_FALSE(responder.wait_for(1, 100));
}

TEST_F(Wait, GrantedWithinTheWait)
{
    responder.script(grant());
    pcp_flow *flow = open_map();
    struct timeval start = pcp_timer_now();
    EXPECT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_SUCCEEDED);
    // Well below the 2000 ms limit, so the answer ended the wait and not the time-out.
    EXPECT_LT(ms_between(start, pcp_timer_now()), 1500);
    EXPECT_TRUE(logged("Initialized wait for result of flow: " + std::to_string(flow->bucket) +
                       ", wait timeout 2000 ms"));
}

TEST_F(Wait, SilentGatewayRunsTheFullWaitWithoutRetransmission)
{
    pcp_flow *flow = open_map();
    struct timeval start = pcp_timer_now();
    EXPECT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_PROCESSING);
    int64_t waited = ms_between(start, pcp_timer_now());
    // Allows 10 ms for rounding of the clock; the upper bound leaves room for a busy machine.
    EXPECT_GE(waited, 1990);
    EXPECT_LE(waited, 3000);
    // Only the first request: no retransmission falls due within 2 seconds.
    EXPECT_EQ(responder.requests().size(), 1u);
}

// Two gateways, 127.0.0.2 (the fixture's) and 127.0.0.3, one flow each.
class TwoGateways : public EngineTest {
protected:
    // The base set-up comes first, as the second server is added to the client it prepares. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(other.bound());
        ASSERT_GE(add_server("127.0.0.3", 2), 0);
    }
    // Gets no script, so its flow stays unanswered while the fixture's gateway replies.
    Responder other{"127.0.0.3", 5351};
};

TEST_F(TwoGateways, FirstFailureEndsTheWaitWhileTheOtherWorks)
{
    responder.script([](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_NOT_AUTHORIZED, 0, 1000)};
    });
    pcp_flow *list = open_map();
    // One call opens a flow for each server and links them in a list; the test needs both.
    ASSERT_NE(list->next_in_list, nullptr);
    struct timeval start = pcp_timer_now();
    // The refusal ends the wait early, but the list as a whole is still processing because the
    // other flow may yet be granted.
    EXPECT_EQ(pcp_flow_wait(list, 2000, 0), PCP_RESULT_PROCESSING);
    EXPECT_LT(ms_between(start, pcp_timer_now()), 1500);
}

TEST_F(TwoGateways, GrantWithOtherWorkingWaitsUnlessPartialIsEnough)
{
    responder.script(grant());
    pcp_flow *list = open_map();
    struct timeval start = pcp_timer_now();
    // With 0 as the last argument one grant is not enough, so the wait runs its full 600 ms.
    EXPECT_EQ(pcp_flow_wait(list, 600, 0), PCP_RESULT_PROCESSING);
    EXPECT_GE(ms_between(start, pcp_timer_now()), 590);
    pcp_flow_free(list);

    // Another internal port, so this list does not ask for the mapping that was just freed.
    list = open_map(5001);
    start = pcp_timer_now();
    // With 1 as the last argument the wait ends at the first grant.
    EXPECT_EQ(pcp_flow_wait(list, 2000, 1), PCP_RESULT_PARTIAL);
    EXPECT_LT(ms_between(start, pcp_timer_now()), 1500);
    pcp_result_state state;
    EXPECT_EQ(pcp_flow_list_state(list, &state), 1);
    EXPECT_EQ(state, PCP_RESULT_PARTIAL);
}

// Receive without packet information: the destination stays unspecified.
ssize_t receive_without_destination(int socket, void *buffer, size_t length, int flags,
                                    struct sockaddr *sender, socklen_t *sender_length,
                                    struct sockaddr_in6 *)
{
    // Takes the destination in place of the caller's structure, which is left untouched.
    struct sockaddr_in6 ignored = {};
    return pcp_udp_receive(socket, buffer, length, flags, sender, sender_length, &ignored);
}

const pcp_socket_ops without_packet_information = {pcp_udp_open, receive_without_destination,
                                                   pcp_udp_send, pcp_udp_close};

TEST_F(Wait, AnswerWithoutPacketInformationIsMatchedByTheServersSourceAddress)
{
    // The new client starts without servers, so the gateway has to be added again before a flow is
    // opened.
    pcp_client_destroy(client, 0);
    client = pcp_client_create(0, &without_packet_information);
    ASSERT_GE(add_server("127.0.0.2", 2), 0);
    responder.script(grant());
    pcp_flow *flow = open_map();
    EXPECT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
}

TEST_F(Wait, DatagramFromAStrangerIsDroppedButTimersRun)
{
    pcp_flow *flow = open_map();
    exchange(1);
    Request request = responder.requests()[0];

    Responder stranger{"127.0.0.4", 5351};
    int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = ipv4_socket_address("127.0.0.4", 5351);
    struct sockaddr_in to = request.from;
    // Built from the real request, so its content would fit the flow; only the sender's address is
    // wrong.
    Bytes datagram = answer::pcp(request, PCP_RC_SUCCESS, 300, 1000);
    // Sent from a port of its own on the stranger's address.
    from.sin_port = 0;
    // Port 0 lets the system choose a free port, since 5351 on this address belongs to the
    // responder above.
    ASSERT_EQ(bind(socket_fd, (struct sockaddr *)&from, sizeof from), 0);
    // Leaves only lines logged from here on for the search below.
    LogCapture::lines().clear();
    expire(flow);
    ASSERT_EQ(sendto(socket_fd, datagram.data(), datagram.size(), 0, (struct sockaddr *)&to,
                     sizeof to),
              (ssize_t)datagram.size());
    close(socket_fd);
    // The datagram waits on the client's socket before the step, and the step
    // reads it: nothing is left to read after it (the responder answers
    // nothing, so no other datagram comes).
    struct pollfd readable = {pcp_client_socket(client), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1) << "the stranger's datagram never reached the client";
    pcp_poll_step(client, nullptr);
    readable.revents = 0;
    // A time-out of 0 only looks at the socket without waiting.
    EXPECT_EQ(poll(&readable, 1, 0), 0) << "the step left the stranger's datagram unread";

    // Read and dropped: not taken as the answer it looks like.
    for (const LogLine &line : LogCapture::lines())
        EXPECT_EQ(line.text.find("Received PCP packet"), std::string::npos) << line.text;
    EXPECT_NE(flow->state, FLOW_ESTABLISHED);
    // The due ping time-out was handled in the same step: a retransmission.
    EXPECT_TRUE(responder.wait_for(2));
}

TEST_F(Wait, DestroyLeavesNoDescriptorBehind)
{
    // F_GETFD returns -1 for a number that is not open, so this counts the open descriptors below
    // 1024.
    auto descriptors = [] {
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd)
            count += fcntl(fd, F_GETFD) != -1;
        return count;
    };
    // Destroyed before the first count, so that its socket is not part of the baseline; the null
    // pointer keeps the fixture from using it again.
    pcp_client_destroy(client, 0);
    client = nullptr;
    int before = descriptors();
    responder.script(grant());
    // Round 0 leaves the flows to a destroy with flag 0, round 1 frees them first, and round 2
    // leaves them to a destroy with flag 1.
    for (int round = 0; round < 3; ++round) {
        pcp_client *other = pcp_client_create(0, nullptr);
        struct sockaddr_in gateway = ipv4_socket_address("127.0.0.2", 0);
        ASSERT_GE(pcp_server_add(other, (struct sockaddr *)&gateway, 2), 0);
        struct sockaddr_in source = ipv4_socket_address("0.0.0.0", 5000);
        pcp_flow *list = pcp_flow_open(other, (struct sockaddr *)&source, nullptr, nullptr, 17,
                                       300, nullptr);
        // The result does not matter here; the wait only gives the client time to use its socket.
        pcp_flow_wait(list, 1000, 0);
        // Flows left to the destroy in one round, freed before it in the others.
        if (round == 1)
            pcp_flow_free(list);
        pcp_client_destroy(other, round == 2);
    }
    EXPECT_EQ(descriptors(), before);
}

}  // namespace
