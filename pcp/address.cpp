/*
 * Converts between sockaddr structures and the single 16-byte address form, so that code using
 * that form can treat IPv4 and IPv6 alike. Ports are copied as they stand, with no byte swapping
 * in either direction.
 */
#include "address.h"

void pcp_addr_from_sockaddr(struct in6_addr *address, uint16_t *port, uint32_t *scope_id,
                            const struct sockaddr *socket_address)
{
    if (socket_address->sa_family == AF_INET) {
        const struct sockaddr_in *ipv4 = (const struct sockaddr_in *)socket_address;
        if (address)
            pcp_addr_set_ipv4_mapped(address, (const uint8_t *)&ipv4->sin_addr);
        if (port)
            *port = ipv4->sin_port;
        // IPv4 has no scope; writing 0 keeps an old value in the caller's variable from being
        // taken for one.
        if (scope_id)
            *scope_id = 0;
    } else if (socket_address->sa_family == AF_INET6) {
        const struct sockaddr_in6 *ipv6 = (const struct sockaddr_in6 *)socket_address;
        if (address)
            *address = ipv6->sin6_addr;
        if (port)
            *port = ipv6->sin6_port;
        if (scope_id)
            *scope_id = ipv6->sin6_scope_id;
    }
}

void pcp_sockaddr_from_addr(struct sockaddr *socket_address, const struct in6_addr *address,
                            uint16_t port, int force_ipv6, uint32_t scope_id)
{
    // Forcing keeps an IPv4-mapped address in its IPv6 form, which an AF_INET6 socket needs.
    if (force_ipv6 || !pcp_addr_is_ipv4_mapped(address)) {
        struct sockaddr_in6 *ipv6 = (struct sockaddr_in6 *)socket_address;
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = port;
        ipv6->sin6_addr = *address;
        ipv6->sin6_scope_id = scope_id;
    } else {
        struct sockaddr_in *ipv4 = (struct sockaddr_in *)socket_address;
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = port;
        std::memcpy(&ipv4->sin_addr, address->s6_addr + 12, 4);
    }
}

socklen_t pcp_sockaddr_length(const struct sockaddr *socket_address)
{
    return socket_address->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                 : sizeof(struct sockaddr_in);
}
