// The server table: an array of slots that starts at 5 and doubles when full;
// freed slots (SERVER_FREE) are reused, slots never move individually.
#include "log.h"
#include "server_machine.h"
#include "tables.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t FIRST_TABLE_SIZE = 5;

// The scope counts only for a link-local address.
uint32_t effective_scope(const struct in6_addr *address, uint32_t scope)
{
    return pcp_addr_is_link_local(address) ? scope : 0;
}

// Grows (or creates) the array; gives the position of the first new slot, or
// SIZE_MAX when memory runs out (the old array stays).
size_t grow_table(pcp_client *client)
{
    const size_t old_count = client->server_count;
    const size_t new_count = old_count == 0 ? FIRST_TABLE_SIZE : old_count * 2;
    pcp_server *grown = nullptr;
    // The first test catches a doubling that wraps round, the second a byte size that does not fit
    // size_t. errno is then set by hand because the log message below reads it.
    if (new_count > old_count && new_count <= SIZE_MAX / sizeof(pcp_server))
        grown = static_cast<pcp_server *>(
            std::realloc(client->servers, new_count * sizeof(pcp_server)));
    else
        errno = ENOMEM;
    if (!grown) {
        char reason[256];
        pcp_log(PCP_LOG_ERROR, "Error (%s) occurred during realloc ",
                pcp_strerror(errno, reason, sizeof reason));
        return SIZE_MAX;
    }
    // realloc leaves the added part undefined, and the search for a free slot and the walks read
    // the state of slots up to server_count.
    std::memset(grown + old_count, 0, (new_count - old_count) * sizeof(pcp_server));
    client->servers = grown;
    client->server_count = new_count;
    return old_count;
}

// The mapping nonce: three draws of random(), stored from the last four bytes
// to the first.
void draw_nonce(uint8_t nonce[12])
{
    // Word 2 fills bytes 8 to 11, word 1 bytes 4 to 7 and word 0 bytes 0 to 3, each in network
    // byte order.
    for (int word = 2; word >= 0; --word) {
        const uint32_t value = htonl(static_cast<uint32_t>(random()));
        std::memcpy(nonce + 4 * word, &value, sizeof value);
    }
}

} // namespace

// The lowest free slot wins: with five slots of which only slot 2 is free, the result is 2; with
// all five in use the table grows to ten and the result is 5. Growth may move the array, so server
// pointers taken before this call must be fetched again by index.
int pcp_server_slot_new(pcp_client *client, const struct in6_addr *address,
                        uint16_t port, uint32_t scope)
{
    size_t position = 0;
    while (position < client->server_count && client->servers[position].state != SERVER_FREE)
        ++position;
    if (position == client->server_count) {
        position = grow_table(client);
        if (position == SIZE_MAX)
            return PCP_ERR_NO_MEMORY;
    }

    pcp_server *server = &client->servers[position];
    // A reused slot must not carry over anything of the server that held it before, such as its
    // timer or epoch.
    std::memset(server, 0, sizeof *server);
    server->client = client;
    server->address = *address;
    server->family = pcp_addr_is_ipv4_mapped(address) ? AF_INET : AF_INET6;
    server->port = port;
    server->scope_id = effective_scope(address, scope);
    server->version = 2;
    server->state = SERVER_IDLE;
    server->epoch = PCP_NO_EPOCH;
    draw_nonce(server->nonce);
    if (position > static_cast<size_t>(INT_MAX)) {
        pcp_log(PCP_LOG_ERROR, "%s", "PCP server index out of range");
        server->index = -1;
        return -1;
    }
    server->index = static_cast<int>(position);
    return server->index;
}

pcp_server *pcp_server_at(pcp_client *client, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= client->server_count) {
        pcp_log(PCP_LOG_WARNING, "server index(%d) out of bounds(%zu)", index,
                client->server_count);
        return nullptr;
    }
    pcp_server *server = &client->servers[index];
    return server->state == SERVER_FREE ? nullptr : server;
}

int pcp_for_each_server(pcp_client *client, pcp_server_visitor visitor, void *argument)
{
    // Count and array are read afresh on each pass, since a visitor that adds a server may grow
    // and move the table; no server pointer is kept here across the visitor's call.
    for (size_t position = 0; position < client->server_count; ++position) {
        pcp_server *server = &client->servers[position];
        if (server->state != SERVER_FREE && visitor(server, argument))
            return PCP_OK;
    }
    return PCP_ERR;
}

pcp_server *pcp_server_find(pcp_client *client, const struct in6_addr *address,
                            uint32_t scope)
{
    const uint32_t wanted_scope = effective_scope(address, scope);
    for (size_t position = 0; position < client->server_count; ++position) {
        pcp_server *server = &client->servers[position];
        if (server->state != SERVER_FREE &&
            std::memcmp(&server->address, address, sizeof *address) == 0 &&
            server->scope_id == wanted_scope)
            return server;
    }
    return nullptr;
}

void pcp_servers_release(pcp_client *client)
{
    // The terminate handlers work on the slots, so they all run before the array is freed.
    for (size_t position = 0; position < client->server_count; ++position) {
        pcp_server *server = &client->servers[position];
        if (server->state > SERVER_IDLE)
            pcp_server_signal(server, SERVER_EV_TERMINATE);
    }
    std::free(client->servers);
    // The client is left with an empty table: walks visit nothing, and the next slot taken creates
    // the array anew with five slots.
    client->servers = nullptr;
    client->server_count = 0;
}
