// The two tables of a client: the flow hash table, in which every flow is
// filed under its key so that an answer finds its flow, and the server table,
// a growing array of slots addressed by index (never by pointer across a
// growth, which may move the array).
#ifndef QUILLMOOR_PCP_TABLES_H
#define QUILLMOOR_PCP_TABLES_H

#include "records.h"

// Flows.

// Hash bucket of a key: 0 to 31.
int pcp_flow_key_bucket(const pcp_flow_key *key);

// A new flow of the server (not null) with the key, in no chain yet; null when
// memory runs out.
pcp_flow *pcp_flow_new(pcp_server *server, const pcp_flow_key *key);
// Takes the flow out of its chain, clears its server's ping and restart
// references and frees it with its built request. Gives 0.
int pcp_flow_release(pcp_flow *flow);
// A flow freed while the machines run: clears its server's references and
// marks it released, so that walks and lookups pass it by, and leaves it to
// pcp_flows_release_retired.
void pcp_flow_retire(pcp_flow *flow);
// Releases the client's retired flows.
void pcp_flows_release_retired(pcp_client *client);
// Frees the flow's built request; a null flow is ignored.
void pcp_flow_drop_message(pcp_flow *flow);

// Appends the flow to the tail of its chain. PCP_OK or PCP_ERR_BAD_ARGUMENT.
int pcp_flow_table_insert(pcp_flow *flow);
// First flow of the server with that key, or null; retired flows do not count.
pcp_flow *pcp_flow_table_find(const pcp_flow_key *key, const pcp_server *server);
// PCP_OK, or PCP_ERR_NOT_FOUND when the flow is in no chain.
int pcp_flow_table_remove(pcp_flow *flow);

// Visitor of a walk: non-zero stops it.
typedef int (*pcp_flow_visitor)(pcp_flow *flow, void *argument);
// Visits every flow but the retired ones; the visitor may release the flow it
// is given. Gives 0 when a visitor stopped the walk, PCP_ERR_NOT_FOUND when
// it visited all.
int pcp_for_each_flow(pcp_client *client, pcp_flow_visitor visitor, void *argument);

// Servers. The client is never null.

// Index of a newly taken and filled slot (state SERVER_IDLE); PCP_ERR_NO_MEMORY
// when the table cannot grow, -1 when the index does not fit an int.
int pcp_server_slot_new(pcp_client *client, const struct in6_addr *address,
                        uint16_t port, uint32_t scope);
// The slot with that index when it is in use, else null.
pcp_server *pcp_server_at(pcp_client *client, int index);

// Visitor of a walk: non-zero stops it.
typedef int (*pcp_server_visitor)(pcp_server *server, void *argument);
// Visits every slot in use, including slots a visitor adds. Gives 0 when a
// visitor stopped the walk, PCP_ERR when it ended without a stop.
int pcp_for_each_server(pcp_client *client, pcp_server_visitor visitor, void *argument);
// The slot in use with that address and scope (the scope counts only for
// fe80::/10), or null.
pcp_server *pcp_server_find(pcp_client *client, const struct in6_addr *address,
                            uint32_t scope);
// Terminates every server above SERVER_IDLE, then frees the table.
void pcp_servers_release(pcp_client *client);

#endif
