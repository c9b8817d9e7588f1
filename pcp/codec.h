// Wire codec: the requests of a flow (PCP versions 2 and 1, NAT-PMP), the
// check every received datagram must pass, and the parse of an answer into
// the client's receive area.
#ifndef QUILLMOOR_PCP_CODEC_H
#define QUILLMOOR_PCP_CODEC_H

#include "records.h"

// Builds the flow's request for its server's current version into the flow's
// message buffer and gives that buffer (message_length set; 0 when the version
// cannot carry the flow), or null when nothing could be built.
uint8_t *pcp_build_request(pcp_flow *flow);
// Appends the flow's options at the position and sets message_length to the
// end of the last one. Gives PCP_OK.
int pcp_append_options(pcp_flow *flow, uint8_t *position);

// 1 when the received datagram may be parsed, 0 when it is to be dropped.
int pcp_check_response(const pcp_response *response);
// PCP_OK, PCP_ERR_RECEIVE for a malformed answer, PCP_ERR_VERSION for a
// version other than 0, 1 and 2.
int pcp_parse_response(pcp_response *response);

#endif
