/*
 * Checks how flows are hashed into buckets and how the client's table files, finds, walks and
 * releases them. A key's hash picks one of the client's chains, linked through next_in_bucket, and
 * a lookup then needs both the key and the server to match. The flow's bucket field, the chain and
 * the client's flow_count have to agree after each insertion and removal; a bucket of -1 marks a
 * flow that is in no chain. Removing only unlinks a flow, while releasing unlinks and frees it, so
 * a removed flow still has to be released.
 */
#include "client_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Writes single bytes at given offsets into a zeroed key, so a test controls exactly what the hash
// reads. Offsets are not checked and have to be below the key's size.
pcp_flow_key key_with(std::initializer_list<std::pair<size_t, uint8_t>> set_bytes)
{
    pcp_flow_key key = {};
    for (const auto &[offset, value] : set_bytes)
        reinterpret_cast<uint8_t *>(&key)[offset] = value;
    return key;
}

// The port is given in host order and stored in network order; protocol 17 is UDP. Fields not set
// here stay zero, so two calls with the same arguments give equal keys.
pcp_flow_key map_key(const char *internal, uint16_t port)
{
    pcp_flow_key key = {};
    key.opcode = PCP_OPCODE_MAP;
    key.internal_address = address(internal);
    key.protocol = 17;
    key.internal_port = htons(port);
    return key;
}

// Lists a chain from head to tail, so comparing the result checks order as well as membership. The
// bucket indexes the array directly: the -1 of an unfiled flow must not be passed.
std::vector<pcp_flow *> chain(const pcp_client *client, int bucket)
{
    std::vector<pcp_flow *> flows;
    for (pcp_flow *flow = client->flow_buckets[bucket]; flow; flow = flow->next_in_bucket)
        flows.push_back(flow);
    return flows;
}

TEST(FlowHash, KnownKeysFallIntoTheirBuckets)
{
    const struct {
        pcp_flow_key key;
        int bucket;
    } cases[] = {
        {key_with({}), 0},                    // h = 0
        {key_with({{0, 1}}), 19},             // h = 1
        {key_with({{0, 1}, {52, 17}}), 28},   // h = 1 ^ 17 = 16
    };
    // The expected buckets are fixed numbers, so any change to the hash shows up here even if it
    // still spreads keys well.
    for (const auto &c : cases)
        EXPECT_EQ(pcp_flow_key_bucket(&c.key), c.bucket);
}

TEST(FlowHash, NoKeyLandsAboveBucket31)
{
    // The fixed seed gives the same 20000 keys in every run, so a failure can be repeated. The
    // distribution works on int because the standard does not allow it a one-byte type.
    std::mt19937 generator(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        pcp_flow_key key;
        for (size_t i = 0; i < sizeof key; ++i)
            reinterpret_cast<uint8_t *>(&key)[i] = static_cast<uint8_t>(byte(generator));
        const int bucket = pcp_flow_key_bucket(&key);
        ASSERT_GE(bucket, 0);
        ASSERT_LE(bucket, 31);
    }
}

TEST(FlowTable, NewFlowTakesKeyClientAndServerAndIsInNoChain)
{
    TestClient t;
    t.add_server("192.0.2.1");
    // The flow is made for the second server, so a server index left at zero would be noticed.
    const int second = t.add_server("192.0.2.2");
    const pcp_flow_key key = map_key("192.168.1.10", 5000);
    pcp_flow *flow = pcp_flow_new(t.server(second), &key);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->client, t.client);
    EXPECT_EQ(flow->server_index, second);
    EXPECT_EQ(flow->bucket, -1);
    EXPECT_EQ(std::memcmp(&flow->key, &key, sizeof key), 0);
    EXPECT_EQ(flow->message, nullptr);
    EXPECT_EQ(t.client->flow_count, 0u);
    // Removing a flow that was never filed reports it as not found, yet releasing it still works
    // and frees it.
    EXPECT_EQ(pcp_flow_table_remove(flow), PCP_ERR_NOT_FOUND);
    EXPECT_EQ(pcp_flow_release(flow), 0);
}

TEST(FlowTable, DuplicateKeysAreKeptInInsertionOrder)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    const pcp_flow_key key = map_key("192.168.1.10", 5000);
    pcp_flow *first = t.add_flow(server, key);
    pcp_flow *second = t.add_flow(server, key);

    EXPECT_EQ(t.client->flow_count, 2u);
    EXPECT_EQ(first->bucket, pcp_flow_key_bucket(&key));
    EXPECT_EQ(chain(t.client, first->bucket), (std::vector<pcp_flow *>{first, second}));
    // Of two equal keys the lookup gives the older one, because new flows go to the end of the
    // chain. Once the first is removed, the second is found.
    EXPECT_EQ(pcp_flow_table_find(&key, t.server(server)), first);

    ASSERT_EQ(pcp_flow_table_remove(first), PCP_OK);
    EXPECT_EQ(pcp_flow_table_find(&key, t.server(server)), second);
    pcp_flow_release(first);
}

TEST(FlowTable, SameKeyOnTwoServersFindsTheFlowOfTheServerAsked)
{
    TestClient t;
    const int a = t.add_server("192.0.2.1");
    const int b = t.add_server("192.0.2.2");
    const pcp_flow_key key = map_key("192.168.1.10", 5000);
    pcp_flow *on_a = t.add_flow(a, key);
    // Equal keys share one chain, with the flow of server a in front. The lookup for b therefore
    // has to pass over a flow whose key matches but whose server does not.
    pcp_flow *on_b = t.add_flow(b, key);
    EXPECT_EQ(pcp_flow_table_find(&key, t.server(b)), on_b);
    EXPECT_EQ(pcp_flow_table_find(&key, t.server(a)), on_a);

    const pcp_flow_key other = map_key("192.168.1.10", 5001);
    EXPECT_EQ(pcp_flow_table_find(&other, t.server(a)), nullptr);
}

TEST(FlowTable, FindRefusesMissingArguments)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    const pcp_flow_key key = map_key("192.168.1.10", 5000);
    t.add_flow(server, key);
    // The lookup reaches the table through the server's client pointer. Clearing it in a copy
    // tests that case and leaves the real server intact.
    pcp_server orphan = *t.server(server);
    orphan.client = nullptr;
    EXPECT_EQ(pcp_flow_table_find(nullptr, t.server(server)), nullptr);
    EXPECT_EQ(pcp_flow_table_find(&key, nullptr), nullptr);
    EXPECT_EQ(pcp_flow_table_find(&key, &orphan), nullptr);
    EXPECT_EQ(pcp_flow_table_insert(nullptr), PCP_ERR_BAD_ARGUMENT);
}

TEST(FlowTable, RemovingTwiceGivesNotFoundTheSecondTime)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    const pcp_flow_key key = map_key("192.168.1.10", 5000);
    pcp_flow *flow = t.add_flow(server, key);
    // The neighbour has the same key and so the same chain; it shows that the second removal
    // neither unlinks another flow nor lowers the count again, which goes from 2 to 1 once.
    pcp_flow *neighbour = t.add_flow(server, key);

    EXPECT_EQ(pcp_flow_table_remove(flow), PCP_OK);
    EXPECT_EQ(flow->bucket, -1);
    EXPECT_EQ(pcp_flow_table_remove(flow), PCP_ERR_NOT_FOUND);
    EXPECT_EQ(t.client->flow_count, 1u);
    EXPECT_EQ(chain(t.client, neighbour->bucket), (std::vector<pcp_flow *>{neighbour}));
    pcp_flow_release(flow);
}

TEST(FlowTable, RemovingAFlowMissingFromItsChainChangesNothing)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    pcp_flow *filed = t.add_flow(server, map_key("192.168.1.10", 5000));
    const pcp_flow_key key = map_key("192.168.1.10", 5001);
    pcp_flow *stray = pcp_flow_new(t.server(server), &key);
    stray->bucket = filed->bucket;  // claims a chain it is not in

    // The bucket field alone does not prove membership: the chain is searched, and when the flow
    // is not there, its bucket, the count and the chain stay as they were.
    EXPECT_EQ(pcp_flow_table_remove(stray), PCP_ERR_NOT_FOUND);
    EXPECT_EQ(stray->bucket, filed->bucket);
    EXPECT_EQ(t.client->flow_count, 1u);
    EXPECT_EQ(chain(t.client, filed->bucket), (std::vector<pcp_flow *>{filed}));
    EXPECT_EQ(pcp_flow_release(stray), 0);  // goes on and frees it
}

TEST(FlowTable, WalkVisitsEveryFlowAndMayReleaseIt)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    // On an empty table the visitor is never called, so its stop value of 1 has no effect and the
    // walk reports not found.
    EXPECT_EQ(pcp_for_each_flow(t.client, [](pcp_flow *, void *) { return 1; }, nullptr),
              PCP_ERR_NOT_FOUND);
    for (uint16_t port = 5000; port < 5040; ++port)
        t.add_flow(server, map_key("192.168.1.10", port));
    t.add_flow(server, map_key("192.168.1.10", 5000));  // a duplicate in the same chain

    int visited = 0;
    EXPECT_EQ(pcp_for_each_flow(
                  t.client,
                  [](pcp_flow *flow, void *count) {
                      // The visitor frees the flow it is given, so the walk must have read the
                      // next link before the call. The release returns 0, which lets the walk go
                      // on through all 40 + 1 flows.
                      ++*static_cast<int *>(count);
                      return pcp_flow_release(flow);
                  },
                  &visited),
              PCP_ERR_NOT_FOUND);
    EXPECT_EQ(visited, 41);
    EXPECT_EQ(t.client->flow_count, 0u);
    for (pcp_flow *head : t.client->flow_buckets)
        EXPECT_EQ(head, nullptr);
}

TEST(FlowTable, WalkStopsAtTheFirstVisitorThatSaysSo)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    for (uint16_t port = 5000; port < 5010; ++port)
        t.add_flow(server, map_key("192.168.1.10", port));
    int visited = 0;
    EXPECT_EQ(pcp_for_each_flow(
                  t.client,
                  [](pcp_flow *, void *count) { return ++*static_cast<int *>(count) == 3 ? 1 : 0; },
                  &visited),
              PCP_OK);
    EXPECT_EQ(visited, 3);
}

TEST(FlowTable, ReleasingThePingFlowClearsTheServersReference)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    pcp_flow *ping = t.add_flow(server, key_with({}));
    pcp_flow *other = t.add_flow(server, map_key("192.168.1.10", 5000));
    t.server(server)->ping_flow = ping;

    // Only the release of the ping flow itself may clear the reference; otherwise the server would
    // lose its ping, or keep a pointer to freed memory.
    pcp_flow_release(other);
    EXPECT_EQ(t.server(server)->ping_flow, ping);
    pcp_flow_release(ping);
    EXPECT_EQ(t.server(server)->ping_flow, nullptr);
    EXPECT_EQ(t.client->flow_count, 0u);
}

TEST(FlowTable, ReleasingAFlowOfAnUnknownServerIndexLogsAndFreesIt)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    pcp_flow *flow = t.add_flow(server, map_key("192.168.1.10", 5000));
    // Just one server was added, so the 5 in the expected message is not the number of servers in
    // use. The bad index must not keep the flow from leaving the table.
    flow->server_index = 7;
    LogCapture log;
    EXPECT_EQ(pcp_flow_release(flow), 0);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{2, "server index(7) out of bounds(5)"}}));
    EXPECT_EQ(t.client->flow_count, 0u);
}

TEST(FlowTable, DroppingTheMessageFreesItAndIgnoresNull)
{
    TestClient t;
    const int server = t.add_server("192.0.2.1");
    pcp_flow *flow = t.add_flow(server, map_key("192.168.1.10", 5000));
    // The flow owns its message, so the buffer comes from the C allocator and is not freed by the
    // test. The length counts the bytes in use, not the size allocated.
    flow->message = static_cast<uint8_t *>(std::calloc(1, PCP_MAX_MESSAGE));
    flow->message_length = 60;
    pcp_flow_drop_message(flow);
    EXPECT_EQ(flow->message, nullptr);
    EXPECT_EQ(flow->message_length, 0u);
    pcp_flow_drop_message(nullptr);
}

} // namespace
