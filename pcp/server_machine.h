// The server state machine: pings a server with the first flow that needs it,
// negotiates the protocol version (PCP 2, PCP 1, NAT-PMP), hands answers to
// their flows, detects server restarts from the epoch and disables a silent
// server for an hour.
#ifndef QUILLMOOR_PCP_SERVER_MACHINE_H
#define QUILLMOOR_PCP_SERVER_MACHINE_H

#include "records.h"

enum pcp_server_event_kind {
    SERVER_EV_ANY = 0,       // matches every event in the handler table
    SERVER_EV_TIMER = 1,     // the timer run
    SERVER_EV_MESSAGE = 2,   // the client's response holds an answer of this server
    SERVER_EV_TERMINATE = 3  // the client is destroyed
};

// How long a server that failed to respond is left alone.
constexpr int PCP_SERVER_DISABLE_SECONDS = 3600;
// More ping time-outs than this give up on the server.
constexpr uint32_t PCP_SERVER_PING_LIMIT = 4;

// What pcp_server_step is told.
struct pcp_server_event {
    struct timeval *target;  // folds the time until the server's timer; may be null
    int event;               // SERVER_EV_MESSAGE or SERVER_EV_TIMER
};

// Runs the handler of a message event (if that is the event), then every due
// timer of the server; folds the time until its next timer into the target.
// Gives 0.
int pcp_server_step(pcp_server *server, const pcp_server_event *event);

// Runs the handler for one event without a timer run. PCP_ERR_BAD_ARGUMENT for
// a null server, else 0.
int pcp_server_signal(pcp_server *server, int event);

// Finds the flow the client's current response belongs to and dispatches the
// answer to it. Gives the flow, or null.
pcp_flow *pcp_match_response(pcp_server *server, pcp_response *response);

// RFC 6887 epoch check of the response against the stored epoch, which the
// response's epoch and receive time replace. When the server lost its state,
// the matched flow (or null) becomes its restart flow, its timer is set to now
// and the check gives true.
bool pcp_epoch_check(pcp_server *server, const pcp_response *response, pcp_flow *matched);

#endif
