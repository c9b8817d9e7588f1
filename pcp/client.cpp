// The client calls of the public interface.
#include "events.h"
#include "flow_api.h"
#include "log.h"
#include "server_setup.h"
#include "tables.h"
#include "udp_socket.h"

#include <cstdlib>

pcp_client *pcp_client_create(int autodiscover, const pcp_socket_ops *socket_ops)
{
    pcp_client *client = (pcp_client *)calloc(1, sizeof(pcp_client));
    pcp_read_log_level_env();
    if (!client)
        return nullptr;
    // Only the pointer is kept, and it is used again to close the socket, so a caller's table must
    // outlive the client.
    client->socket_ops = socket_ops ? socket_ops : &pcp_default_socket_ops;
    client->socket = client->socket_ops->create(AF_INET, SOCK_DGRAM, 0);
    if (client->socket == -1) {
        pcp_log(PCP_LOG_WARNING, "%s", "Error occurred while creating a PCP socket.");
        free(client);
        return nullptr;
    }
    // Runs once the client has its socket and socket calls in place.
    if (autodiscover)
        pcp_discover_gateway_servers(client);
    return client;
}

namespace {

int close_visitor(pcp_flow *flow, void *)
{
    pcp_flow_close_one(flow);
    return 0;
}

int release_visitor(pcp_flow *flow, void *)
{
    // The flow is released during the walk, so the walk must not read it after this visitor
    // returns.
    pcp_flow_release(flow);
    return 0;
}

}  // namespace

void pcp_client_destroy(pcp_client *client, int close_flows)
{
    if (!client)
        return;
    // Closing and the one poll step come before any release, while flows, servers and socket still
    // exist. It is a single step, not a loop until each flow is done.
    if (close_flows) {
        pcp_for_each_flow(client, close_visitor, nullptr);
        pcp_poll_step(client, nullptr);
    }
    pcp_for_each_flow(client, release_visitor, nullptr);
    pcp_servers_release(client);
    // The client is freed last, because its socket and its table of socket calls are read here.
    client->socket_ops->close(client->socket);
    free(client);
}

int pcp_client_socket(pcp_client *client)
{
    // A null client gives -1, the same value that marks a failed socket.
    return client ? client->socket : -1;
}

int pcp_server_add(pcp_client *client, const struct sockaddr *server, uint8_t version)
{
    if (!client || !server)
        return PCP_ERR_BAD_ARGUMENT;
    // Versions 0, 1 and 2 pass; the type is unsigned, so no lower check is needed.
    if (version > 2)
        return PCP_ERR_VERSION;
    return pcp_server_register(client, server, version);
}

void pcp_set_flow_change_handler(pcp_client *client, pcp_flow_change_handler handler, void *user)
{
    if (!client)
        return;
    // A client has one handler: a later call replaces both the handler and its user pointer.
    client->flow_change_handler = handler;
    client->flow_change_user = user;
}
