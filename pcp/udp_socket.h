// The default socket operations of a client (a non-blocking UDP socket on port
// 5350 or the next free one, receiving with the datagram's destination address
// and sending with a chosen source address) and the choice of a local source
// address through a connected UDP socket.
#ifndef QUILLMOOR_PCP_UDP_SOCKET_H
#define QUILLMOOR_PCP_UDP_SOCKET_H

#include "records.h"

// Local port the client socket tries first.
constexpr uint16_t PCP_CLIENT_PORT = 5350;

int pcp_udp_open(int domain, int type, int protocol);
ssize_t pcp_udp_receive(int socket, void *buffer, size_t length, int flags,
                        struct sockaddr *sender, socklen_t *sender_length,
                        struct sockaddr_in6 *destination);
ssize_t pcp_udp_send(int socket, const void *buffer, size_t length, int flags,
                     const struct sockaddr_in6 *source, const struct sockaddr *destination,
                     socklen_t destination_length);
int pcp_udp_close(int socket);

// {pcp_udp_open, pcp_udp_receive, pcp_udp_send, pcp_udp_close}
extern const pcp_socket_ops pcp_default_socket_ops;

// The local address through which the destination is reached (IPv4-mapped
// for IPv4); nothing is sent. Null, or a text saying what failed.
const char *pcp_pick_source_v4(const struct sockaddr_in *destination, struct in6_addr *source);
const char *pcp_pick_source_v6(const struct sockaddr_in6 *destination, struct in6_addr *source,
                               uint32_t *scope_id);

#endif
