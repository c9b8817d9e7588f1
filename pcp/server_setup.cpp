/*
 * Turns an address given by the caller or found in the routing table into a server slot that can
 * be pinged. Both paths look the address up first and take a new slot only when no slot in use has
 * it; registration sets a known server up again, while discovery leaves it untouched. Both rely on
 * pcp_server_setup, which needs the slot's address, family and port already filled in.
 */
#include "server_setup.h"

#include "address.h"
#include "log.h"
#include "route_gateways.h"
#include "tables.h"
#include "udp_socket.h"

#include <arpa/inet.h>
#include <cstdlib>

int pcp_server_register(pcp_client *client, const struct sockaddr *address, uint8_t version)
{
    struct in6_addr server_address = {};
    uint16_t port = 0;
    uint32_t scope_id = 0;
    if (address->sa_family == AF_INET)
        pcp_addr_from_sockaddr(&server_address, &port, &scope_id, address);
    else {
        const struct sockaddr_in6 *ipv6 = (const struct sockaddr_in6 *)address;
        server_address = ipv6->sin6_addr;
        port = ipv6->sin6_port;
        scope_id = ipv6->sin6_scope_id;
    }
    if (port == 0)
        port = htons(PCP_SERVER_PORT);

    // A known server keeps its slot, and with it its index, nonce and stored epoch; the port,
    // version and state, and what the set-up derives, are replaced.
    pcp_server *server = pcp_server_find(client, &server_address, scope_id);
    if (server) {
        server->port = port;
    } else {
        // Taking a slot may move the whole array, so the pointer is fetched through the index
        // afterwards.
        int index = pcp_server_slot_new(client, &server_address, port, scope_id);
        server = index < 0 ? nullptr : pcp_server_at(client, index);
        if (!server) {
            pcp_log(PCP_LOG_ERROR, "%s", "Can't add PCP server.\n");
            return PCP_ERR_ADD_SERVER;
        }
    }
    // Must come after the slot is taken, since pcp_server_slot_new fills in version 2.
    server->version = version;
    server->state = SERVER_IDLE;
    if (pcp_server_setup(server) != PCP_OK) {
        server->state = SERVER_FREE;
        pcp_log(PCP_LOG_INFO, "Failed to add PCP server %s", server->printable_address);
        return PCP_ERR_ADD_SERVER;
    }
    pcp_log(PCP_LOG_INFO, "Added PCP server %s", server->printable_address);
    return server->index;
}

int pcp_server_setup(pcp_server *server)
{
    if (!server)
        return PCP_ERR_BAD_ARGUMENT;
    std::memset(&server->socket_address, 0, sizeof server->socket_address);
    server->socket_address.ss_family = AF_INET;
    // The client socket is an IPv4 socket.
    if (server->family != AF_INET) {
        pcp_log(PCP_LOG_WARNING, "%s", "IPv6 is disabled and IPv6 address of PCP server occurred");
        return PCP_ERR_FAMILY;
    }
    struct sockaddr_in *socket_address = (struct sockaddr_in *)&server->socket_address;
    std::memcpy(&socket_address->sin_addr, server->address.s6_addr + 12, 4);
    socket_address->sin_port = server->port;
    inet_ntop(AF_INET, &socket_address->sin_addr, server->printable_address,
              sizeof server->printable_address);

    struct in6_addr source = {};
    const char *error = pcp_pick_source_v4(socket_address, &source);
    if (error) {
        pcp_log(PCP_LOG_WARNING, "Error (%s) occurred while registering a new PCP server %s", error,
                server->printable_address);
        return PCP_ERR_ADD_SERVER;
    }
    server->source_address = source;
    // Reached only when a source address was found. A zero timer counts as unset, so
    // pcp_timer_is_due is false for it.
    server->state = SERVER_PING;
    server->timer = timeval{};
    return PCP_OK;
}

void pcp_discover_gateway_servers(pcp_client *client)
{
    struct sockaddr_in6 *gateways = nullptr;
    int count = pcp_list_route_gateways(&gateways);
    for (int i = 0; i < count; ++i) {
        const struct sockaddr_in6 *gateway = &gateways[i];
        // Two routes through one gateway give one server, as the second finds the slot the first
        // took. An idle slot is found as well, so a later discovery does not set it up again.
        if (pcp_addr_is_unspecified(&gateway->sin6_addr) ||
            pcp_server_find(client, &gateway->sin6_addr, gateway->sin6_scope_id))
            continue;
        int index = pcp_server_slot_new(client, &gateway->sin6_addr, htons(PCP_SERVER_PORT),
                                        gateway->sin6_scope_id);
        pcp_server *server = index < 0 ? nullptr : pcp_server_at(client, index);
        if (!server)
            continue;
        // A gateway whose set-up fails stays behind as an idle slot.
        if (pcp_server_setup(server) != PCP_OK)
            pcp_log(PCP_LOG_ERROR, "Failed to initialize gateway %s as a PCP server.",
                    server->printable_address);
        else
            pcp_log(PCP_LOG_INFO, "Found gateway %s. Added as possible PCP server.",
                    server->printable_address);
    }
    // The list is owned here; the slots hold copies of the addresses, not pointers into it.
    free(gateways);
}
