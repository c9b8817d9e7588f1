// The public calls: opening lists (MAP, PEER, which servers take a flow),
// results, list state, the list setters and the change handler.
#include "engine_fixture.h"
#include "flow_machine.h"

#include <sys/socket.h>

namespace {

using ClientApi = EngineTest;

Script grant(uint32_t lifetime)
{
    return [=](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, lifetime, 1000)};
    };
}

struct sockaddr_in6 ipv6_socket_address(const char *ip, uint16_t port)
{
    struct sockaddr_in6 result = {};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &result.sin6_addr);
    return result;
}

// Uses no fixture, since EngineTest would register a server. With none registered there is nothing
// to open a flow on, and the null list can go straight into the wait, as gateway_probe does
// without checking it first.
TEST(ClientWithoutServers, OpenGivesNullAndTheWaitFails)
{
    pcp_client *client = pcp_client_create(0, nullptr);
    ASSERT_NE(client, nullptr);
    struct sockaddr_in source = ipv4_socket_address("0.0.0.0", 5000);
    pcp_flow *list = pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, 300,
                                   nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(pcp_flow_wait(list, 2000, 0), PCP_RESULT_FAILED);
    pcp_client_destroy(client, 1);
}

// Covers the calls that must give a defined answer for null or unknown arguments. Those without an
// expectation pass by returning at all.
TEST(ClientArguments, NullsAndVersions)
{
    EXPECT_EQ(pcp_client_socket(nullptr), -1);
    struct sockaddr_in gateway = ipv4_socket_address("127.0.0.2", 0);
    EXPECT_EQ(pcp_server_add(nullptr, (struct sockaddr *)&gateway, 2), PCP_ERR_BAD_ARGUMENT);
    pcp_client *client = pcp_client_create(0, nullptr);
    EXPECT_EQ(pcp_server_add(client, (struct sockaddr *)&gateway, 3), PCP_ERR_VERSION);
    EXPECT_EQ(pcp_flow_open(client, nullptr, nullptr, nullptr, 17, 300, nullptr), nullptr);
    EXPECT_EQ(pcp_flow_open(nullptr, (struct sockaddr *)&gateway, nullptr, nullptr, 17, 300,
                            nullptr),
              nullptr);
    uint8_t nonce[12] = {};
    EXPECT_EQ(pcp_flow_assign_nonce(nullptr, nonce), 1);
    EXPECT_EQ(pcp_flow_user_data(nullptr), nullptr);
    // Starts at 7 so that the zero checked below must have been written by the call.
    size_t count = 7;
    EXPECT_EQ(pcp_flow_results(nullptr, nullptr), nullptr);
    pcp_flow_result *results = pcp_flow_results(nullptr, &count);
    EXPECT_EQ(count, 0u);
    // free() accepts null, so the test leaves open whether an empty result is a null pointer or an
    // allocated block.
    free(results);
    // Starts from a different state to show that the call fills it in even for a null list, where
    // it returns 0.
    pcp_result_state state = PCP_RESULT_PROCESSING;
    EXPECT_EQ(pcp_flow_list_state(nullptr, &state), 0);
    EXPECT_EQ(state, PCP_RESULT_SHORT_LIFETIME_ERROR);
    pcp_set_flow_change_handler(nullptr, nullptr, nullptr);
    pcp_flow_close(nullptr);
    pcp_flow_free(nullptr);
    pcp_client_destroy(client, 0);
}

TEST_F(ClientApi, UnspecifiedSourceTakesTheServersSourceAddress)
{
    pcp_flow *flow = open_map(5000);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->key.opcode, PCP_OPCODE_MAP);
    struct in6_addr local = address("127.0.0.1");
    EXPECT_EQ(std::memcmp(&flow->key.internal_address, &local, 16), 0);
    EXPECT_GE(flow->bucket, 0);
    EXPECT_LE(flow->bucket, 31);
    // The bucket number is read back from the flow, so the expected line holds whichever of the
    // buckets 0 to 31 the key falls into.
    EXPECT_TRUE(logged("Added new flow(PCP server: ::ffff:127.0.0.2; Int. addr: "
                       "[::ffff:127.0.0.1]:5000; ScopeId: 0; Dest. addr: [::]:0; Key bucket: " +
                       std::to_string(flow->bucket) + ")"));
}

TEST_F(ClientApi, DestinationMakesPeerUnlessUnspecified)
{
    struct sockaddr_in source = ipv4_socket_address("0.0.0.0", 5000);
    struct sockaddr_in any = ipv4_socket_address("0.0.0.0", 3478);
    pcp_flow *map = pcp_flow_open(client, (struct sockaddr *)&source, (struct sockaddr *)&any,
                                  nullptr, 17, 300, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->key.opcode, PCP_OPCODE_MAP);

    struct sockaddr_in peer = ipv4_socket_address("127.0.0.9", 3478);
    pcp_flow *flow = pcp_flow_open(client, (struct sockaddr *)&source, (struct sockaddr *)&peer,
                                   nullptr, 6, 300, nullptr);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->key.opcode, PCP_OPCODE_PEER);
    struct in6_addr peer_address = address("127.0.0.9");
    EXPECT_EQ(std::memcmp(&flow->key.peer_address, &peer_address, 16), 0);
    // Ports in the key are in network byte order, hence the conversion before comparing.
    EXPECT_EQ(ntohs(flow->key.peer_port), 3478);
    // The internal address is the one through which the peer is reached.
    struct in6_addr local = address("127.0.0.1");
    EXPECT_EQ(std::memcmp(&flow->key.internal_address, &local, 16), 0);
}

// An IPv6 source finds no flow on the fixture's IPv4 server, with or without an IPv4 peer. The
// last call is the control: an explicit IPv4 source on the same client is accepted.
TEST_F(ClientApi, FamiliesOfSourceAndServerMustAgree)
{
    struct sockaddr_in6 source = ipv6_socket_address("2001:db8::5", 5000);
    EXPECT_EQ(pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, 300,
                            nullptr),
              nullptr);
    struct sockaddr_in peer = ipv4_socket_address("127.0.0.9", 3478);
    EXPECT_EQ(pcp_flow_open(client, (struct sockaddr *)&source, (struct sockaddr *)&peer,
                            nullptr, 17, 300, nullptr),
              nullptr);
    struct sockaddr_in given = ipv4_socket_address("127.0.0.1", 5000);
    EXPECT_NE(pcp_flow_open(client, (struct sockaddr *)&given, nullptr, nullptr, 17, 300,
                            nullptr),
              nullptr);
}

TEST_F(ClientApi, TwoServersGiveTwoFlowsAndRecordsInSlotOrder)
{
    Responder other{"127.0.0.3", 5351};
    // The fixture's own server holds slot 0, so the second one must get index 1.
    ASSERT_EQ(add_server("127.0.0.3", 2), 1);
    pcp_flow *list = open_map();
    ASSERT_NE(list, nullptr);
    // One open call gives one flow per server, chained through next_in_list; the next two checks
    // establish that there are exactly two.
    ASSERT_NE(list->next_in_list, nullptr);
    EXPECT_EQ(list->next_in_list->next_in_list, nullptr);
    size_t count = 0;
    pcp_flow_result *results = pcp_flow_results(list, &count);
    ASSERT_EQ(count, 2u);
    struct in6_addr first = address("127.0.0.2");
    struct in6_addr second = address("127.0.0.3");
    EXPECT_EQ(std::memcmp(&results[0].server_address, &first, 16), 0);
    EXPECT_EQ(std::memcmp(&results[1].server_address, &second, 16), 0);
    free(results);
}

// Requests 300 seconds but is granted 120, so the two figures can't be confused: lifetime keeps
// the requested 300, while lifetime_end is an absolute time, about 120 seconds after the answer.
TEST_F(ClientApi, ResultsShowRequestedLifetimeAndGrantedEnd)
{
    responder.script(grant(120));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    time_t received = time(nullptr);
    size_t count = 0;
    pcp_flow_result *results = pcp_flow_results(flow, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(results[0].result_state, PCP_RESULT_SUCCEEDED);
    EXPECT_EQ(results[0].lifetime, 300u);
    // The clock may pass into the next second between the client's handling of the answer and the
    // time() call above, so one second of difference is allowed.
    EXPECT_NEAR((double)results[0].lifetime_end, (double)received + 120, 1);
    EXPECT_EQ(results[0].protocol, 17);
    EXPECT_EQ(ntohs(results[0].internal_port), 5000);
    EXPECT_EQ(ntohs(results[0].external_port), 40000);
    struct in6_addr external = address("198.51.100.7");
    EXPECT_EQ(std::memcmp(&results[0].external_address, &external, 16), 0);
    EXPECT_EQ(results[0].result_code, 0);
    free(results);
}

// NO_RESOURCES with a lifetime of 60 ends the wait with the short-lifetime state rather than
// FAILED, and the list state call agrees, returning 1 here where a null list gives 0.
TEST_F(ClientApi, ListStateOfATemporaryError)
{
    responder.script([](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_NO_RESOURCES, 60, 1000)};
    });
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SHORT_LIFETIME_ERROR);
    pcp_result_state state = PCP_RESULT_PROCESSING;
    EXPECT_EQ(pcp_flow_list_state(flow, &state), 1);
    EXPECT_EQ(state, PCP_RESULT_SHORT_LIFETIME_ERROR);
}

TEST_F(ClientApi, PreferFailureTwiceResendsOnce)
{
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    pcp_flow_add_prefer_failure(flow);
    run_until([&] { return responder.requests().size() >= 2; }, 500);
    // The option is already set, so this call must not cause another request. The 100 ms of
    // polling below give a wrongly sent third one time to reach the responder.
    pcp_flow_add_prefer_failure(flow);
    run_until([] { return false; }, 100);
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    // 24 bytes of header, 36 of MAP data and 4 for an option without data make 64, which puts the
    // option's code at offset 60.
    EXPECT_EQ(requests[1].bytes.size(), 64u);
    EXPECT_EQ(requests[1].bytes[60], 2);  // PREFER_FAILURE
}

TEST_F(ClientApi, SettersChangeTheNextRequest)
{
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    struct sockaddr_in third = ipv4_socket_address("192.0.2.44", 0);
    struct sockaddr_in filter = ipv4_socket_address("203.0.113.5", 3478);
    // No poll step runs between the three setters, so their changes leave together in one request,
    // the second the responder sees.
    pcp_flow_add_filter(flow, (struct sockaddr *)&filter, 32);
    pcp_flow_add_third_party(flow, (struct sockaddr *)&third);
    pcp_flow_change_lifetime(flow, 77);
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= 2; }, 500));
    Request request = responder.requests()[1];
    EXPECT_EQ(request.lifetime(), 77u);
    // After the 60 bytes of header and MAP data, the filter takes 4 + 20 bytes and the third-party
    // option 4 + 16.
    ASSERT_EQ(request.bytes.size(), 60u + 24 + 20);
    EXPECT_EQ(Bytes(request.bytes.begin() + 60, request.bytes.begin() + 84),
              bytes("03 00 00 14 | 00 20 0d 96 | 00 00 00 00 00 00 00 00 00 00 ff ff cb 00 71 05"));
    EXPECT_EQ(Bytes(request.bytes.begin() + 84, request.bytes.end()),
              bytes("01 00 00 10 | 00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 2c"));

    int user = 0;
    pcp_flow_attach_user_data(flow, &user);
    EXPECT_EQ(pcp_flow_user_data(flow), &user);
}

TEST_F(ClientApi, AssignedNonceGoesOutAndMatchesOnVersionTwo)
{
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    const uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // Must come before the first poll step, so that the very first request already carries this
    // nonce.
    EXPECT_EQ(pcp_flow_assign_nonce(flow, nonce), 0);
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    Request request = responder.requests()[0];
    // In version 2 the nonce fills bytes 24 to 35, right after the header. The responder echoes
    // them, which lets the answer find its flow.
    EXPECT_EQ(Bytes(request.bytes.begin() + 24, request.bytes.begin() + 36),
              Bytes(nonce, nonce + 12));
}

TEST_F(ClientApi, AssignedNonceNoLongerMatchesOnVersionOne)
{
    // The fixture's client has its server registered with version 2, so a fresh client is needed
    // to start with version 1.
    pcp_client_destroy(client, 0);
    client = pcp_client_create(0, nullptr);
    ASSERT_GE(add_server("127.0.0.2", 1), 0);
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    const uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    pcp_flow_assign_nonce(flow, nonce);
    // No answer will match the flow, so the test runs one exchange instead of waiting for a
    // result.
    exchange(1);
    // 24 bytes of header and 24 of MAP data: version 1 has no room for a nonce. The echoed answer
    // therefore lacks the one held in the flow's key, and the lookup fails.
    EXPECT_EQ(responder.requests()[0].bytes.size(), 48u);
    EXPECT_TRUE(logged("Couldn't find matching flow to received PCP message."));
    EXPECT_NE(flow->state, FLOW_ESTABLISHED);
}

// What the handler was told in one call, with ports in host order. The families show that IPv4
// addresses arrive as AF_INET and not in their mapped IPv6 form.
struct Change {
    pcp_result_state state;
    int internal_family;
    uint16_t internal_port;
    int external_family;
    uint16_t external_port;
};

// Copies the values out during the call. Reading the port through sockaddr_in would also work for
// an IPv6 address, as both structures keep it at the same offset.
void record_change(pcp_flow *, const struct sockaddr *internal, const struct sockaddr *external,
                   pcp_result_state state, void *user)
{
    auto *changes = static_cast<std::vector<Change> *>(user);
    changes->push_back({state, internal->sa_family,
                        ntohs(((const struct sockaddr_in *)internal)->sin_port),
                        external->sa_family,
                        ntohs(((const struct sockaddr_in *)external)->sin_port)});
}

TEST_F(ClientApi, ChangeHandlerHearsOfResultChangesOnly)
{
    std::vector<Change> changes;
    pcp_set_flow_change_handler(client, record_change, &changes);
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    ASSERT_EQ(pcp_flow_wait(flow, 1000, 0), PCP_RESULT_SUCCEEDED);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].state, PCP_RESULT_SUCCEEDED);
    EXPECT_EQ(changes[0].internal_family, AF_INET);
    EXPECT_EQ(changes[0].internal_port, 5000);
    EXPECT_EQ(changes[0].external_family, AF_INET);
    EXPECT_EQ(changes[0].external_port, 40000);

    // A renewal answered alike changes nothing worth telling.
    expire(flow);
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= 2; }, 500));
    // The responder records a request before it sends the answer, so the client needs some more
    // steps to handle the renewal's answer before the count is checked.
    run_until([] { return false; }, 50);
    EXPECT_EQ(flow->state, FLOW_ESTABLISHED);
    EXPECT_EQ(changes.size(), 1u);
}

// A handler that frees the list of the flow it is told about (each list
// here is that one flow) and notes what it was told.
void free_told_flow(pcp_flow *flow, const struct sockaddr *, const struct sockaddr *,
                    pcp_result_state state, void *user)
{
    // The state is noted first; after the free below, the flow must not be touched again.
    static_cast<std::vector<pcp_result_state> *>(user)->push_back(state);
    pcp_flow_free(flow);
}

TEST_F(ClientApi, HandlerMayFreeTheGrantedFlowDuringTheWait)
{
    std::vector<pcp_result_state> told;
    pcp_set_flow_change_handler(client, free_told_flow, &told);
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    // The wait ends with the state the handler was told, its list gone.
    EXPECT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_SUCCEEDED);
    EXPECT_EQ(told, std::vector<pcp_result_state>{PCP_RESULT_SUCCEEDED});
    EXPECT_EQ(client->flow_count, 0u);
    // A pointer left here would refer to freed memory at the next poll step.
    EXPECT_EQ(server()->ping_flow, nullptr);
    // The server goes on without the flow.
    pcp_poll_step(client, nullptr);
    EXPECT_EQ(server()->state, SERVER_RUNNING);
}

TEST_F(ClientApi, HandlerMayFreeEachFlowAsTheServerFailsThem)
{
    std::vector<pcp_result_state> told;
    pcp_set_flow_change_handler(client, free_told_flow, &told);
    responder.script([](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_ADDRESS_MISMATCH, 0, 1000)};
    });
    pcp_flow *first = open_map(5000);
    // The result is not kept: the handler frees this flow before the wait on the first one
    // returns.
    open_map(5001);
    // The server gives up: both flows fail in one walk, each freed as it is told.
    EXPECT_EQ(pcp_flow_wait(first, 1000, 0), PCP_RESULT_FAILED);
    EXPECT_EQ(told, (std::vector<pcp_result_state>{PCP_RESULT_FAILED, PCP_RESULT_FAILED}));
    EXPECT_EQ(client->flow_count, 0u);
    EXPECT_EQ(server()->state, SERVER_DISABLED);
}

TEST_F(ClientApi, HandlerMayFreeTheFlowWhoseAnswerShowsARestart)
{
    // Captured by reference in both scripts, so that assigning to it changes what the server
    // reports from then on.
    uint32_t epoch = 1000;
    responder.script([&epoch](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, PCP_RC_SUCCESS, 300, epoch)};
    });
    pcp_flow *kept = open_map(5000);
    ASSERT_EQ(pcp_flow_wait(kept, 1000, 0), PCP_RESULT_SUCCEEDED);
    // Frees the flows it is told have failed.
    std::vector<pcp_result_state> told;
    // Installed after the first grant, and limited to failures, so the flow on port 5000 survives
    // being told of later results.
    pcp_set_flow_change_handler(
        client,
        [](pcp_flow *flow, const struct sockaddr *internal, const struct sockaddr *external,
           pcp_result_state state, void *user) {
            if (state == PCP_RESULT_FAILED)
                free_told_flow(flow, internal, external, state, user);
        },
        &told);

    // The server lost its state; the refusal that shows it frees its flow.
    responder.script([&epoch](const Request &request, size_t) {
        return std::vector<Bytes>{answer::pcp(request, internal_port(request) == 5001
                                                           ? PCP_RC_NOT_AUTHORIZED
                                                           : PCP_RC_SUCCESS,
                                              300, epoch)};
    });
    // An epoch falling from 1000 to 3 tells the client that the server has restarted and lost its
    // mappings.
    epoch = 3;
    // Counted before the new flow is opened: its request then sits at index `before`, and the
    // resend of port 5000 at `before + 1`.
    size_t before = responder.requests().size();
    pcp_flow *refused = open_map(5001);
    EXPECT_EQ(pcp_flow_wait(refused, 1000, 0), PCP_RESULT_FAILED);
    EXPECT_EQ(told, std::vector<pcp_result_state>{PCP_RESULT_FAILED});
    // The refused flow was freed while its answer was being handled, so the server must not still
    // point to it.
    EXPECT_EQ(server()->restart_flow, nullptr);
    // The restart sent the other flow again, which is granted anew.
    ASSERT_TRUE(run_until([&] { return responder.requests().size() >= before + 2; }, 1000));
    EXPECT_EQ(internal_port(responder.requests()[before + 1]), 5000);
    run_until([] { return false; }, 50);
    EXPECT_EQ(kept->state, FLOW_ESTABLISHED);
    EXPECT_EQ(client->flow_count, 1u);
}

TEST_F(ClientApi, HandlerMayCloseButNotWait)
{
    // Told of the grant, the handler tries to wait, then closes the flow.
    struct Calls {
        int count = 0;
        // Starts as FAILED so that the PROCESSING expected below can only come from the inner
        // call.
        pcp_result_state inner_wait = PCP_RESULT_FAILED;
    } calls;
    pcp_set_flow_change_handler(
        client,
        [](pcp_flow *flow, const struct sockaddr *, const struct sockaddr *, pcp_result_state,
           void *user) {
            Calls *calls = static_cast<Calls *>(user);
            // Closing the flow may bring further calls of this handler; only the first one waits
            // and closes.
            if (calls->count++ > 0)
                return;
            // Called from within the outer wait, this returns PROCESSING at once instead of
            // polling again inside a running poll step.
            calls->inner_wait = pcp_flow_wait(flow, 1000, 0);
            pcp_flow_close(flow);
        },
        &calls);
    responder.script(grant(300));
    pcp_flow *flow = open_map();
    struct timeval start = pcp_timer_now();
    // The deletion goes out from the running wait, which ends with its answer.
    EXPECT_EQ(pcp_flow_wait(flow, 2000, 0), PCP_RESULT_SUCCEEDED);
    // Well below the 2000 ms limit, which shows that the deletion's answer ended the wait and not
    // the timeout.
    EXPECT_LT(ms_between(start, pcp_timer_now()), 1500);
    EXPECT_EQ(calls.inner_wait, PCP_RESULT_PROCESSING);
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A requested lifetime of 0 is how PCP asks for a mapping to be deleted.
    EXPECT_EQ(requests[1].lifetime(), 0u);
}

}  // namespace
