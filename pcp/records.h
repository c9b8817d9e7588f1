// Records of the PCP/NAT-PMP client: client, server slot, flow, flow key and
// the receive area, with the state codes that drive them.
//
// Every address is a 16-byte IPv6 address in network byte order, IPv4 held as
// ::ffff:a.b.c.d; ports are in network byte order; timers are timevals, zero
// meaning no timer.
#ifndef QUILLMOOR_PCP_RECORDS_H
#define QUILLMOOR_PCP_RECORDS_H

#include "pcp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// Largest datagram the client builds or accepts.
constexpr size_t PCP_MAX_MESSAGE = 1100;
// Port of a PCP or NAT-PMP server.
constexpr uint16_t PCP_SERVER_PORT = 5351;
// Number of hash chain heads in a client.
constexpr size_t PCP_FLOW_BUCKETS = 64;
// A server's epoch before its first answer.
constexpr uint32_t PCP_NO_EPOCH = 0xFFFFFFFF;

// Opcodes of PCP (and of the key).
enum pcp_opcode : uint8_t {
    PCP_OPCODE_ANNOUNCE = 0,
    PCP_OPCODE_MAP = 1,
    PCP_OPCODE_PEER = 2
};

// States of a flow. A flow counts as finished in FLOW_WAIT_RETRY,
// FLOW_ESTABLISHED and FLOW_FAILED.
enum pcp_flow_state {
    FLOW_IDLE = 0,
    FLOW_WAIT_SERVER = 1,   // its server is not ready yet
    FLOW_SEND = 2,          // its request is to be sent
    FLOW_WAIT_RESPONSE = 3,
    FLOW_WAIT_RETRY = 4,    // after a temporary error
    FLOW_ESTABLISHED = 5,   // granted; renewal timer running
    FLOW_RENEW = 6,
    FLOW_FAILED = 7         // failed or closed
};

// States of a server slot.
enum pcp_server_state {
    SERVER_FREE = 0,        // free slot
    SERVER_IDLE = 1,        // registered, not usable
    SERVER_PING = 2,
    SERVER_WAIT_PING = 3,
    SERVER_VERSION_NEGOTIATION = 4,
    SERVER_READY = 5,
    SERVER_RUNNING = 6,
    SERVER_RESCHEDULE = 7,
    SERVER_RESTARTED = 8,
    SERVER_RETRY = 9,
    SERVER_NOT_RESPONDING = 10,
    SERVER_DISABLED = 11
};

// Identity of a flow: hashed and compared as its 76 bytes, so every byte not
// named is zero.
struct pcp_flow_key {
    uint8_t opcode;                   // 0: ANNOUNCE, MAP or PEER
    uint8_t reserved_1[3];            // 1-3
    struct in6_addr internal_address; // 4-19
    struct in6_addr server_address;   // 20-35
    uint32_t scope_id;                // 36-39, host order
    uint8_t nonce[12];                // 40-51
    uint8_t protocol;                 // 52: 17 UDP, 6 TCP, 0 for ANNOUNCE
    uint8_t reserved_53;              // 53
    uint16_t internal_port;           // 54-55
    struct in6_addr peer_address;     // 56-71 (PEER)
    uint16_t peer_port;               // 72-73 (PEER)
    uint8_t reserved_74[2];           // 74-75
};
static_assert(sizeof(pcp_flow_key) == 76, "pcp_flow_key is a 76-byte layout");
static_assert(offsetof(pcp_flow_key, internal_address) == 4, "key layout");
static_assert(offsetof(pcp_flow_key, server_address) == 20, "key layout");
static_assert(offsetof(pcp_flow_key, scope_id) == 36, "key layout");
static_assert(offsetof(pcp_flow_key, nonce) == 40, "key layout");
static_assert(offsetof(pcp_flow_key, protocol) == 52, "key layout");
static_assert(offsetof(pcp_flow_key, internal_port) == 54, "key layout");
static_assert(offsetof(pcp_flow_key, peer_address) == 56, "key layout");
static_assert(offsetof(pcp_flow_key, peer_port) == 72, "key layout");

// A received datagram and what the parser read from it: the client's receive
// area. The poll step fills receive_time, server_index, sender, destination,
// size and datagram; the parser the rest.
struct pcp_response {
    pcp_flow_key key;
    struct in6_addr external_address;  // assigned external address
    uint16_t external_port;            // assigned external port
    uint32_t version;                  // byte 0 of the answer
    uint32_t epoch;                    // host order
    uint32_t lifetime;                 // seconds, host order
    uint32_t result_code;
    time_t receive_time;
    uint32_t server_index;
    struct sockaddr_storage sender;
    struct sockaddr_in6 destination;   // local address the answer was sent to
    int size;                          // bytes received
    uint8_t datagram[PCP_MAX_MESSAGE];
};

// One slot of a client's server table.
struct pcp_server {
    pcp_client *client;
    uint32_t family;                   // AF_INET when address is IPv4-mapped, else AF_INET6
    struct in6_addr address;
    uint16_t port;                     // network order
    uint32_t scope_id;                 // only for fe80::/10, else 0
    struct in6_addr source_address;    // local address used towards the server
    char printable_address[INET6_ADDRSTRLEN];
    struct sockaddr_storage socket_address;
    uint8_t version;                   // 2 or 1 for PCP, 0 for NAT-PMP
    uint8_t offered_version;           // version of the last UNSUPP_VERSION answer
    int state;                         // pcp_server_state
    uint32_t epoch;                    // PCP_NO_EPOCH: none stored yet
    time_t epoch_time;                 // receive time of the stored epoch
    uint8_t nonce[12];                 // mapping nonce of the server's flows
    int index;                         // position in the table
    pcp_flow *ping_flow;
    pcp_flow *restart_flow;
    struct timeval restart_time;       // when a restart was last found, or zero
    struct timeval resend_hold;        // while a restart's flows are told: not sent before this
    uint32_t ping_count;
    struct timeval timer;
    uint32_t natpmp_external_ipv4;     // as on the wire
};

// One request towards one server.
struct pcp_flow {
    pcp_client *client;
    pcp_flow_key key;
    int bucket;                        // hash bucket, -1 when in none
    uint32_t lifetime;                 // requested, seconds; 0 deletes
    struct in6_addr external_address;  // suggested, then assigned
    uint16_t external_port;            // suggested, then assigned
    time_t lifetime_end;
    uint32_t result_code;
    pcp_flow *next_in_bucket;
    pcp_flow *next_in_list;
    int server_index;                  // -1 when none
    int state;                         // pcp_flow_state
    uint32_t retransmit_ms;
    uint32_t retry_count;
    struct timeval timer;
    uint8_t prefer_failure;
    uint8_t filter;
    uint8_t filter_prefix_length;
    uint16_t filter_port;
    struct in6_addr filter_address;
    uint8_t third_party;
    struct in6_addr third_party_address;
    uint32_t message_length;           // 0: nothing built
    uint8_t *message;                  // PCP_MAX_MESSAGE bytes, or null
    void *user_data;
    uint8_t released;                  // freed by the caller while the machines ran
};

// A client: its socket, its server table and its flow hash table.
struct pcp_client {
    int socket;
    size_t server_count;
    pcp_server *servers;
    size_t flow_count;
    pcp_flow *flow_buckets[PCP_FLOW_BUCKETS];
    pcp_flow_change_handler flow_change_handler;
    void *flow_change_user;
    pcp_response response;
    const pcp_socket_ops *socket_ops;
    // A poll step is running the machines; a flow the caller frees meanwhile
    // (from a flow-change handler) is released when the step ends.
    bool machines_running;
};

// The address form: predicates and the IPv4-mapped constructor.

inline bool pcp_addr_is_ipv4_mapped(const struct in6_addr *address)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address->s6_addr, prefix, sizeof prefix) == 0;
}

// :: or ::ffff:0.0.0.0
inline bool pcp_addr_is_unspecified(const struct in6_addr *address)
{
    static const uint8_t zero[16] = {};
    return std::memcmp(address->s6_addr, zero, sizeof zero) == 0 ||
           (pcp_addr_is_ipv4_mapped(address) &&
            std::memcmp(address->s6_addr + 12, zero, 4) == 0);
}

// fe80::/10
inline bool pcp_addr_is_link_local(const struct in6_addr *address)
{
    return address->s6_addr[0] == 0xFE && (address->s6_addr[1] & 0xC0) == 0x80;
}

// ::ffff: followed by the four bytes of an IPv4 address (network order).
inline void pcp_addr_set_ipv4_mapped(struct in6_addr *address, const uint8_t ipv4[4])
{
    std::memset(address->s6_addr, 0, 10);
    address->s6_addr[10] = 0xFF;
    address->s6_addr[11] = 0xFF;
    std::memcpy(address->s6_addr + 12, ipv4, 4);
}

#endif
