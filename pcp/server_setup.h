// Registration and set-up of PCP servers, and the gateways of the main
// routing table registered as servers.
#ifndef QUILLMOOR_PCP_SERVER_SETUP_H
#define QUILLMOOR_PCP_SERVER_SETUP_H

#include "records.h"

// Registers (or registers again) the server of the socket address (a
// sockaddr_in or sockaddr_in6; port 0 means 5351) with the version it starts
// with, and sets it up. The server's index, or PCP_ERR_ADD_SERVER; a server
// whose set-up fails is given back.
int pcp_server_register(pcp_client *client, const struct sockaddr *address, uint8_t version);

// Builds the server's socket address and printable address, picks the local
// source address towards it and makes it ready to ping. PCP_OK,
// PCP_ERR_BAD_ARGUMENT, PCP_ERR_FAMILY (an IPv6 server) or PCP_ERR_ADD_SERVER.
int pcp_server_setup(pcp_server *server);

// Registers every gateway of the main routing table as a server on port 5351.
void pcp_discover_gateway_servers(pcp_client *client);

#endif
