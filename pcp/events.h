// Event processing: the poll step that takes in one answer and runs every
// server's timers, and the re-arming that makes a flow send again. The wait
// (pcp_flow_wait) is public.
#ifndef QUILLMOOR_PCP_EVENTS_H
#define QUILLMOOR_PCP_EVENTS_H

#include "records.h"

// Receives at most one datagram without blocking, hands a valid answer of a
// known server to that server, then runs the timers of every server. The
// target (may be null) takes the time until the earliest server timer.
// Gives the target in milliseconds, or PCP_ERR_BAD_ARGUMENT for a null client.
int pcp_poll_step(pcp_client *client, struct timeval *target);

// Makes the flow build and send its request afresh at its server's next
// timer run; a null flow is ignored.
void pcp_flow_rearm(pcp_flow *flow);

// True for the states in which a flow counts as finished.
bool pcp_flow_is_finished(const pcp_flow *flow);

// What the flows of a list (through next_in_list) have reached.
struct pcp_flow_list_summary {
    size_t finished = 0;      // flows in a finished state
    bool established = false; // some flow is FLOW_ESTABLISHED
    bool failed = false;      // some flow is FLOW_FAILED
    bool unfinished = false;  // some flow is not finished
};
pcp_flow_list_summary pcp_flow_list_summarize(const pcp_flow *list);
// The result state a summary stands for.
pcp_result_state pcp_flow_list_summary_state(const pcp_flow_list_summary &summary);

#endif
