#include "server_machine.h"

#include "flow_machine.h"
#include "log.h"
#include "tables.h"
#include "timer.h"

namespace {

constexpr int ANY_STATE = -1;

// A handler takes the server and gives its new state.
typedef int (*server_handler)(pcp_server *server);

int pcp_server_terminate(pcp_server *server);
int pcp_server_ping(pcp_server *server);
int pcp_server_ping_timeout(pcp_server *server);
int pcp_server_receive_while_pinging(pcp_server *server);
int pcp_server_negotiate_version(pcp_server *server);
int pcp_server_ready(pcp_server *server);
int pcp_server_receive_while_running(pcp_server *server);
int pcp_server_reschedule(pcp_server *server);
int pcp_server_restarted(pcp_server *server);
int pcp_server_retry(pcp_server *server);
int pcp_server_not_responding(pcp_server *server);
int pcp_server_disabled(pcp_server *server);
int pcp_server_idle(pcp_server *server);
int pcp_server_fallback(pcp_server *server);

struct handler_row {
    int state;
    int event;
    server_handler handler;
};

// Searched in this order; the all-zero row ends the table.
const handler_row handlers[] = {
    {ANY_STATE, SERVER_EV_TERMINATE, pcp_server_terminate},
    {SERVER_PING, SERVER_EV_ANY, pcp_server_ping},
    {SERVER_WAIT_PING, SERVER_EV_TIMER, pcp_server_ping_timeout},
    {SERVER_WAIT_PING, SERVER_EV_MESSAGE, pcp_server_receive_while_pinging},
    {SERVER_VERSION_NEGOTIATION, SERVER_EV_ANY, pcp_server_negotiate_version},
    {SERVER_READY, SERVER_EV_ANY, pcp_server_ready},
    {SERVER_RUNNING, SERVER_EV_MESSAGE, pcp_server_receive_while_running},
    {SERVER_RUNNING, SERVER_EV_TIMER, pcp_server_reschedule},
    {SERVER_RESCHEDULE, SERVER_EV_ANY, pcp_server_reschedule},
    {SERVER_RESTARTED, SERVER_EV_ANY, pcp_server_restarted},
    {SERVER_RETRY, SERVER_EV_ANY, pcp_server_retry},
    {SERVER_NOT_RESPONDING, SERVER_EV_ANY, pcp_server_not_responding},
    {SERVER_DISABLED, SERVER_EV_ANY, pcp_server_disabled},
    {SERVER_IDLE, SERVER_EV_ANY, pcp_server_idle},
    {ANY_STATE, SERVER_EV_ANY, pcp_server_fallback},
    {0, 0, nullptr},
};
static_assert(sizeof handlers / sizeof handlers[0] == 16, "15 handler rows and the end row");

void run_handler(pcp_server *server, int event)
{
    for (const handler_row *row = handlers; row->handler; ++row) {
        if ((row->state == ANY_STATE || row->state == server->state) &&
            (row->event == SERVER_EV_ANY || row->event == event)) {
            server->state = row->handler(server);
            return;
        }
    }
}

void set_timer_now(pcp_server *server)
{
    server->timer = pcp_timer_now();
}

struct ping_candidate_search {
    const pcp_server *server;
    pcp_flow *found;
};

// Stops at the first flow of the server that may serve as its ping.
int pcp_find_ping_candidate(pcp_flow *flow, void *argument)
{
    ping_candidate_search *search = (ping_candidate_search *)argument;
    if (flow->server_index != search->server->index)
        return 0;
    if (flow->state != FLOW_IDLE && flow->state != FLOW_WAIT_SERVER && flow->state != FLOW_SEND)
        return 0;
    search->found = flow;
    return 1;
}

pcp_flow *first_ping_candidate(pcp_server *server)
{
    ping_candidate_search search = {server, nullptr};
    pcp_for_each_flow(server->client, pcp_find_ping_candidate, &search);
    return search.found;
}

struct server_flow_event {
    const pcp_server *server;
    int event;
    const pcp_flow *spared;  // not told, or null
    struct timeval target;
};

// Dispatches the event to every flow of the server (but the spared one) and
// checks its timer. The caller sets the server's timer right afterwards, so
// what the checks fold is not kept.
int pcp_server_flow_event(pcp_flow *flow, void *argument)
{
    server_flow_event *visit = (server_flow_event *)argument;
    if (flow->server_index != visit->server->index || flow == visit->spared)
        return 0;
    pcp_flow_dispatch(flow, visit->event, nullptr);
    pcp_flow_check_timer(flow, &visit->target);
    return 0;
}

void tell_flows(pcp_server *server, int event, const pcp_flow *spared = nullptr)
{
    server_flow_event visit = {server, event, spared, {}};
    pcp_for_each_flow(server->client, pcp_server_flow_event, &visit);
}

void log_received(const pcp_server *server, const pcp_response *response)
{
    pcp_log(PCP_LOG_INFO, "Received PCP packet from server at %s, size %d, result_code %d, epoch %d",
            server->printable_address, response->size, (int)response->result_code,
            (int)response->epoch);
}

int pcp_server_terminate(pcp_server *server)
{
    server->timer = timeval{};
    pcp_log(PCP_LOG_INFO, "PCP server %s terminated. ", server->printable_address);
    return SERVER_IDLE;
}

struct announce_search {
    const pcp_server *server;
    bool found;
};

int pcp_find_announce_flow(pcp_flow *flow, void *argument)
{
    announce_search *search = (announce_search *)argument;
    search->found = flow->server_index == search->server->index &&
                    flow->key.opcode == PCP_OPCODE_ANNOUNCE;
    return search->found;
}

// A new ANNOUNCE flow of the server, in the flow table: a NAT-PMP server's
// ping, sent as the external-address request. Null when memory runs out.
pcp_flow *new_announce_flow(pcp_server *server)
{
    pcp_flow_key key = {};
    key.opcode = PCP_OPCODE_ANNOUNCE;
    key.internal_address = server->source_address;
    key.server_address = server->address;
    std::memcpy(key.nonce, server->nonce, sizeof key.nonce);
    pcp_flow *announce = pcp_flow_new(server, &key);
    if (announce)
        pcp_flow_table_insert(announce);
    return announce;
}

// The flow a server is pinged with. A server that speaks NAT-PMP from the
// start asks for its external address first, as one that fell back to
// NAT-PMP does: its mapping answers carry no address of their own.
pcp_flow *ping_flow_for(pcp_server *server)
{
    pcp_flow *candidate = first_ping_candidate(server);
    if (!candidate || server->version != 0)
        return candidate;
    announce_search search = {server, false};
    pcp_for_each_flow(server->client, pcp_find_announce_flow, &search);
    if (search.found)
        return candidate;
    pcp_flow *announce = new_announce_flow(server);
    return announce ? announce : candidate;
}

// After a dispatch the server's timer is taken from the flow itself: a
// flow-change handler may have freed it, which clears the server's reference
// (the flow stays readable until the poll step ends).

int pcp_server_ping(pcp_server *server)
{
    server->ping_count = 0;
    pcp_flow *flow;
    for (;;) {
        flow = ping_flow_for(server);
        server->ping_flow = flow;
        if (!flow) {
            server->timer = timeval{};
            return SERVER_PING;
        }
        flow->retry_count = 0;
        pcp_log(PCP_LOG_INFO, "Pinging PCP server at address %s", server->printable_address);
        // A flow whose send failed is no candidate any more.
        if (pcp_flow_dispatch(flow, FLOW_EV_SEND, nullptr) != FLOW_FAILED)
            break;
    }
    server->timer = flow->timer;
    return SERVER_WAIT_PING;
}

int pcp_server_ping_timeout(pcp_server *server)
{
    server->ping_count += 1;
    if (server->ping_count > PCP_SERVER_PING_LIMIT) {
        set_timer_now(server);
        return SERVER_NOT_RESPONDING;
    }
    pcp_flow *flow = server->ping_flow;
    if (!flow) {
        set_timer_now(server);
        return SERVER_PING;
    }
    if (pcp_flow_dispatch(flow, FLOW_EV_TIMER, nullptr) == FLOW_FAILED) {
        set_timer_now(server);
        return SERVER_NOT_RESPONDING;
    }
    server->timer = flow->timer;
    return SERVER_WAIT_PING;
}

// The flow that an answer showing a restart speaks for, which the restart
// does not send again (pcp_server_restarted). A success answer that its flow
// could not take (the flow had failed, or waits after an error) is no grant
// and speaks for nothing: that flow is sent again with the others.
pcp_flow *answered_flow(pcp_flow *matched, const pcp_response *response)
{
    if (matched && matched->state != FLOW_ESTABLISHED && response->result_code == PCP_RC_SUCCESS)
        return nullptr;
    return matched;
}

int receive(pcp_server *server, int next_state)
{
    pcp_response *response = &server->client->response;
    log_received(server, response);
    if (response->result_code == PCP_RC_UNSUPP_VERSION) {
        set_timer_now(server);
        server->offered_version = (uint8_t)response->version;
        return SERVER_VERSION_NEGOTIATION;
    }
    if (response->result_code == PCP_RC_ADDRESS_MISMATCH) {
        pcp_log(PCP_LOG_WARNING,
                "There is PCP-unaware NAT present between client and PCP server %s. "
                "Sending of PCP messages was disabled.",
                server->printable_address);
        set_timer_now(server);
        return SERVER_NOT_RESPONDING;
    }
    pcp_flow *matched = pcp_match_response(server, response);
    if (pcp_epoch_check(server, response, answered_flow(matched, response)))
        return SERVER_RESTARTED;
    set_timer_now(server);
    return next_state;
}

int pcp_server_receive_while_pinging(pcp_server *server)
{
    return receive(server, SERVER_READY);
}

int pcp_server_receive_while_running(pcp_server *server)
{
    return receive(server, SERVER_RESCHEDULE);
}

int pcp_server_negotiate_version(pcp_server *server)
{
    // The version only goes down: the offer of the version in use, or of a
    // higher one that the server refused before, means the next lower one.
    if (server->offered_version >= server->version)
        server->offered_version = (uint8_t)(server->version - 1);
    if (server->version == 0) {
        pcp_log(PCP_LOG_WARNING,
                "Version negotiation failed for PCP server %s. "
                "Disabling sending PCP messages to this server.",
                server->printable_address);
        return SERVER_NOT_RESPONDING;
    }
    pcp_log(PCP_LOG_INFO, "Version %d not supported by server %s. Trying version %d.",
            server->version, server->printable_address, server->offered_version);
    server->version = server->offered_version;

    if (server->version == 0) {
        // NAT-PMP is pinged with an external-address request of its own.
        if (server->ping_flow) {
            server->ping_flow->state = FLOW_WAIT_SERVER;
            server->ping_flow->timer = timeval{};
        }
        server->ping_flow = new_announce_flow(server);
    }
    if (!server->ping_flow) {
        server->ping_flow = first_ping_candidate(server);
        if (!server->ping_flow) {
            server->timer = timeval{};
            return SERVER_PING;
        }
    }
    // The send in the new version counts toward the flow's retry limit.
    pcp_flow *flow = server->ping_flow;
    flow->retransmit_ms = 0;
    if (pcp_flow_dispatch(flow, FLOW_EV_SEND, nullptr) == FLOW_FAILED)
        return SERVER_NOT_RESPONDING;
    server->timer = flow->timer;
    return SERVER_WAIT_PING;
}

int pcp_server_ready(pcp_server *server)
{
    tell_flows(server, FLOW_EV_SERVER_READY);
    set_timer_now(server);
    return SERVER_RESCHEDULE;
}

// The server's timer becomes the earliest timer of the client's flows; due
// flow timers, also those of other servers, fire on the way.
int pcp_server_reschedule(pcp_server *server)
{
    server->timer = timeval{};
    struct timeval earliest = {};
    pcp_for_each_flow(server->client, pcp_flow_check_timer, &earliest);
    if (!pcp_timer_is_zero(&earliest))
        server->timer = pcp_timer_sum(pcp_timer_now(), earliest);
    return SERVER_RUNNING;
}

// Every flow of the server is sent again but the one whose answer showed the
// restart: a granted one is confirmed by that answer, any other keeps the
// state the (error) answer gave it. A server found restarted again within
// the first retransmission time of its last restart has its flows sent no
// sooner than that time after the last restart: one whose every answer shows
// a restart would otherwise have each answer re-send its other flows at once.
int pcp_server_restarted(pcp_server *server)
{
    const struct timeval now = pcp_timer_now();
    if (!pcp_timer_is_zero(&server->restart_time)) {
        struct timeval hold = pcp_timer_add_ms(server->restart_time, PCP_RETRANSMIT_FIRST_MS);
        if (pcp_timer_compare(now, hold) < 0)
            server->resend_hold = hold;
    }
    server->restart_time = now;
    const pcp_flow *answered = server->restart_flow;
    tell_flows(server, FLOW_EV_SERVER_RESTARTED,
               answered && answered->state != FLOW_ESTABLISHED ? answered : nullptr);
    server->resend_hold = timeval{};
    server->restart_flow = nullptr;
    set_timer_now(server);
    return SERVER_RESCHEDULE;
}

int pcp_server_retry(pcp_server *server)
{
    pcp_log(PCP_LOG_INFO, "Trying to ping PCP server %s again. ", server->printable_address);
    server->version = 2;
    set_timer_now(server);
    return SERVER_PING;
}

int pcp_server_not_responding(pcp_server *server)
{
    pcp_log(PCP_LOG_WARNING,
            "PCP server %s failed to respond. "
            "Disabling sending of PCP messages to this server for %d minutes.",
            server->printable_address, PCP_SERVER_DISABLE_SECONDS / 60);
    tell_flows(server, FLOW_EV_GIVE_UP);
    server->timer = pcp_timer_add_ms(pcp_timer_now(), (int64_t)PCP_SERVER_DISABLE_SECONDS * 1000);
    return SERVER_DISABLED;
}

int pcp_server_disabled(pcp_server *server)
{
    struct timeval now = pcp_timer_now();
    if (pcp_timer_is_due(&server->timer, now)) {
        server->timer = now;
        return SERVER_RETRY;
    }
    // An answer during the disable period takes the server back at once.
    pcp_response *response = &server->client->response;
    log_received(server, response);
    if (response->result_code == PCP_RC_UNSUPP_VERSION ||
        response->result_code == PCP_RC_ADDRESS_MISMATCH)
        return SERVER_DISABLED;
    pcp_flow *matched = pcp_match_response(server, response);
    server->epoch = response->epoch;
    server->epoch_time = response->receive_time;
    server->timer = now;
    server->restart_flow = answered_flow(matched, response);
    return SERVER_RESTARTED;
}

int pcp_server_idle(pcp_server *server)
{
    server->timer = timeval{};
    return SERVER_IDLE;
}

int pcp_server_fallback(pcp_server *server)
{
    set_timer_now(server);
    return SERVER_NOT_RESPONDING;
}

}  // namespace

int pcp_server_step(pcp_server *server, const pcp_server_event *event)
{
    if (!server || server->state == SERVER_FREE)
        return 0;
    if (event->event != SERVER_EV_TIMER)
        run_handler(server, event->event);
    for (;;) {
        struct timeval now = pcp_timer_now();
        if (pcp_timer_is_zero(&server->timer))
            return 0;
        if (!pcp_timer_is_due(&server->timer, now)) {
            if (event->target)
                pcp_timer_fold(event->target, pcp_timer_remaining(server->timer, now));
            return 0;
        }
        run_handler(server, SERVER_EV_TIMER);
    }
}

int pcp_server_signal(pcp_server *server, int event)
{
    if (!server)
        return PCP_ERR_BAD_ARGUMENT;
    run_handler(server, event);
    return 0;
}

pcp_flow *pcp_match_response(pcp_server *server, pcp_response *response)
{
    pcp_flow *flow = nullptr;
    if (response->version == 0 && response->key.opcode == PCP_OPCODE_ANNOUNCE) {
        // NAT-PMP external-address answer: remembered for the mapping answers,
        // which carry no address. An error answer names no address and leaves
        // the one held alone.
        if (response->result_code == PCP_RC_SUCCESS)
            std::memcpy(&server->natpmp_external_ipv4, response->external_address.s6_addr + 12, 4);
        if (server->version == 0 && server->ping_flow &&
            server->ping_flow->key.opcode == PCP_OPCODE_ANNOUNCE)
            flow = server->ping_flow;
    } else {
        if (response->version == 0)
            pcp_addr_set_ipv4_mapped(&response->external_address,
                                     (const uint8_t *)&server->natpmp_external_ipv4);
        flow = pcp_flow_table_find(&response->key, server);
    }
    if (!flow) {
        pcp_log(PCP_LOG_INFO, "%s", "Couldn't find matching flow to received PCP message.");
        return nullptr;
    }
    pcp_log(PCP_LOG_INFO, "Found matching flow %d to received PCP message.", flow->bucket);
    pcp_flow_dispatch(flow, FLOW_EV_RESPONSE + (int)response->result_code, response);
    // A flow that the change handler freed is no restart flow.
    return flow->released ? nullptr : flow;
}

bool pcp_epoch_check(pcp_server *server, const pcp_response *response, pcp_flow *matched)
{
    if (server->epoch == PCP_NO_EPOCH) {
        server->epoch = response->epoch;
        server->epoch_time = response->receive_time;
        return false;
    }
    // Client and server clocks must advance alike, within 2 seconds plus a
    // sixteenth; an epoch that went backwards wraps to a huge difference.
    uint32_t client_delta = (uint32_t)response->receive_time - (uint32_t)server->epoch_time;
    uint32_t server_delta = response->epoch - server->epoch;
    bool lost = client_delta + 2 < server_delta - server_delta / 16 ||
                server_delta + 2 < client_delta - client_delta / 16;
    server->epoch = response->epoch;
    server->epoch_time = response->receive_time;
    if (lost) {
        set_timer_now(server);
        server->restart_flow = matched;
    }
    return lost;
}
