// Conversions between system socket addresses and the library's address form
// (16-byte IPv6 address, IPv4 as ::ffff:a.b.c.d, port in network order).
#ifndef QUILLMOOR_PCP_ADDRESS_H
#define QUILLMOOR_PCP_ADDRESS_H

#include "records.h"

// Reads an AF_INET or AF_INET6 socket address; any other family writes
// nothing. Each output is written only when its pointer is given.
void pcp_addr_from_sockaddr(struct in6_addr *address, uint16_t *port, uint32_t *scope_id,
                            const struct sockaddr *socket_address);

// Writes a sockaddr_in6 when forced or when the address is not IPv4-mapped,
// else a sockaddr_in. Only family, port, address (and scope) are written: the
// caller provides zero-filled storage large enough for a sockaddr_in6.
void pcp_sockaddr_from_addr(struct sockaddr *socket_address, const struct in6_addr *address,
                            uint16_t port, int force_ipv6, uint32_t scope_id);

// Length of an AF_INET or AF_INET6 socket address.
socklen_t pcp_sockaddr_length(const struct sockaddr *socket_address);

#endif
