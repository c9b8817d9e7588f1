// The flow calls of the public interface.
#include "flow_api.h"

#include "address.h"
#include "events.h"
#include "log.h"
#include "tables.h"
#include "timer.h"
#include "udp_socket.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

// Decides between PEER and MAP in pcp_flow_open. A destination of another family, or one whose
// address is the wildcard, counts as no destination, so the flow becomes a MAP.
bool has_specified_address(const struct sockaddr *address)
{
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
        return false;
    struct in6_addr form = {};
    pcp_addr_from_sockaddr(&form, nullptr, nullptr, address);
    return !pcp_addr_is_unspecified(&form);
}

// The local address through which the peer of a PEER request is reached.
void pick_internal_address(pcp_flow_key *key, int source_family, uint32_t peer_scope)
{
    // An IPv4 source can only reach an IPv4-mapped peer. With another peer, or when the pick fails
    // (non-zero), the key keeps its unspecified address and pcp_open_on_server fills in each
    // server's own source address.
    if (source_family == AF_INET) {
        if (!pcp_addr_is_ipv4_mapped(&key->peer_address))
            return;
        struct sockaddr_in peer = {};
        pcp_sockaddr_from_addr((struct sockaddr *)&peer, &key->peer_address, key->peer_port, 0, 0);
        struct in6_addr chosen = {};
        if (!pcp_pick_source_v4(&peer, &chosen))
            key->internal_address = chosen;
        return;
    }
    struct sockaddr_in6 peer = {};
    pcp_sockaddr_from_addr((struct sockaddr *)&peer, &key->peer_address, key->peer_port, 1,
                           peer_scope);
    struct in6_addr chosen = {};
    uint32_t scope_id = 0;
    // The address and its scope are taken together, and only on success, so the key never holds
    // one without the other.
    if (!pcp_pick_source_v6(&peer, &chosen, &scope_id)) {
        key->internal_address = chosen;
        key->scope_id = scope_id;
    }
}

// Carries one pcp_flow_open call through the walk over the servers. The key is the template for
// each flow, and head and tail hold the list built so far, both null until the first flow is
// added.
struct open_request {
    pcp_flow_key key;
    struct in6_addr external_address;
    uint16_t external_port;
    uint32_t lifetime;
    void *user_data;
    pcp_flow *head;
    pcp_flow *tail;
};

void log_flow_line(const char *event, const pcp_flow *flow)
{
    // Skips the address conversions below when the line would not be logged.
    if (pcp_log_threshold < PCP_LOG_INFO)
        return;
    char server[INET6_ADDRSTRLEN];
    char internal[INET6_ADDRSTRLEN];
    char peer[INET6_ADDRSTRLEN];
    const struct { const struct in6_addr *address; char *text; } texts[] = {
        {&flow->key.server_address, server},
        {&flow->key.internal_address, internal},
        {&flow->key.peer_address, peer},
    };
    for (const auto &text : texts)
        if (!inet_ntop(AF_INET6, text.address, text.text, INET6_ADDRSTRLEN))
            std::strcpy(text.text, "Unknown");
    pcp_log(PCP_LOG_INFO,
            "%s(PCP server: %s; Int. addr: [%s]:%d; ScopeId: %u; Dest. addr: [%s]:%d; "
            "Key bucket: %d)",
            event, server, internal, ntohs(flow->key.internal_port), flow->key.scope_id, peer,
            ntohs(flow->key.peer_port), flow->bucket);
}

// Creates the request's flow on one server when the server can serve it.
// Non-zero (stop) when a flow cannot be allocated.
int pcp_open_on_server(pcp_server *server, void *argument)
{
    open_request *request = (open_request *)argument;
    // Zero lets the walk go on, so a server that cannot serve the request is passed over without
    // failing the open.
    if (server->state == SERVER_DISABLED)
        return 0;
    // Works on a copy, because the server address, the nonce and possibly the internal address
    // differ per server and the template must stay unchanged for the next one.
    pcp_flow_key key = request->key;
    // A wildcard source takes the server's own source address and scope. A concrete one must match
    // the server in family and scope: an IPv4-mapped source and a server with an IPv6 source
    // address compare as true != false, and the server is skipped.
    if (pcp_addr_is_unspecified(&key.internal_address)) {
        key.internal_address = server->source_address;
        key.scope_id = server->scope_id;
    } else if (pcp_addr_is_ipv4_mapped(&key.internal_address) !=
                   pcp_addr_is_ipv4_mapped(&server->source_address) ||
               key.scope_id != server->scope_id) {
        return 0;
    }
    key.server_address = server->address;
    std::memcpy(key.nonce, server->nonce, sizeof key.nonce);

    pcp_flow *flow = pcp_flow_new(server, &key);
    if (!flow)
        return 1;
    if (key.opcode == PCP_OPCODE_MAP || key.opcode == PCP_OPCODE_PEER) {
        flow->external_address = request->external_address;
        flow->external_port = request->external_port;
    }
    flow->lifetime = request->lifetime;
    flow->timer = pcp_timer_now();
    // With a running server the flow can send at once; otherwise it waits for the server's machine
    // to release it.
    flow->state = server->state == SERVER_RUNNING ? FLOW_SEND : FLOW_WAIT_SERVER;
    // The server's machine runs at the next poll step.
    server->timer = flow->timer;
    // The key must be complete by now, since the table files the flow by it; a later key change
    // needs a remove and a new insert, as in pcp_flow_assign_nonce.
    pcp_flow_table_insert(flow);
    log_flow_line("Added new flow", flow);
    flow->user_data = request->user_data;
    if (request->tail)
        request->tail->next_in_list = flow;
    else
        request->head = flow;
    request->tail = flow;
    return 0;
}

pcp_result_state result_state_of(const pcp_flow *flow)
{
    switch (flow->state) {
    case FLOW_ESTABLISHED:
        return PCP_RESULT_SUCCEEDED;
    case FLOW_FAILED:
        return PCP_RESULT_FAILED;
    case FLOW_WAIT_RETRY:
        return PCP_RESULT_SHORT_LIFETIME_ERROR;
    default:
        return PCP_RESULT_PROCESSING;
    }
}

}  // namespace

// Opens one flow on each server that fits the source and gives them as a list linked through
// next_in_list. Nothing is sent here: the flows' timers are set to now, and the next poll step
// does the work. Null means bad arguments, a failed allocation, or that no server fitted.
pcp_flow *pcp_flow_open(pcp_client *client, const struct sockaddr *source,
                        const struct sockaddr *destination,
                        const struct sockaddr *suggested_external, uint8_t protocol,
                        uint32_t lifetime, void *user_data)
{
    if (!client || !source)
        return nullptr;
    open_request request = {};
    pcp_flow_key *key = &request.key;
    pcp_addr_from_sockaddr(&key->internal_address, &key->internal_port, &key->scope_id, source);
    key->protocol = protocol;

    if (destination && has_specified_address(destination)) {
        uint32_t peer_scope = 0;
        pcp_addr_from_sockaddr(&key->peer_address, &key->peer_port, &peer_scope, destination);
        key->opcode = PCP_OPCODE_PEER;
        if (source->sa_family != AF_INET && !pcp_addr_is_unspecified(&key->internal_address)) {
            // A concrete IPv6 source cannot be paired with an IPv4 peer, so the call fails before
            // any flow exists.
            if (destination->sa_family != source->sa_family)
                return nullptr;
        } else if (pcp_addr_is_unspecified(&key->internal_address)) {
            pick_internal_address(key, source->sa_family, peer_scope);
        }
    } else {
        key->opcode = PCP_OPCODE_MAP;
    }

    if (suggested_external) {
        pcp_addr_from_sockaddr(&request.external_address, &request.external_port, nullptr,
                               suggested_external);
    } else if (source->sa_family == AF_INET) {
        // Without a suggestion the external address is the wildcard in the source's family. IPv4
        // needs the mapped form written out; for IPv6 the zeroed request already holds it.
        const uint8_t any[4] = {0, 0, 0, 0};
        pcp_addr_set_ipv4_mapped(&request.external_address, any);
    } else if (source->sa_family != AF_INET6) {
        return nullptr;
    }
    request.lifetime = lifetime;
    request.user_data = user_data;

    if (pcp_for_each_server(client, pcp_open_on_server, &request) == 0) {
        // Stopped: a flow could not be allocated.
        for (pcp_flow *flow = request.head; flow;) {
            // Read before the release, after which the flow must not be touched. If the third
            // server fails, the flows of the first two are released here.
            pcp_flow *next = flow->next_in_list;
            pcp_flow_release(flow);
            flow = next;
        }
        return nullptr;
    }
    return request.head;
}

// Gives the number of finished flows; the state is optional. For one established, one failed and
// one still sending flow it gives 2 and PCP_RESULT_PARTIAL.
int pcp_flow_list_state(const pcp_flow *list, pcp_result_state *state)
{
    pcp_flow_list_summary summary = pcp_flow_list_summarize(list);
    if (state)
        *state = pcp_flow_list_summary_state(summary);
    return (int)summary.finished;
}

// Gives a calloc'ed array with one record per flow, in list order, which the caller must free. The
// count is written only on success.
pcp_flow_result *pcp_flow_results(const pcp_flow *list, size_t *count)
{
    if (!count)
        return nullptr;
    size_t length = 0;
    for (const pcp_flow *flow = list; flow; flow = flow->next_in_list)
        length += 1;
    // The zero fill matters: the address, port and protocol fields of a flow that is neither MAP
    // nor PEER are not written below. For an empty list the length is 0, and calloc may give null
    // or a pointer to no records.
    pcp_flow_result *results = (pcp_flow_result *)calloc(length, sizeof(pcp_flow_result));
    if (!results)
        return nullptr;
    pcp_flow_result *record = results;
    for (const pcp_flow *flow = list; flow; flow = flow->next_in_list, ++record) {
        record->result_state = result_state_of(flow);
        record->server_address = flow->key.server_address;
        record->lifetime_end = flow->lifetime_end;
        record->lifetime = flow->lifetime;
        record->result_code = (uint8_t)flow->result_code;
        record->internal_address = flow->key.internal_address;
        record->scope_id = flow->key.scope_id;
        if (flow->key.opcode == PCP_OPCODE_MAP || flow->key.opcode == PCP_OPCODE_PEER) {
            record->external_address = flow->external_address;
            record->external_port = flow->external_port;
            record->internal_port = flow->key.internal_port;
            record->peer_address = flow->key.peer_address;
            record->peer_port = flow->key.peer_port;
            record->protocol = flow->key.protocol;
        }
    }
    *count = length;
    return results;
}

void pcp_flow_close_one(pcp_flow *flow)
{
    // In these states no request is made to the server; the flow is just marked failed.
    if (flow->state == FLOW_IDLE || flow->state == FLOW_WAIT_SERVER ||
        flow->state == FLOW_FAILED) {
        flow->state = FLOW_FAILED;
        return;
    }
    // A lifetime of 0 asks the server to delete the mapping. The re-arm drops the old message, so
    // the next one is built with this value.
    flow->lifetime = 0;
    pcp_flow_rearm(flow);
    log_flow_line("Flow closed", flow);
}

void pcp_flow_close(pcp_flow *list)
{
    if (!list)
        return;
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list)
        pcp_flow_close_one(flow);
    // Runs one step after all flows are marked, so that their requests need not wait for the
    // caller's next poll. The flows stay allocated until pcp_flow_free.
    pcp_poll_step(list->client, nullptr);
}

void pcp_flow_free(pcp_flow *list)
{
    while (list) {
        // Read first, because a released flow is gone. No deletion request is sent here; that is
        // the work of pcp_flow_close.
        pcp_flow *next = list->next_in_list;
        // From a flow-change handler: the running step still holds the flow.
        if (list->client->machines_running)
            pcp_flow_retire(list);
        else
            pcp_flow_release(list);
        list = next;
    }
}

void pcp_flow_change_lifetime(pcp_flow *list, uint32_t lifetime)
{
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        flow->lifetime = lifetime;
        // Without the re-arm the change would not reach the server until the request was next
        // built. Flows that are idle, failed or waiting for their server keep their state.
        pcp_flow_rearm(flow);
    }
}

void pcp_flow_add_third_party(pcp_flow *list, const struct sockaddr *address)
{
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        flow->third_party = 1;
        pcp_addr_from_sockaddr(&flow->third_party_address, nullptr, nullptr, address);
        pcp_flow_rearm(flow);
    }
}

void pcp_flow_add_filter(pcp_flow *list, const struct sockaddr *remote_peer,
                         uint8_t prefix_length)
{
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        // pcp_append_options writes one filter per flow, so a second call replaces the first
        // filter instead of adding another.
        flow->filter = 1;
        pcp_addr_from_sockaddr(&flow->filter_address, &flow->filter_port, nullptr, remote_peer);
        flow->filter_prefix_length = prefix_length;
        pcp_flow_rearm(flow);
    }
}

void pcp_flow_add_prefer_failure(pcp_flow *list)
{
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        // A flow that already has the option is left alone, which avoids sending an unchanged
        // request again.
        if (flow->prefer_failure)
            continue;
        flow->prefer_failure = 1;
        pcp_flow_rearm(flow);
    }
}

// The nonce must hold as many bytes as the key's nonce field. Gives 1 for a null list or nonce,
// otherwise 0.
int pcp_flow_assign_nonce(pcp_flow *list, const uint8_t *nonce)
{
    if (!list || !nonce)
        return 1;
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        // The key changed: file the flow under its new bucket.
        std::memcpy(flow->key.nonce, nonce, sizeof flow->key.nonce);
        pcp_flow_table_remove(flow);
        pcp_flow_table_insert(flow);
    }
    return 0;
}

void pcp_flow_attach_user_data(pcp_flow *list, void *user_data)
{
    for (pcp_flow *flow = list; flow; flow = flow->next_in_list)
        flow->user_data = user_data;
}

void *pcp_flow_user_data(const pcp_flow *flow)
{
    return flow ? flow->user_data : nullptr;
}
