// A bare client (no socket, no server machine) for tests of the tables and
// the codec; releases its flows and its server table at the end.
#ifndef QUILLMOOR_TESTS_PCP_CLIENT_FIXTURE_H
#define QUILLMOOR_TESTS_PCP_CLIENT_FIXTURE_H

#include "bytes.h"
#include "tables.h"

#include <cstdlib>

struct TestClient {
    pcp_client *client = static_cast<pcp_client *>(std::calloc(1, sizeof(pcp_client)));

    TestClient() = default;
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;
    ~TestClient()
    {
        pcp_for_each_flow(client, [](pcp_flow *flow, void *) { return pcp_flow_release(flow); },
                          nullptr);
        pcp_servers_release(client);
        std::free(client);
    }

    int add_server(const char *text, uint32_t scope = 0)
    {
        const struct in6_addr server_address = address(text);
        return pcp_server_slot_new(client, &server_address, htons(PCP_SERVER_PORT), scope);
    }

    pcp_server *server(int index) { return pcp_server_at(client, index); }

    // A new flow of the server, filed in the table.
    pcp_flow *add_flow(int server_index, const pcp_flow_key &key)
    {
        pcp_flow *flow = pcp_flow_new(server(server_index), &key);
        pcp_flow_table_insert(flow);
        return flow;
    }
};

#endif
