/* Quillmoor PCP/NAT-PMP client library: what a caller uses.
 *
 * A client (pcp_client) talks PCP version 2, falling back to version 1 and to
 * NAT-PMP, to the gateways it knows. Every mapping the caller asks for becomes
 * one flow (pcp_flow) per server, handed back as a list. Both handles are
 * opaque; the library has no threads and no exceptions. Ports and addresses
 * are kept in network byte order.
 */
#ifndef QUILLMOOR_PCP_H
#define QUILLMOOR_PCP_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. Calls that give a count or an index give it as a
 * non-negative value instead of PCP_OK. */
enum {
    PCP_OK = 0,                /* success */
    PCP_ERR = -1,              /* general failure: socket operation, no descriptor, index out of range */
    PCP_ERR_FAMILY = -3,       /* the server's address family does not fit the client socket */
    PCP_ERR_SEND = -4,         /* sending a datagram failed */
    PCP_ERR_RECEIVE = -5,      /* receiving failed, or a received datagram was malformed */
    PCP_ERR_VERSION = -6,      /* unsupported protocol version */
    PCP_ERR_NO_MEMORY = -7,    /* out of memory */
    PCP_ERR_BAD_ARGUMENT = -8, /* a required argument is null */
    PCP_ERR_ADD_SERVER = -9,   /* a server could not be added or set up */
    PCP_ERR_NOT_FOUND = -12,   /* not found; a walk over all flows that nobody stopped */
    PCP_ERR_WOULD_BLOCK = -13  /* no datagram is waiting */
};

/* State of a flow or of a flow list, as pcp_flow_wait and the results give it. */
typedef enum pcp_result_state {
    PCP_RESULT_PROCESSING = 0,            /* still working, or the wait timed out */
    PCP_RESULT_SUCCEEDED = 1,             /* granted (a list: all finished, at least one granted) */
    PCP_RESULT_PARTIAL = 2,               /* some flows granted, others still working */
    PCP_RESULT_SHORT_LIFETIME_ERROR = 3,  /* temporary error; retried when its lifetime has passed */
    PCP_RESULT_FAILED = 4                 /* failed or closed */
} pcp_result_state;

typedef struct pcp_client pcp_client;
typedef struct pcp_flow pcp_flow;

/* One record per flow of a list, in list order; the caller frees the array
 * with free(). Addresses are IPv6, IPv4 in the mapped form ::ffff:a.b.c.d. */
typedef struct pcp_flow_result {
    pcp_result_state result_state;
    struct in6_addr server_address;
    struct in6_addr external_address; /* assigned (MAP, PEER) */
    uint16_t external_port;           /* assigned, network order (MAP, PEER) */
    time_t lifetime_end;              /* end of the granted lifetime */
    uint32_t lifetime;                /* requested lifetime, seconds */
    uint8_t result_code;              /* result code of the last answer */
    struct in6_addr internal_address;
    uint16_t internal_port;           /* network order */
    uint32_t scope_id;
    struct in6_addr peer_address;
    uint16_t peer_port;               /* network order */
    uint8_t protocol;                 /* IP protocol number */
} pcp_flow_result;

/* Socket operations of a client; a caller may supply its own table. */
typedef struct pcp_socket_ops {
    /* Gives a descriptor or -1. */
    int (*create)(int domain, int type, int protocol);
    /* Gives the datagram's length, PCP_ERR_WOULD_BLOCK or PCP_ERR_RECEIVE; the
     * length is the datagram's own also when it is longer than the buffer,
     * which takes its first bytes (the client drops such a datagram).
     * destination receives the local address the datagram was sent to. */
    ssize_t (*receive)(int socket, void *buffer, size_t length, int flags,
                       struct sockaddr *sender, socklen_t *sender_length,
                       struct sockaddr_in6 *destination);
    /* Gives the number of bytes sent or a negative value. */
    ssize_t (*send)(int socket, const void *buffer, size_t length, int flags,
                    const struct sockaddr_in6 *source,
                    const struct sockaddr *destination, socklen_t destination_length);
    int (*close)(int socket);
} pcp_socket_ops;

/* Told when the result of a flow changes. The handler runs inside
 * pcp_flow_wait, pcp_flow_close and pcp_client_destroy, on the caller's
 * thread; the two addresses are valid during the call only.
 * It may read the flow (pcp_flow_user_data) and record what it is told.
 * It may free the flow's list with pcp_flow_free (a list, never part of
 * one): the library lets go of the flows at the end of its current step, and
 * a pcp_flow_wait on that list then returns the state the handler was told.
 * It may close lists with pcp_flow_close: their deletions go out within the
 * running call.
 * It must not use a flow after freeing it, must not call pcp_client_destroy,
 * and does not wait: pcp_flow_wait called from a handler returns
 * PCP_RESULT_PROCESSING at once. */
typedef void (*pcp_flow_change_handler)(pcp_flow *flow,
                                        const struct sockaddr *internal,
                                        const struct sockaddr *external,
                                        pcp_result_state state, void *user);

/* Log sink: level 1 error, 2 warning, 3 information, 5 debug; the text is the
 * library's and is freed after the call. */
typedef void (*pcp_log_sink)(int level, const char *text);

/* A message is passed to the sink when its level is at most this value.
 * Starts at 3; PCP_LOG_LEVEL (0 to 3) replaces it at every client creation. */
extern uint32_t pcp_log_threshold;

/* Installs the sink for the whole process; null discards every message. The
 * default sink writes the time since its first message, the level and the
 * text to standard error. */
void pcp_set_log_sink(pcp_log_sink sink);

/* Client calls. */

/* A client with its own UDP socket (IPv4, local port 5350 or the next free
 * one), or null. Null socket operations select the default ones. With
 * autodiscover set, the gateways of the main routing table become servers
 * on port 5351. Reads PCP_LOG_LEVEL. */
pcp_client *pcp_client_create(int autodiscover, const pcp_socket_ops *socket_ops);
/* Ends the client and every flow and list of it; non-zero close_flows first
 * asks the servers to delete every mapping. */
void pcp_client_destroy(pcp_client *client, int close_flows);
/* The client's descriptor, or -1 for a null client. */
int pcp_client_socket(pcp_client *client);
/* Adds a server (a sockaddr_in or sockaddr_in6; port 0 means 5351) that the
 * client starts to speak with the version given: 2 or 1 for PCP, 0 for
 * NAT-PMP. The server's index, PCP_ERR_BAD_ARGUMENT, PCP_ERR_VERSION (above
 * 2) or PCP_ERR_ADD_SERVER. */
int pcp_server_add(pcp_client *client, const struct sockaddr *server, uint8_t version);
/* The handler is told of every change of a flow's result; a null client is
 * ignored. */
void pcp_set_flow_change_handler(pcp_client *client, pcp_flow_change_handler handler,
                                 void *user);

/* Flow calls. A flow list is what pcp_flow_open gives; a null list makes a
 * call do nothing unless another result is named. */

/* Asks every eligible server for a mapping of the source (the internal address
 * and port; 0.0.0.0 takes the address used towards each server). A destination
 * with a specified address makes it a PEER request; suggested_external may be
 * null. Gives the list of the flows created, or null. */
pcp_flow *pcp_flow_open(pcp_client *client, const struct sockaddr *source,
                        const struct sockaddr *destination,
                        const struct sockaddr *suggested_external, uint8_t protocol,
                        uint32_t lifetime, void *user_data);
/* Processes traffic until the flows of the list reach a result or the time-out
 * passes; PCP_RESULT_FAILED for a null list. With exit_on_partial, one granted
 * flow is enough while others still work. */
pcp_result_state pcp_flow_wait(pcp_flow *list, int timeout_ms, int exit_on_partial);
/* The number of finished flows of the list; state (may be null) takes their
 * aggregate state. */
int pcp_flow_list_state(const pcp_flow *list, pcp_result_state *state);
/* One record per flow, in list order, in an array the caller frees with free();
 * null when count is null or memory runs out. */
pcp_flow_result *pcp_flow_results(const pcp_flow *list, size_t *count);
/* Asks the servers to delete every mapping of the list, at once. */
void pcp_flow_close(pcp_flow *list);
/* Releases every flow of the list. */
void pcp_flow_free(pcp_flow *list);
/* These change what the next request carries and send it again. */
void pcp_flow_change_lifetime(pcp_flow *list, uint32_t lifetime);
void pcp_flow_add_third_party(pcp_flow *list, const struct sockaddr *address);
void pcp_flow_add_filter(pcp_flow *list, const struct sockaddr *remote_peer,
                         uint8_t prefix_length);
void pcp_flow_add_prefer_failure(pcp_flow *list);
/* Gives every flow the 12-byte mapping nonce, sent with its next request.
 * 0, or 1 when the list or the nonce is null. */
int pcp_flow_assign_nonce(pcp_flow *list, const uint8_t *nonce);
void pcp_flow_attach_user_data(pcp_flow *list, void *user_data);
/* The flow's user pointer; null for a null flow. */
void *pcp_flow_user_data(const pcp_flow *flow);

#ifdef __cplusplus
}
#endif

#endif
