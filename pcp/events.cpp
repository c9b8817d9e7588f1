#include "events.h"

#include "address.h"
#include "codec.h"
#include "flow_machine.h"
#include "log.h"
#include "server_machine.h"
#include "tables.h"
#include "timer.h"

#include <climits>
#include <poll.h>

namespace {

// Completes the key of the client's response from the server that sent it
// and from the address the datagram was sent to.
void complete_response_key(pcp_response *response, const pcp_server *server,
                           uint32_t sender_scope)
{
    response->server_index = (uint32_t)server->index;
    response->key.server_address = server->address;
    response->key.internal_address = response->destination.sin6_addr;
    response->key.scope_id = response->destination.sin6_scope_id;
    if (pcp_addr_is_unspecified(&response->key.internal_address)) {
        // Received without packet information.
        response->key.scope_id = sender_scope;
        response->key.internal_address = server->source_address;
    }
    // PCP version 1 and NAT-PMP answers carry no nonce.
    if (response->version < 2)
        std::memcpy(response->key.nonce, server->nonce, sizeof response->key.nonce);
}

// Whether the answer is in the version its server is asked in. An answer of
// another version says nothing about a flow (a version 1 or NAT-PMP answer
// would even be matched without the nonce); only UNSUPP_VERSION, which names
// the version the server offers, is read in any version.
bool in_servers_version(const pcp_response *response, const pcp_server *server)
{
    if (response->version == server->version || response->result_code == PCP_RC_UNSUPP_VERSION)
        return true;
    pcp_log(PCP_LOG_WARNING, "Dropped PCP msg of version %d from server %s, which is asked in "
            "version %d", (int)response->version, server->printable_address, server->version);
    return false;
}

// The size the receive gives is the datagram's own, also when it is longer
// than the buffer, so that the check drops what is too long.
void receive_one(pcp_client *client)
{
    pcp_response *response = &client->response;
    socklen_t sender_length = sizeof response->sender;
    ssize_t received = client->socket_ops->receive(
        client->socket, response->datagram, sizeof response->datagram, MSG_DONTWAIT,
        (struct sockaddr *)&response->sender, &sender_length, &response->destination);
    if (received < 0 || received > INT_MAX)
        return;
    response->size = (int)received;
    response->receive_time = time(nullptr);
    if (!pcp_check_response(response) || pcp_parse_response(response) != PCP_OK)
        return;

    struct in6_addr sender = {};
    uint32_t sender_scope = 0;
    pcp_addr_from_sockaddr(&sender, nullptr, &sender_scope,
                           (const struct sockaddr *)&response->sender);
    pcp_server *server = pcp_server_find(client, &sender, sender_scope);
    if (!server || !in_servers_version(response, server))
        return;
    complete_response_key(response, server, sender_scope);
    pcp_server_event message = {nullptr, SERVER_EV_MESSAGE};
    pcp_server_step(server, &message);
}

int run_server_timers(pcp_server *server, void *target)
{
    pcp_server_event timer = {(struct timeval *)target, SERVER_EV_TIMER};
    return pcp_server_step(server, &timer);
}

// The work of a poll step. Flow-change handlers run only in here.
void run_machines(pcp_client *client, struct timeval *target)
{
    client->machines_running = true;
    std::memset(&client->response, 0, sizeof client->response);
    receive_one(client);
    pcp_for_each_server(client, run_server_timers, target);
    client->machines_running = false;
}

// Whether a flow of the list was freed during the step.
bool has_retired_flow(const pcp_flow *list)
{
    for (const pcp_flow *flow = list; flow; flow = flow->next_in_list)
        if (flow->released)
            return true;
    return false;
}

// Whether a round of the wait ends it, and with which state: once more flows
// have finished than at its entry, unless some flow is established while
// others are unfinished and a partial result is not asked for.
bool wait_is_over(const pcp_flow_list_summary &count, size_t entry_count, int exit_on_partial,
                  pcp_result_state *state)
{
    if (count.finished <= entry_count)
        return false;
    if (count.unfinished && count.established && !exit_on_partial)
        return false;
    *state = pcp_flow_list_summary_state(count);
    return true;
}

// Blocks until the socket is readable or the time has passed, rounded up to
// whole milliseconds so that a timer a fraction of a millisecond ahead is not
// polled for in a busy loop.
void wait_readable(int socket, struct timeval remaining)
{
    int64_t ms = (int64_t)remaining.tv_sec * 1000 + (remaining.tv_usec + 999) / 1000;
    struct pollfd descriptor = {socket, POLLIN, 0};
    poll(&descriptor, 1, ms > INT_MAX ? INT_MAX : (int)ms);
}

}  // namespace

bool pcp_flow_is_finished(const pcp_flow *flow)
{
    return flow->state == FLOW_WAIT_RETRY || flow->state == FLOW_ESTABLISHED ||
           flow->state == FLOW_FAILED;
}

int pcp_poll_step(pcp_client *client, struct timeval *target)
{
    if (!client)
        return PCP_ERR_BAD_ARGUMENT;
    struct timeval own_target = {};
    if (!target)
        target = &own_target;
    // Called from a flow-change handler (through pcp_flow_close), the step
    // that runs already does the work.
    if (!client->machines_running) {
        run_machines(client, target);
        pcp_flows_release_retired(client);
    }
    return (int)pcp_timer_ms(*target);
}

pcp_result_state pcp_flow_wait(pcp_flow *list, int timeout_ms, int exit_on_partial)
{
    if (!list)
        return PCP_RESULT_FAILED;
    pcp_flow_list_summary at_entry = pcp_flow_list_summarize(list);
    size_t entry_count = at_entry.unfinished ? at_entry.finished : 0;
    struct timeval deadline = pcp_timer_add_ms(pcp_timer_now(), timeout_ms);
    pcp_log(PCP_LOG_INFO, "Initialized wait for result of flow: %d, wait timeout %d ms",
            list->bucket, timeout_ms);
    pcp_client *client = list->client;
    if (client->socket == INT_MAX)
        return PCP_RESULT_FAILED;
    // Not from inside a flow-change handler.
    if (client->machines_running)
        return PCP_RESULT_PROCESSING;

    for (;;) {
        struct timeval now = pcp_timer_now();
        if (pcp_timer_compare(deadline, now) <= 0)
            return PCP_RESULT_PROCESSING;
        struct timeval remaining = pcp_timer_remaining(deadline, now);
        run_machines(client, &remaining);
        pcp_flow_list_summary summary = pcp_flow_list_summarize(list);
        const bool list_freed = has_retired_flow(list);
        pcp_flows_release_retired(client);
        // A handler freed the list: the wait ends with the state it was told.
        if (list_freed)
            return pcp_flow_list_summary_state(summary);
        pcp_result_state state;
        if (wait_is_over(summary, entry_count, exit_on_partial, &state))
            return state;
        wait_readable(client->socket, remaining);
    }
}

void pcp_flow_rearm(pcp_flow *flow)
{
    if (!flow)
        return;
    struct timeval now = pcp_timer_now();
    pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    if (server)
        server->timer = now;
    pcp_flow_drop_message(flow);
    flow->timer = now;
    if (flow->state != FLOW_IDLE && flow->state != FLOW_WAIT_SERVER && flow->state != FLOW_FAILED)
        flow->state = FLOW_SEND;
}

pcp_result_state pcp_flow_list_summary_state(const pcp_flow_list_summary &summary)
{
    if (summary.unfinished)
        return summary.established ? PCP_RESULT_PARTIAL : PCP_RESULT_PROCESSING;
    if (summary.established)
        return PCP_RESULT_SUCCEEDED;
    return summary.failed ? PCP_RESULT_FAILED : PCP_RESULT_SHORT_LIFETIME_ERROR;
}

pcp_flow_list_summary pcp_flow_list_summarize(const pcp_flow *list)
{
    pcp_flow_list_summary summary;
    for (const pcp_flow *flow = list; flow; flow = flow->next_in_list) {
        if (pcp_flow_is_finished(flow))
            summary.finished += 1;
        else
            summary.unfinished = true;
        summary.established |= flow->state == FLOW_ESTABLISHED;
        summary.failed |= flow->state == FLOW_FAILED;
    }
    return summary;
}
