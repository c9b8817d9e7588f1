// The gateways of the kernel's main routing table, read with one
// routing-netlink dump.
#ifndef QUILLMOOR_PCP_ROUTE_GATEWAYS_H
#define QUILLMOOR_PCP_ROUTE_GATEWAYS_H

#include "records.h"

// Most bytes of route dump read before the dump is taken as broken; far above
// any real routing table.
constexpr size_t PCP_ROUTE_DUMP_LIMIT = (size_t)1 << 30;

// Stores a heap array (freed by the caller) with one entry per route of the
// main table that names a gateway, IPv4 and IPv6 alike: family AF_INET6, the
// gateway in the library's address form, scope id the route's output
// interface. Gives the number of entries, or PCP_ERR_BAD_ARGUMENT (null
// pointer), PCP_ERR_ADD_SERVER (no netlink socket), PCP_ERR_SEND (request not
// sent), PCP_ERR_RECEIVE (receive error or bad reply), PCP_ERR_NO_MEMORY; on
// failure the array pointer is null.
int pcp_list_route_gateways(struct sockaddr_in6 **gateways);

#endif
