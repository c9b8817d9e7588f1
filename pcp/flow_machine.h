// The flow state machine: what a flow does on the events that its server, its
// timer and the answers matched to it raise, and how its request is sent.
#ifndef QUILLMOOR_PCP_FLOW_MACHINE_H
#define QUILLMOOR_PCP_FLOW_MACHINE_H

#include "records.h"

// Events of a flow. A matched answer with result code r is
// FLOW_EV_RESPONSE + r.
enum pcp_flow_event {
    FLOW_EV_TIMER = 0,
    FLOW_EV_SERVER_READY = 1,
    FLOW_EV_SEND = 2,
    FLOW_EV_SENT = 3,
    FLOW_EV_GIVE_UP = 4,
    FLOW_EV_STOP = 5,        // ends a run; never dispatched
    FLOW_EV_SERVER_RESTARTED = 6,
    FLOW_EV_CONFIRMED = 7,
    FLOW_EV_RESPONSE = 8
};

// Result codes of PCP answers (RFC 6887); NAT-PMP codes enter the same way.
enum pcp_result_code {
    PCP_RC_SUCCESS = 0,
    PCP_RC_UNSUPP_VERSION = 1,
    PCP_RC_NOT_AUTHORIZED = 2,
    PCP_RC_MALFORMED_REQUEST = 3,
    PCP_RC_UNSUPP_OPCODE = 4,
    PCP_RC_UNSUPP_OPTION = 5,
    PCP_RC_MALFORMED_OPTION = 6,
    PCP_RC_NETWORK_FAILURE = 7,
    PCP_RC_NO_RESOURCES = 8,
    PCP_RC_UNSUPP_PROTOCOL = 9,
    PCP_RC_USER_EX_QUOTA = 10,
    PCP_RC_CANNOT_PROVIDE_EXTERNAL = 11,
    PCP_RC_ADDRESS_MISMATCH = 12,
    PCP_RC_EXCESSIVE_REMOTE_PEERS = 13
};

// First retransmission time-out of a request, and its bounds.
constexpr uint32_t PCP_RETRANSMIT_FIRST_MS = 3000;
constexpr uint32_t PCP_RETRANSMIT_MAX_MS = 1024000;
// Retransmissions over a flow's life before it gives up.
constexpr uint32_t PCP_RETRANSMIT_LIMIT = 2;

// Runs the flow's machine on the event until a handler stops it; the response
// is the client's current answer for answer events, else null. Tells the
// flow-change handler when the result of the flow's list or the external
// address or port changed. Gives the flow's state.
int pcp_flow_dispatch(pcp_flow *flow, int event, pcp_response *response);

// Sends the flow's request (built when the flow holds none) to the server.
// PCP_OK, or PCP_ERR_SEND when nothing could be built or a send failed.
int pcp_flow_transmit(pcp_flow *flow, pcp_server *server);

// Fires the flow's timer when it is due and folds the time still remaining
// into the target (a struct timeval). Gives 0; a flow-table visitor.
int pcp_flow_check_timer(pcp_flow *flow, void *target);

// Calls the client's flow-change handler, when there is one.
void pcp_flow_notify_change(pcp_flow *flow, pcp_result_state state);

#endif
