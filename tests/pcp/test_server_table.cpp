/*
 * Exercises the PCP client's server table: how slots are handed out, found, walked and released.
 * The tests build their own TestClient, add servers through it, and check the slots either
 * directly in client->servers or through the lookup and walk functions. A slot is out of use while
 * its state is SERVER_FREE, so a test frees one just by writing that state. The table has a fixed
 * size until it is full and then moves as it grows, so an index stays good across additions while
 * a pointer to a slot may not.
 */
#include "client_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Lists the slots in use in walk order. The lambda captures nothing, so it can serve as a C
// callback, and the vector reaches it through the void pointer; returning 0 keeps the walk going.
std::vector<int> visited_indices(pcp_client *client)
{
    std::vector<int> indices;
    pcp_for_each_server(
        client,
        [](pcp_server *server, void *out) {
            static_cast<std::vector<int> *>(out)->push_back(server->index);
            return 0;
        },
        &indices);
    return indices;
}

TEST(ServerTable, ANewSlotIsFilledAndIdle)
{
    TestClient t;
    // With no table there is nothing to visit, so this visitor, which would stop at once, is not
    // called and the result is the PCP_ERR of a walk that nobody stopped.
    EXPECT_EQ(pcp_for_each_server(t.client, [](pcp_server *, void *) { return 1; }, nullptr),
              PCP_ERR);
    EXPECT_EQ(t.client->server_count, 0u);

    const int index = t.add_server("192.0.2.1");
    ASSERT_EQ(index, 0);
    // server_count is the size of the table and not the number of servers: one addition allocates
    // five slots.
    EXPECT_EQ(t.client->server_count, 5u);
    const pcp_server *server = t.server(index);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client, t.client);
    EXPECT_EQ(server->index, 0);
    EXPECT_EQ(server->state, SERVER_IDLE);
    EXPECT_EQ(server->version, 2);
    EXPECT_EQ(server->epoch, 0xFFFFFFFFu);
    // The slot keeps its port in network byte order.
    EXPECT_EQ(server->port, htons(PCP_SERVER_PORT));
    const struct in6_addr expected = address("192.0.2.1");
    EXPECT_EQ(std::memcmp(&server->address, &expected, sizeof expected), 0);
    EXPECT_EQ(server->ping_flow, nullptr);
    for (size_t i = 1; i < t.client->server_count; ++i)
        EXPECT_EQ(t.client->servers[i].state, SERVER_FREE);
}

TEST(ServerTable, NonceTakesThreeRandomDrawsFromTheLastWordToTheFirst)
{
    TestClient t;
    // Seeding twice with the same value replays the sequence: the draws predicted here are the
    // ones the addition makes. Nothing else may call random() between a seed and its three draws.
    srandom(4242);
    const uint32_t first = htonl(static_cast<uint32_t>(random()));
    const uint32_t second = htonl(static_cast<uint32_t>(random()));
    const uint32_t third = htonl(static_cast<uint32_t>(random()));
    srandom(4242);
    const pcp_server *server = t.server(t.add_server("192.0.2.1"));
    uint32_t words[3];
    std::memcpy(words, server->nonce, sizeof words);
    // Draws a, b, c therefore lie in the nonce as c, b, a, each in network byte order.
    EXPECT_EQ(words[2], first);
    EXPECT_EQ(words[1], second);
    EXPECT_EQ(words[0], third);
}

TEST(ServerTable, TheSixthServerGrowsTheTableToTen)
{
    TestClient t;
    for (int i = 0; i < 5; ++i)
        t.add_server(("192.0.2." + std::to_string(i + 1)).c_str());
    EXPECT_EQ(t.client->server_count, 5u);
    // Slots 0 to 4 are taken, so this addition enlarges the table from 5 to 10 and takes the first
    // new slot, leaving 6 to 9 free.
    EXPECT_EQ(t.add_server("192.0.2.6"), 5);
    EXPECT_EQ(t.client->server_count, 10u);
    for (size_t i = 6; i < 10; ++i)
        EXPECT_EQ(t.client->servers[i].state, SERVER_FREE);
    EXPECT_EQ(visited_indices(t.client), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The slots kept their contents across the move.
    const struct in6_addr third = address("192.0.2.3");
    EXPECT_EQ(std::memcmp(&t.server(2)->address, &third, sizeof third), 0);
    EXPECT_EQ(t.server(2)->index, 2);
}

TEST(ServerTable, AFreedSlotIsReusedWithItsOldIndex)
{
    TestClient t;
    for (int i = 0; i < 3; ++i)
        t.add_server(("192.0.2." + std::to_string(i + 1)).c_str());
    // Only the state changes; the old address and index stay in the slot, yet the walk and the
    // lookup must pass it over.
    t.client->servers[1].state = SERVER_FREE;
    EXPECT_EQ(visited_indices(t.client), (std::vector<int>{0, 2}));
    EXPECT_EQ(t.server(1), nullptr);
    // Slot 1 comes before the unused slots 3 and 4, so it is chosen and the table need not grow.
    EXPECT_EQ(t.add_server("198.51.100.1"), 1);
    EXPECT_EQ(t.server(1)->state, SERVER_IDLE);
    EXPECT_EQ(t.client->server_count, 5u);
}

TEST(ServerTable, LookupByIndexOutsideTheTableLogs)
{
    TestClient t;
    t.add_server("192.0.2.1");
    LogCapture log;
    EXPECT_EQ(pcp_server_at(t.client, -1), nullptr);
    // The bound is the table size, 5, although only one server was added; the last valid index is
    // 4.
    EXPECT_EQ(pcp_server_at(t.client, 5), nullptr);
    EXPECT_EQ(pcp_server_at(t.client, 3), nullptr);  // a free slot: no line
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{2, "server index(-1) out of bounds(5)"},
                                                 {2, "server index(5) out of bounds(5)"}}));
}

TEST(ServerTable, ScopeIsKeptOnlyForLinkLocalAddresses)
{
    // A /10 prefix fixes the first ten bits. fe80 and febf both begin 1111111010, while fec0
    // begins 1111111011 and so loses its scope.
    const struct {
        const char *address;
        uint32_t scope;
        uint32_t family;
        uint32_t stored_scope;
    } cases[] = {
        {"192.0.2.1", 3, AF_INET, 0},
        {"2001:db8::1", 3, AF_INET6, 0},
        {"fe80::1", 2, AF_INET6, 2},
        {"febf::1", 2, AF_INET6, 2},   // still fe80::/10
        {"fec0::1", 2, AF_INET6, 0},   // just outside
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // A fresh client for each case puts its server in slot 0 with nothing left over from the
        // case before.
        TestClient t;
        const pcp_server *server = t.server(t.add_server(c.address, c.scope));
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->family, c.family);
        EXPECT_EQ(server->scope_id, c.stored_scope);
    }
}

TEST(ServerTable, FindMatchesTheScopeOnlyForLinkLocalAddresses)
{
    TestClient t;
    const int v4 = t.add_server("192.0.2.1", 3);
    const int link_local = t.add_server("fe80::1", 2);
    const struct in6_addr v4_address = address("192.0.2.1");
    const struct in6_addr link_local_address = address("fe80::1");
    const struct in6_addr unknown = address("192.0.2.9");

    // The scope 3 given at registration was not stored for this IPv4 address, so whichever scope
    // is asked for must lead to the same slot.
    for (uint32_t scope : {0u, 3u, 7u})
        EXPECT_EQ(pcp_server_find(t.client, &v4_address, scope), t.server(v4));
    EXPECT_EQ(pcp_server_find(t.client, &link_local_address, 2), t.server(link_local));
    // The same link-local address can exist on several links, so the scope is part of the match: 0
    // is no wildcard for the stored 2.
    EXPECT_EQ(pcp_server_find(t.client, &link_local_address, 0), nullptr);
    EXPECT_EQ(pcp_server_find(t.client, &link_local_address, 3), nullptr);
    EXPECT_EQ(pcp_server_find(t.client, &unknown, 0), nullptr);

    t.client->servers[v4].state = SERVER_FREE;
    EXPECT_EQ(pcp_server_find(t.client, &v4_address, 0), nullptr);
}

TEST(ServerTable, WalkVisitsSlotsThatAVisitorAdds)
{
    TestClient t;
    for (int i = 0; i < 5; ++i)
        t.add_server(("192.0.2." + std::to_string(i + 1)).c_str());
    struct Walk {
        TestClient *t;
        std::vector<int> indices;
    } walk{&t, {}};
    // The five servers fill the table, so the visitor's addition at index 0 enlarges it in
    // mid-walk. The walk has to read the table's address and size again at each step, or it would
    // follow a stale pointer or miss index 5.
    EXPECT_EQ(pcp_for_each_server(
                  t.client,
                  [](pcp_server *server, void *argument) {
                      Walk *w = static_cast<Walk *>(argument);
                      w->indices.push_back(server->index);
                      // After the addition server may point into the old table, so its index is
                      // stored first.
                      if (server->index == 0)  // grows, and so moves, the table
                          w->t->add_server("198.51.100.1");
                      return 0;
                  },
                  &walk),
              PCP_ERR);
    EXPECT_EQ(walk.indices, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    int stops_at = -1;
    // A nonzero return ends the walk with PCP_OK, in contrast to the full walk above. The visitor
    // records the index before it returns, so the last one written is 2.
    EXPECT_EQ(pcp_for_each_server(
                  t.client,
                  [](pcp_server *server, void *out) {
                      *static_cast<int *>(out) = server->index;
                      return server->index == 2 ? 1 : 0;
                  },
                  &stops_at),
              PCP_OK);
    EXPECT_EQ(stops_at, 2);
}

TEST(ServerTable, ReleaseTerminatesTheServersInUseAndFreesTheTable)
{
    TestClient t;
    const char *addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    const int states[] = {SERVER_RUNNING, SERVER_IDLE, SERVER_DISABLED};
    for (int i = 0; i < 3; ++i) {
        pcp_server *server = t.server(t.add_server(addresses[i]));
        // The termination message prints this text, so the test fills it in before the release.
        std::strcpy(server->printable_address, addresses[i]);
        server->state = states[i];
    }
    LogCapture log(3);
    pcp_servers_release(t.client);
    // The idle server in slot 1 gets no message; the running and the disabled one do.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{3, "PCP server 192.0.2.1 terminated. "},
                                                 {3, "PCP server 192.0.2.3 terminated. "}}));
    // Pointer and count are reset together, which lets the next addition start a new table of five
    // at index 0.
    EXPECT_EQ(t.client->servers, nullptr);
    EXPECT_EQ(t.client->server_count, 0u);

    EXPECT_EQ(t.add_server("192.0.2.4"), 0);  // a new table
    EXPECT_EQ(t.client->server_count, 5u);
}

} // namespace
