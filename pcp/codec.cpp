// Requests are written at the fixed offsets of RFC 6887 (PCP) and RFC 6886
// (NAT-PMP) into a zero-filled buffer; answers are read at fixed offsets, each
// layout guarded by the minimum size it needs.
#include "codec.h"

#include "log.h"
#include "tables.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

constexpr uint8_t RESPONSE_BIT = 0x80;
constexpr size_t PCP_HEADER_SIZE = 24;
constexpr uint8_t PROTOCOL_TCP = 6;
constexpr uint8_t PROTOCOL_UDP = 17;

enum pcp_option_code : uint8_t {
    OPTION_THIRD_PARTY = 1,
    OPTION_PREFER_FAILURE = 2,
    OPTION_FILTER = 3
};

// Writers. Ports and addresses are copied as they are (network order);
// numbers are written big-endian.

void put_u32(uint8_t *at, uint32_t value)
{
    const uint32_t wire = htonl(value);
    std::memcpy(at, &wire, sizeof wire);
}

void put_u16(uint8_t *at, uint16_t value)
{
    const uint16_t wire = htons(value);
    std::memcpy(at, &wire, sizeof wire);
}

void put_port(uint8_t *at, uint16_t port)
{
    std::memcpy(at, &port, sizeof port);
}

void put_address(uint8_t *at, const struct in6_addr &address)
{
    std::memcpy(at, address.s6_addr, sizeof address.s6_addr);
}

// Readers, used only behind a size check.

uint32_t get_u32(const uint8_t *at)
{
    uint32_t wire;
    std::memcpy(&wire, at, sizeof wire);
    return ntohl(wire);
}

uint16_t get_u16(const uint8_t *at)
{
    uint16_t wire;
    std::memcpy(&wire, at, sizeof wire);
    return ntohs(wire);
}

uint16_t get_port(const uint8_t *at)
{
    uint16_t port;
    std::memcpy(&port, at, sizeof port);
    return port;
}

void get_address(struct in6_addr *address, const uint8_t *at)
{
    std::memcpy(address->s6_addr, at, sizeof address->s6_addr);
}

// Offsets of the MAP and PEER parts after the common 24-byte header; the PEER
// fields follow those of MAP. Versions 1 and 2 differ by the nonce, which
// version 1 lacks. -1: the layout has no such field.
struct pcp_opcode_layout {
    uint32_t version;
    uint8_t opcode;
    int size;  // bytes up to the end of the opcode part
    int nonce;
    int protocol;
    int internal_port;
    int external_port;
    int external_address;
    int peer_port;
    int peer_address;
};

const pcp_opcode_layout opcode_layouts[] = {
    // version opcode            size nonce proto iport eport eaddr pport paddr
    {2, PCP_OPCODE_MAP,  60, 24, 36, 40, 42, 44, -1, -1},
    {2, PCP_OPCODE_PEER, 80, 24, 36, 40, 42, 44, 60, 64},
    {1, PCP_OPCODE_MAP,  48, -1, 24, 28, 30, 32, -1, -1},
    {1, PCP_OPCODE_PEER, 68, -1, 24, 28, 30, 32, 48, 52},
};

const pcp_opcode_layout *find_layout(uint32_t version, uint8_t opcode)
{
    for (const pcp_opcode_layout &layout : opcode_layouts) {
        if (layout.version == version && layout.opcode == opcode)
            return &layout;
    }
    return nullptr;
}

// PCP request: the common header, then for MAP and PEER the opcode part and
// the options. False for an operation this version cannot carry.
bool build_pcp_request(pcp_flow *flow, uint8_t version)
{
    uint8_t *message = flow->message;
    message[0] = version;
    message[1] = flow->key.opcode;
    put_u32(message + 4, flow->lifetime);
    put_address(message + 8, flow->key.internal_address);
    flow->message_length = PCP_HEADER_SIZE;
    if (flow->key.opcode == PCP_OPCODE_ANNOUNCE)
        return true;

    const pcp_opcode_layout *layout = find_layout(version, flow->key.opcode);
    if (!layout)
        return false;
    if (layout->nonce >= 0)
        std::memcpy(message + layout->nonce, flow->key.nonce, sizeof flow->key.nonce);
    message[layout->protocol] = flow->key.protocol;
    put_port(message + layout->internal_port, flow->key.internal_port);
    put_port(message + layout->external_port, flow->external_port);
    put_address(message + layout->external_address, flow->external_address);
    if (layout->peer_port >= 0) {
        put_port(message + layout->peer_port, flow->key.peer_port);
        put_address(message + layout->peer_address, flow->key.peer_address);
    }
    pcp_append_options(flow, message + layout->size);
    return true;
}

// NAT-PMP request: the external-address request for ANNOUNCE, the mapping
// request for a UDP or TCP MAP; nothing for anything else.
void build_natpmp_request(pcp_flow *flow)
{
    uint8_t *message = flow->message;
    if (flow->key.opcode == PCP_OPCODE_ANNOUNCE) {
        flow->message_length = 2;  // version 0, opcode 0
        return;
    }
    if (flow->key.opcode != PCP_OPCODE_MAP ||
        (flow->key.protocol != PROTOCOL_UDP && flow->key.protocol != PROTOCOL_TCP))
        return;
    message[1] = flow->key.protocol == PROTOCOL_UDP ? 1 : 2;
    put_port(message + 4, flow->key.internal_port);
    put_port(message + 6, flow->external_port);
    put_u32(message + 8, flow->lifetime);
    flow->message_length = 12;
}

uint8_t *write_option_header(uint8_t *at, uint8_t code, uint16_t length)
{
    at[0] = code;
    at[1] = 0;
    put_u16(at + 2, length);
    return at + 4;
}

int parse_pcp_response(pcp_response *response)
{
    const uint8_t *datagram = response->datagram;
    if (response->size < static_cast<int>(PCP_HEADER_SIZE))
        return PCP_ERR_RECEIVE;
    response->lifetime = get_u32(datagram + 4);
    response->epoch = get_u32(datagram + 8);
    if (response->key.opcode == PCP_OPCODE_ANNOUNCE)
        return PCP_OK;

    const pcp_opcode_layout *layout = find_layout(response->version, response->key.opcode);
    if (!layout || response->size < layout->size)
        return PCP_ERR_RECEIVE;
    pcp_flow_key &key = response->key;
    if (layout->nonce >= 0)
        std::memcpy(key.nonce, datagram + layout->nonce, sizeof key.nonce);
    key.protocol = datagram[layout->protocol];
    key.internal_port = get_port(datagram + layout->internal_port);
    response->external_port = get_port(datagram + layout->external_port);
    get_address(&response->external_address, datagram + layout->external_address);
    if (layout->peer_port >= 0) {
        key.peer_port = get_port(datagram + layout->peer_port);
        get_address(&key.peer_address, datagram + layout->peer_address);
    }
    return PCP_OK;
}

// NAT-PMP answers are told apart by opcode and exact size: the mapping answer
// (16 bytes), the external-address answer (12) and the short answer (8).
int parse_natpmp_response(pcp_response *response)
{
    const uint8_t *datagram = response->datagram;
    const uint8_t opcode = response->key.opcode;
    if ((opcode == 1 || opcode == 2) && response->size == 16) {
        response->key.opcode = PCP_OPCODE_MAP;
        response->key.protocol = opcode == 1 ? PROTOCOL_UDP : PROTOCOL_TCP;
        response->key.internal_port = get_port(datagram + 8);
        response->external_port = get_port(datagram + 10);
        response->lifetime = get_u32(datagram + 12);
    } else if (opcode == 0 && response->size == 12) {
        pcp_addr_set_ipv4_mapped(&response->external_address, datagram + 8);
    } else if (response->size != 8) {
        return PCP_ERR_RECEIVE;
    }
    response->result_code = get_u16(datagram + 2);
    response->epoch = get_u32(datagram + 4);
    return PCP_OK;
}

} // namespace

uint8_t *pcp_build_request(pcp_flow *flow)
{
    if (!flow || !flow->client)
        return nullptr;
    const pcp_server *server = pcp_server_at(flow->client, flow->server_index);
    if (!server)
        return nullptr;
    if (!flow->message) {
        flow->message = static_cast<uint8_t *>(std::calloc(1, PCP_MAX_MESSAGE));
        if (!flow->message) {
            pcp_log(PCP_LOG_ERROR, "%s", "Malloc can't allocate enough memory for the pcp_flow.");
            return nullptr;
        }
    } else {
        std::memset(flow->message, 0, PCP_MAX_MESSAGE);
    }
    flow->message_length = 0;

    if (server->version == 0) {
        build_natpmp_request(flow);
    } else if (!build_pcp_request(flow, server->version)) {
        pcp_log(PCP_LOG_ERROR, "%s", "Unsupported operation.");
        pcp_flow_drop_message(flow);
        return nullptr;
    }
    return flow->message;
}

int pcp_append_options(pcp_flow *flow, uint8_t *position)
{
    if (flow->filter) {
        position = write_option_header(position, OPTION_FILTER, 20);
        position[0] = 0;
        position[1] = flow->filter_prefix_length;
        put_port(position + 2, flow->filter_port);
        put_address(position + 4, flow->filter_address);
        position += 20;
    }
    if (flow->prefer_failure)
        position = write_option_header(position, OPTION_PREFER_FAILURE, 0);
    if (flow->third_party) {
        position = write_option_header(position, OPTION_THIRD_PARTY, 16);
        put_address(position, flow->third_party_address);
        position += 16;
    }
    flow->message_length = static_cast<uint32_t>(position - flow->message);
    return PCP_OK;
}

int pcp_check_response(const pcp_response *response)
{
    const int size = response->size;
    if (size % 4 != 0 || size < 4 || size > static_cast<int>(PCP_MAX_MESSAGE)) {
        pcp_log(PCP_LOG_WARNING, "Received packet with invalid size %d)", size);
        return 0;
    }
    const uint8_t version = response->datagram[0];
    if (version == 0)
        return 1;
    if (!(response->datagram[1] & RESPONSE_BIT)) {
        pcp_log(PCP_LOG_WARNING, "%s", "Received packet without response bit set");
        return 0;
    }
    if (version > 2) {
        pcp_log(PCP_LOG_WARNING, "Received PCP msg using unsupported PCP version %d", version);
        return 0;
    }
    return 1;
}

int pcp_parse_response(pcp_response *response)
{
    // The header bytes are read only from a datagram that holds them.
    if (response->size < 4 || response->size > static_cast<int>(PCP_MAX_MESSAGE))
        return PCP_ERR_RECEIVE;
    const uint8_t *datagram = response->datagram;
    response->version = datagram[0];
    response->result_code = datagram[3];
    std::memset(&response->key, 0, sizeof response->key);
    response->key.opcode = datagram[1] & static_cast<uint8_t>(~RESPONSE_BIT);

    switch (response->version) {
    case 1:
    case 2:
        return parse_pcp_response(response);
    case 0:
        return parse_natpmp_response(response);
    default:
        return PCP_ERR_VERSION;
    }
}
