// Pieces of the public flow calls that destroying a client shares.
#ifndef QUILLMOOR_PCP_FLOW_API_H
#define QUILLMOOR_PCP_FLOW_API_H

#include "records.h"

// Closes one flow: a flow that never reached its server fails at once, any
// other is re-armed as a deletion request (lifetime 0).
void pcp_flow_close_one(pcp_flow *flow);

#endif
