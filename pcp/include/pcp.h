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
    /* Gives the number of bytes received, PCP_ERR_WOULD_BLOCK or PCP_ERR_RECEIVE;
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

/* Told when the result of a flow changes. */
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

#ifdef __cplusplus
}
#endif

#endif
