/*
 * Drives each mapping request through its life by table lookup: the current state and an event
 * pick a row in transitions, the old and new state pick an entry handler, and the handler's return
 * value becomes the next event until FLOW_EV_STOP or a lookup that finds nothing. Progress lives
 * in the flow itself (timer, retransmit_ms, retry_count, lifetime_end, result_code), so the
 * handlers keep nothing between runs. pcp_flow_check_timer turns an expired timer into an event
 * and reports the time left. The flow-change handler is called after a run has ended, not from
 * within it.
 */
#include "flow_machine.h"

#include "address.h"
#include "codec.h"
#include "log.h"
#include "tables.h"
#include "timer.h"

#include <cstdlib>
#include <limits>

namespace {

// Wildcard for the from column of both tables. The first match wins, so specific rows must stand
// above wildcard ones: an established flow that gives up finds its own row to FLOW_SEND before the
// general row to FLOW_FAILED.
constexpr int ANY_STATE = -1;

// {from state, event, to state}, searched in this order.
const int transitions[][3] = {
    {ANY_STATE, FLOW_EV_SEND, FLOW_SEND},
    {FLOW_WAIT_SERVER, FLOW_EV_SERVER_READY, FLOW_SEND},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, FLOW_ESTABLISHED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_VERSION, FLOW_WAIT_SERVER},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_NETWORK_FAILURE, FLOW_WAIT_RETRY},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_NO_RESOURCES, FLOW_WAIT_RETRY},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_EXCESSIVE_REMOTE_PEERS, FLOW_WAIT_RETRY},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_USER_EX_QUOTA, FLOW_WAIT_RETRY},
    {FLOW_WAIT_RESPONSE, FLOW_EV_TIMER, FLOW_SEND},
    {FLOW_WAIT_RESPONSE, FLOW_EV_SERVER_READY, FLOW_SEND},
    {FLOW_SEND, FLOW_EV_SERVER_READY, FLOW_SEND},
    {FLOW_SEND, FLOW_EV_SENT, FLOW_WAIT_RESPONSE},
    {FLOW_SEND, FLOW_EV_TIMER, FLOW_SEND},
    {FLOW_WAIT_RETRY, FLOW_EV_TIMER, FLOW_SEND},
    {FLOW_ESTABLISHED, FLOW_EV_TIMER, FLOW_RENEW},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_SUCCESS, FLOW_ESTABLISHED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_VERSION, FLOW_WAIT_SERVER},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_NETWORK_FAILURE, FLOW_RENEW},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_NO_RESOURCES, FLOW_RENEW},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_EXCESSIVE_REMOTE_PEERS, FLOW_RENEW},
    {FLOW_ESTABLISHED, FLOW_EV_GIVE_UP, FLOW_SEND},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_USER_EX_QUOTA, FLOW_RENEW},
    {FLOW_RENEW, FLOW_EV_SENT, FLOW_ESTABLISHED},
    {FLOW_RENEW, FLOW_EV_TIMER, FLOW_RENEW},
    {FLOW_RENEW, FLOW_EV_GIVE_UP, FLOW_SEND},
    {FLOW_SEND, FLOW_EV_CONFIRMED, FLOW_ESTABLISHED},
    {ANY_STATE, FLOW_EV_SERVER_RESTARTED, FLOW_SEND},
    {ANY_STATE, FLOW_EV_GIVE_UP, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_NOT_AUTHORIZED, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_MALFORMED_REQUEST, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_OPCODE, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_OPTION, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_PROTOCOL, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_CANNOT_PROVIDE_EXTERNAL, FLOW_FAILED},
    {FLOW_WAIT_RESPONSE, FLOW_EV_RESPONSE + PCP_RC_ADDRESS_MISMATCH, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_NOT_AUTHORIZED, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_MALFORMED_REQUEST, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_OPCODE, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_OPTION, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_UNSUPP_PROTOCOL, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_CANNOT_PROVIDE_EXTERNAL, FLOW_FAILED},
    {FLOW_ESTABLISHED, FLOW_EV_RESPONSE + PCP_RC_ADDRESS_MISMATCH, FLOW_FAILED},
};
static_assert(sizeof transitions / sizeof transitions[0] == 42, "42 transition rows");

// Entry handlers: take the flow and the response (or null), give the next event.
typedef int (*entry_handler)(pcp_flow *flow, pcp_response *response);

int pcp_flow_enter_wait_response(pcp_flow *flow, pcp_response *response);
int pcp_flow_retransmit(pcp_flow *flow, pcp_response *response);
int pcp_flow_send(pcp_flow *flow, pcp_response *response);
int pcp_flow_enter_wait_retry(pcp_flow *flow, pcp_response *response);
int pcp_flow_enter_established(pcp_flow *flow, pcp_response *response);
int pcp_flow_renew(pcp_flow *flow, pcp_response *response);
int pcp_flow_halt(pcp_flow *flow, pcp_response *response);

// One way into a state: from may be ANY_STATE, while to is compared exactly.
struct entry_row {
    int from;
    int to;
    entry_handler handler;
};

// Searched in this order once a transition is chosen: every way from
// FLOW_WAIT_RESPONSE or FLOW_WAIT_RETRY into FLOW_SEND retransmits (a request
// answered with an error counts its re-sends as retransmissions), every
// other way sends.
const entry_row entries[] = {
    {ANY_STATE, FLOW_WAIT_RESPONSE, pcp_flow_enter_wait_response},
    {FLOW_WAIT_RESPONSE, FLOW_SEND, pcp_flow_retransmit},
    {FLOW_WAIT_RETRY, FLOW_SEND, pcp_flow_retransmit},
    {ANY_STATE, FLOW_SEND, pcp_flow_send},
    {ANY_STATE, FLOW_WAIT_RETRY, pcp_flow_enter_wait_retry},
    {FLOW_WAIT_RESPONSE, FLOW_ESTABLISHED, pcp_flow_enter_established},
    {ANY_STATE, FLOW_RENEW, pcp_flow_renew},
    {FLOW_ESTABLISHED, FLOW_ESTABLISHED, pcp_flow_enter_established},
    {ANY_STATE, FLOW_WAIT_SERVER, pcp_flow_halt},
    {ANY_STATE, FLOW_FAILED, pcp_flow_halt},
};
static_assert(sizeof entries / sizeof entries[0] == 10, "10 entry-handler rows");

// Null means that the event is ignored in this state. FLOW_EV_TIMER has no row for
// FLOW_WAIT_SERVER, for example, so a flow waiting there stays put.
const int *find_transition(int state, int event)
{
    for (const int *row : transitions)
        if ((row[0] == ANY_STATE || row[0] == state) && row[1] == event)
            return row;
    return nullptr;
}

// Null means that the new state needs no action and the run ends there. FLOW_RENEW to
// FLOW_ESTABLISHED is such a pair, which is how the timer set by pcp_flow_renew survives.
const entry_row *find_entry(int from, int to)
{
    for (const entry_row &row : entries)
        if ((row.from == ANY_STATE || row.from == from) && row.to == to)
            return &row;
    return nullptr;
}

// floor(seconds / 2), also for a negative number of seconds.
time_t half_of(time_t seconds)
{
    // Division truncates towards zero, so negative values need the second form: -3 gives -(4 / 2)
    // = -2, where -3 / 2 would give -1.
    return seconds >= 0 ? seconds / 2 : -((1 - seconds) / 2);
}

// A restart that holds its re-sends (pcp_server_restarted) leaves the flow in
// FLOW_SEND with its timer at the end of the hold, when the timer check sends it.
bool held_by_restart(pcp_flow *flow, const pcp_server *server)
{
    if (pcp_timer_is_zero(&server->resend_hold))
        return false;
    // Nothing is transmitted and no retry is counted; FLOW_EV_TIMER in FLOW_SEND leads back to
    // pcp_flow_send.
    flow->timer = server->resend_hold;
    return true;
}

int pcp_flow_send(pcp_flow *flow, pcp_response *)
{
    pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    if (!server)
        return FLOW_EV_GIVE_UP;
    // The restart flow is not sent again. FLOW_EV_CONFIRMED takes it from FLOW_SEND to
    // FLOW_ESTABLISHED, a pair without an entry handler, so its timer and lifetime stay as they
    // were. Testing this before the hold keeps the hold from delaying it.
    if (server->restart_flow == flow)
        return FLOW_EV_CONFIRMED;
    if (held_by_restart(flow, server))
        return FLOW_EV_STOP;
    // Giving up in FLOW_SEND ends in FLOW_FAILED, so a send error here is final for the flow.
    if (pcp_flow_transmit(flow, server) != PCP_OK)
        return FLOW_EV_GIVE_UP;
    // The timer must be armed before FLOW_EV_SENT is returned, because
    // pcp_flow_enter_wait_response gives up on a timer that lies in the past.
    flow->retransmit_ms = PCP_RETRANSMIT_FIRST_MS;
    flow->timer = pcp_timer_add_ms(pcp_timer_now(), PCP_RETRANSMIT_FIRST_MS);
    return FLOW_EV_SENT;
}

int pcp_flow_retransmit(pcp_flow *flow, pcp_response *)
{
    pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    if (!server)
        return FLOW_EV_GIVE_UP;
    if (held_by_restart(flow, server))
        return FLOW_EV_STOP;
    // Counted before sending: with a limit of 2, the first two calls transmit and the third gives
    // up. pcp_flow_send does not reset the count.
    flow->retry_count += 1;
    if (flow->retry_count > PCP_RETRANSMIT_LIMIT)
        return FLOW_EV_GIVE_UP;
    if (pcp_flow_transmit(flow, server) != PCP_OK)
        return FLOW_EV_GIVE_UP;
    uint64_t doubled = 2 * (uint64_t)flow->retransmit_ms;
    // Also covers a retransmit_ms that is still zero, which doubling alone would leave at zero.
    if (doubled < PCP_RETRANSMIT_FIRST_MS)
        doubled = PCP_RETRANSMIT_FIRST_MS;
    if (doubled > PCP_RETRANSMIT_MAX_MS)
        doubled = PCP_RETRANSMIT_MAX_MS;
    // Jitter between 7169/8192 and 9216/8192 from eleven random bits.
    uint64_t jitter = (uint64_t)(rand() & 2047);
    // From 3000 ms the doubled value is 6000, and the result lies between 5250 (jitter 2047) and
    // 6750 (jitter 0). The jitter is applied after the cap, so a wait can reach 1152000 ms. The
    // product needs 64 bits: 1024000 * 9216 is over nine billion.
    flow->retransmit_ms = (uint32_t)(doubled * (9216 - jitter) / 8192);
    flow->timer = pcp_timer_add_ms(pcp_timer_now(), flow->retransmit_ms);
    return FLOW_EV_SENT;
}

int pcp_flow_enter_wait_response(pcp_flow *flow, pcp_response *)
{
    if (pcp_timer_compare(flow->timer, pcp_timer_now()) < 0)
        return FLOW_EV_GIVE_UP;
    return FLOW_EV_STOP;
}

// When a request answered with a temporary error goes out again: after the
// answer's lifetime, but never sooner than the first retransmission time, so
// that a lifetime of 0 does not make a storm.
struct timeval retry_time(const pcp_response *response)
{
    // Widened before multiplying, so that long lifetimes do not overflow 32 bits. A lifetime of 30
    // waits 30000 ms; a lifetime of 2 is raised to 3000 ms.
    int64_t wait_ms = (int64_t)response->lifetime * 1000;
    if (wait_ms < PCP_RETRANSMIT_FIRST_MS)
        wait_ms = PCP_RETRANSMIT_FIRST_MS;
    return pcp_timer_add_ms(pcp_timer_now(), wait_ms);
}

// Needs a response: the rows that lead to FLOW_WAIT_RETRY are all answer events, and a new row
// from another event would dereference null here.
int pcp_flow_enter_wait_retry(pcp_flow *flow, pcp_response *response)
{
    flow->result_code = response->result_code;
    flow->timer = retry_time(response);
    return FLOW_EV_STOP;
}

// Handles the first grant and also the answers to renewals, which arrive in FLOW_ESTABLISHED
// because a sent renewal returns there at once. Like pcp_flow_enter_wait_retry, it needs a
// response.
int pcp_flow_enter_established(pcp_flow *flow, pcp_response *response)
{
    const time_t largest = std::numeric_limits<time_t>::max();
    // Compares against largest minus the lifetime, since adding first could overflow time_t; a
    // lifetime that reaches too far ends at the largest time.
    flow->lifetime_end = response->receive_time > largest - (time_t)response->lifetime
                             ? largest
                             : response->receive_time + (time_t)response->lifetime;
    if (flow->key.opcode == PCP_OPCODE_MAP || flow->key.opcode == PCP_OPCODE_PEER) {
        flow->external_address = response->external_address;
        flow->external_port = response->external_port;
    }
    flow->result_code = response->result_code;
    // A zero lifetime leaves nothing to renew, and a zero timer is one that pcp_flow_check_timer
    // skips.
    if (response->lifetime == 0) {
        flow->timer = timeval{};
    } else {
        // Renew when half of the remaining lifetime has passed.
        struct timeval now = pcp_timer_now();
        // With 3600 seconds left the renewal is due in 1800. The remainder is counted from now
        // rather than from the receive time, so an answer handled 10 seconds late gives 3590 / 2 =
        // 1795.
        flow->timer.tv_sec = now.tv_sec + half_of(flow->lifetime_end - now.tv_sec);
        flow->timer.tv_usec = now.tv_usec;
    }
    return FLOW_EV_STOP;
}

int pcp_flow_renew(pcp_flow *flow, pcp_response *response)
{
    // Entered with an answer: a temporary error to the renewal. The mapping
    // stands; the renewal goes out again after the retry wait, not at once.
    if (response) {
        // FLOW_EV_SENT only moves the flow back to FLOW_ESTABLISHED here; no datagram has gone
        // out. When this timer expires, the flow enters FLOW_RENEW again without a response and
        // transmits.
        flow->timer = retry_time(response);
        return FLOW_EV_SENT;
    }
    pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    // Giving up in FLOW_RENEW leads to FLOW_SEND, not to FLOW_FAILED, so the flow tries once more
    // with a fresh request and fails only if that cannot be sent either.
    if (!server || pcp_flow_transmit(flow, server) != PCP_OK)
        return FLOW_EV_GIVE_UP;
    flow->timer = pcp_timer_now();
    // Unanswered renewals come closer together as the lifetime runs out: with 1800 seconds left
    // the next one follows after 900, then 450, and so on.
    time_t half = half_of(flow->lifetime_end - flow->timer.tv_sec);
    // Less than two seconds left: the renewal is out, a fresh request follows.
    if (half <= 0)
        return FLOW_EV_GIVE_UP;
    flow->timer.tv_sec += half;
    return FLOW_EV_SENT;
}

// Serves both FLOW_WAIT_SERVER and FLOW_FAILED. Dropping the message makes the next transmission
// build a new one, and the cleared timer leaves the flow idle until some other event arrives.
// Without a response, as after a time-out, the previous result code is kept.
int pcp_flow_halt(pcp_flow *flow, pcp_response *response)
{
    if (response)
        flow->result_code = response->result_code;
    pcp_flow_drop_message(flow);
    flow->timer = timeval{};
    return FLOW_EV_STOP;
}

}  // namespace

int pcp_flow_dispatch(pcp_flow *flow, int event, pcp_response *response)
{
    // Freed by a flow-change handler earlier in this poll step.
    if (flow->released)
        return flow->state;
    // Taken before the run, because the handlers overwrite these fields and the comparison at the
    // end decides whether to notify.
    const struct in6_addr external_address = flow->external_address;
    const uint16_t external_port = flow->external_port;
    pcp_result_state before = PCP_RESULT_PROCESSING;
    pcp_flow_list_state(flow, &before);

    // A typical run: FLOW_EV_SEND enters FLOW_SEND, pcp_flow_send transmits and returns
    // FLOW_EV_SENT, that enters FLOW_WAIT_RESPONSE, and its handler returns FLOW_EV_STOP. The same
    // response is passed to each handler of the run.
    for (;;) {
        const int *transition = find_transition(flow->state, event);
        if (!transition)
            break;
        // Looked up before the state is overwritten, since the pair needs the old state. The state
        // is set before the handler runs, so the event it returns is matched against the new
        // state.
        const entry_row *entry = find_entry(flow->state, transition[2]);
        flow->state = transition[2];
        if (!entry)
            break;
        event = entry->handler(flow, response);
        if (event == FLOW_EV_STOP)
            break;
    }

    pcp_result_state after = PCP_RESULT_PROCESSING;
    pcp_flow_list_state(flow, &after);
    if (after != before || flow->external_port != external_port ||
        std::memcmp(&flow->external_address, &external_address, sizeof external_address) != 0)
        pcp_flow_notify_change(flow, after);
    return flow->state;
}

int pcp_flow_transmit(pcp_flow *flow, pcp_server *server)
{
    // A message left over from a failed send is used again; a successful send drops it, so the
    // next one is built from the flow's current fields.
    if ((!flow->message || flow->message_length == 0) && !pcp_build_request(flow))
        return PCP_ERR_SEND;

    // An empty request (the server's version cannot carry the flow) counts as
    // sent without a datagram.
    if (flow->message_length > 0) {
        pcp_client *client = flow->client;
        struct sockaddr_in6 source = {};
        // The flow's internal address is offered as the source because a PCP server answers
        // ADDRESS_MISMATCH when the client address in a request differs from the packet's source.
        pcp_sockaddr_from_addr((struct sockaddr *)&source, &flow->key.internal_address, 0, 1,
                               server->scope_id);
        const struct sockaddr *destination = (const struct sockaddr *)&server->socket_address;
        size_t sent = 0;
        while (sent < flow->message_length) {
            size_t rest = flow->message_length - sent;
            ssize_t result = client->socket_ops->send(client->socket, flow->message + sent, rest,
                                                      MSG_DONTWAIT, &source, destination,
                                                      pcp_sockaddr_length(destination));
            // Zero counts as a failure too; otherwise the loop would make no progress and never
            // end.
            if (result <= 0) {
                pcp_log(PCP_LOG_WARNING, "Error occurred while sending PCP packet to server %s",
                        server->printable_address);
                return PCP_ERR_SEND;
            }
            // Limited to rest, so a caller's own send operation that reports too many bytes cannot
            // push sent past message_length.
            sent += (size_t)result < rest ? (size_t)result : rest;
        }
    }
    pcp_log(PCP_LOG_INFO, "Sent PCP MSG (flow bucket:%d)", flow->bucket);
    pcp_flow_drop_message(flow);
    return PCP_OK;
}

int pcp_flow_check_timer(pcp_flow *flow, void *target)
{
    if (pcp_timer_is_zero(&flow->timer))
        return 0;
    struct timeval now = pcp_timer_now();
    if (pcp_timer_is_due(&flow->timer, now)) {
        if (flow->state == FLOW_WAIT_RESPONSE)
            pcp_log(PCP_LOG_WARNING, "Recv of PCP response for flow %d timed out.", flow->bucket);
        pcp_flow_dispatch(flow, FLOW_EV_TIMER, nullptr);
    }
    // Tested again because the dispatch may have cleared the timer or set a new one.
    if (pcp_timer_is_zero(&flow->timer))
        return 0;
    // A timer still due after its event is one that no transition serves (a
    // flow waiting for its server); its zero would read as "no timer" and
    // wipe the target, so it is left out.
    struct timeval remaining = pcp_timer_remaining(flow->timer, now);
    if (!pcp_timer_is_zero(&remaining))
        pcp_timer_fold((struct timeval *)target, remaining);
    // Zero lets pcp_for_each_flow go on to the next flow.
    return 0;
}

void pcp_flow_notify_change(pcp_flow *flow, pcp_result_state state)
{
    pcp_client *client = flow->client;
    if (!client->flow_change_handler)
        return;
    struct sockaddr_storage internal = {};
    pcp_sockaddr_from_addr((struct sockaddr *)&internal, &flow->key.internal_address,
                           flow->key.internal_port, 0, flow->key.scope_id);
    struct sockaddr_storage external = {};
    if (state == PCP_RESULT_SUCCEEDED)
        pcp_sockaddr_from_addr((struct sockaddr *)&external, &flow->external_address,
                               flow->external_port, 0, 0);
    else
        external.ss_family = AF_INET;
    client->flow_change_handler(flow, (const struct sockaddr *)&internal,
                                (const struct sockaddr *)&external, state,
                                client->flow_change_user);
}
