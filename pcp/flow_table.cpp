// The flow hash table: 64 chain heads, of which the hash reaches 0 to 31;
// chains keep insertion order and accept equal keys.
#include "log.h"
#include "tables.h"

#include <cstdlib>

// Hashes the raw bytes of the key, padding included, and pcp_flow_table_find compares them the
// same way, so a key must be zeroed before its fields are filled in. The final shift by 27 keeps
// the top five bits of the product.
int pcp_flow_key_bucket(const pcp_flow_key *key)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(key);
    uint32_t h = 0;
    for (size_t i = sizeof(pcp_flow_key); i-- > 0;)
        h = ((h << 8) | (h >> 24)) ^ bytes[i];
    return static_cast<int>((h * 0x9E3779B9u) >> 27);
}

// The zeroed allocation means no message, no timer and no retries. The flow is not yet in the
// table, which bucket -1 records.
pcp_flow *pcp_flow_new(pcp_server *server, const pcp_flow_key *key)
{
    pcp_flow *flow = static_cast<pcp_flow *>(std::calloc(1, sizeof(pcp_flow)));
    if (!flow) {
        pcp_log(PCP_LOG_ERROR, "%s", "Malloc can't allocate enough memory for the pcp_flow.");
        pcp_log(PCP_LOG_ERROR, "%s", "Returning NULL.");
        return nullptr;
    }
    flow->key = *key;
    flow->client = server->client;
    flow->server_index = server->index;
    flow->bucket = -1;
    return flow;
}

void pcp_flow_drop_message(pcp_flow *flow)
{
    if (!flow)
        return;
    std::free(flow->message);
    flow->message = nullptr;
    flow->message_length = 0;
}

int pcp_flow_table_insert(pcp_flow *flow)
{
    if (!flow)
        return PCP_ERR_BAD_ARGUMENT;
    flow->bucket = pcp_flow_key_bucket(&flow->key);
    flow->next_in_bucket = nullptr;
    // Walks the links rather than the flows, so an empty chain and the end of a chain are handled
    // alike.
    pcp_flow **link = &flow->client->flow_buckets[flow->bucket];
    while (*link)
        link = &(*link)->next_in_bucket;
    *link = flow;
    ++flow->client->flow_count;
    return PCP_OK;
}

// Among equal keys the oldest flow wins.
pcp_flow *pcp_flow_table_find(const pcp_flow_key *key, const pcp_server *server)
{
    if (!key || !server || !server->client)
        return nullptr;
    for (pcp_flow *flow = server->client->flow_buckets[pcp_flow_key_bucket(key)]; flow;
         flow = flow->next_in_bucket) {
        if (flow->server_index == server->index && !flow->released &&
            std::memcmp(&flow->key, key, sizeof(pcp_flow_key)) == 0)
            return flow;
    }
    return nullptr;
}

// A flow outside the table gives PCP_ERR_NOT_FOUND and leaves flow_count alone, so removing twice
// does no harm.
int pcp_flow_table_remove(pcp_flow *flow)
{
    if (flow->bucket == -1)
        return PCP_ERR_NOT_FOUND;
    for (pcp_flow **link = &flow->client->flow_buckets[flow->bucket]; *link;
         link = &(*link)->next_in_bucket) {
        if (*link == flow) {
            *link = flow->next_in_bucket;
            flow->next_in_bucket = nullptr;
            flow->bucket = -1;
            --flow->client->flow_count;
            return PCP_OK;
        }
    }
    return PCP_ERR_NOT_FOUND;
}

int pcp_for_each_flow(pcp_client *client, pcp_flow_visitor visitor, void *argument)
{
    for (pcp_flow *head : client->flow_buckets) {
        for (pcp_flow *flow = head, *next; flow; flow = next) {
            // Read before the visit, so the visitor may free the flow it is given, though not the
            // one after it. A non-zero return stops the walk.
            next = flow->next_in_bucket;
            if (!flow->released && visitor(flow, argument))
                return PCP_OK;
        }
    }
    return PCP_ERR_NOT_FOUND;
}

namespace {

// The server no longer points at the flow as its ping or restart flow.
void forget_flow(pcp_flow *flow)
{
    if (flow->server_index == -1)
        return;
    pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    if (!server)
        return;
    if (server->ping_flow == flow)
        server->ping_flow = nullptr;
    if (server->restart_flow == flow)
        server->restart_flow = nullptr;
}

}  // namespace

int pcp_flow_release(pcp_flow *flow)
{
    pcp_flow_table_remove(flow);
    pcp_flow_drop_message(flow);
    // Must come before the free, or the server would keep a dangling pointer.
    forget_flow(flow);
    std::free(flow);
    return 0;
}

// Leaves the flow allocated and linked, because a running walk or dispatch may still hold it;
// lookups, walks and dispatches skip it from now on.
void pcp_flow_retire(pcp_flow *flow)
{
    forget_flow(flow);
    flow->released = 1;
}

// Walks the chains itself, since pcp_for_each_flow passes over released flows. Call it only when
// no walk or dispatch is under way.
void pcp_flows_release_retired(pcp_client *client)
{
    for (pcp_flow *head : client->flow_buckets) {
        for (pcp_flow *flow = head, *next; flow; flow = next) {
            next = flow->next_in_bucket;
            if (flow->released)
                pcp_flow_release(flow);
        }
    }
}
