/*
 * Carries the client's datagrams over a non-blocking UDP socket and finds the local address from
 * which a server is reached. pcp_udp_open binds the socket and asks the kernel to attach packet
 * information to incoming datagrams; pcp_udp_receive gets the destination address out of it
 * through read_packet_information, and pcp_udp_send passes its source address as control data too.
 * The two pick functions work on a short-lived socket of their own and share no state with the
 * rest. Addresses are handed out in IPv6 form, with IPv4 ones mapped.
 */
#include "udp_socket.h"

#include "log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

const pcp_socket_ops pcp_default_socket_ops = {pcp_udp_open, pcp_udp_receive, pcp_udp_send,
                                               pcp_udp_close};

namespace {

// Port that source selection connects to; nothing is sent to it.
constexpr uint16_t SELECTION_PORT = 65535;
// Room for the packet information of a received datagram.
constexpr size_t RECEIVE_CONTROL_SIZE = 1024;

// Walks the control messages by offset and copies each header and payload out, so nothing depends
// on the buffer's alignment. Without packet information the destination stays as the caller left
// it; if several messages carry it, the last one wins.
void read_packet_information(const struct msghdr *message, struct sockaddr_in6 *destination)
{
    const uint8_t *control = (const uint8_t *)message->msg_control;
    size_t length = message->msg_controllen;
    size_t offset = 0;
    // offset never passes length, so the unsigned difference cannot wrap round.
    while (length - offset >= sizeof(struct cmsghdr)) {
        struct cmsghdr header;
        std::memcpy(&header, control + offset, sizeof header);
        // A length below the header size would make data_length wrap round, and one beyond the
        // rest would lead past the end of the control data.
        if (header.cmsg_len < sizeof(struct cmsghdr) || header.cmsg_len > length - offset)
            break;
        const uint8_t *data = control + offset + CMSG_LEN(0);
        size_t data_length = header.cmsg_len - CMSG_LEN(0);
        if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO &&
            data_length >= sizeof(struct in_pktinfo)) {
            struct in_pktinfo information;
            std::memcpy(&information, data, sizeof information);
            destination->sin6_family = AF_INET6;
            pcp_addr_set_ipv4_mapped(&destination->sin6_addr,
                                     (const uint8_t *)&information.ipi_addr);
            destination->sin6_scope_id = 0;
        } else if (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_PKTINFO &&
                   data_length >= sizeof(struct in6_pktinfo)) {
            struct in6_pktinfo information;
            std::memcpy(&information, data, sizeof information);
            destination->sin6_family = AF_INET6;
            destination->sin6_addr = information.ipi6_addr;
            // The interface index serves as scope only for a link-local address, the same rule by
            // which the server table stores scopes.
            destination->sin6_scope_id =
                pcp_addr_is_link_local(&information.ipi6_addr) ? information.ipi6_ifindex : 0;
        }
        // Messages start at aligned offsets, but the last may lack its padding: with 8-byte
        // alignment a length of 28 steps 32, and if only 28 bytes are left the walk ends here.
        size_t step = CMSG_ALIGN(header.cmsg_len);
        if (step > length - offset)
            break;
        offset += step;
    }
}

}  // namespace

int pcp_udp_open(int domain, int type, int protocol)
{
    struct sockaddr_storage local = {};
    local.ss_family = (sa_family_t)domain;
    uint16_t port = 0;
    if (domain == AF_INET || domain == AF_INET6)
        port = PCP_CLIENT_PORT;
    else
        pcp_log(PCP_LOG_ERROR, "Unsupported socket domain:%d", domain);

    int descriptor = socket(domain, type, protocol);
    if (descriptor == -1)
        return -1;
    int flags = fcntl(descriptor, F_GETFL, 0);
    // With no datagram waiting, recvmsg then fails with EAGAIN, which pcp_udp_receive turns into
    // PCP_ERR_WOULD_BLOCK, instead of holding up the caller.
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
        pcp_log(PCP_LOG_ERROR, "%s", "Unable to set nonblocking mode for socket.");
        close(descriptor);
        return -1;
    }
    int on = 1;
    // A failure here is only logged and the socket stays in use, whereas an IPv6 socket without
    // its own option below is given up.
    if (setsockopt(descriptor, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == -1)
        pcp_log(PCP_LOG_ERROR, "%s", "Unable to set IP_PKTINFO option for socket.");
    if (domain == AF_INET6 &&
        setsockopt(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == -1) {
        pcp_log(PCP_LOG_ERROR, "%s", "Unable to set IPV6_RECVPKTINFO option for socket.");
        close(descriptor);
        return -1;
    }

    socklen_t length = domain == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    // Every port is tried once at most: when all of them are taken, the
    // search ends like any other bind failure.
    for (uint32_t attempt = 0; attempt <= UINT16_MAX; ++attempt) {
        // Both families keep the port at the same offset.
        ((struct sockaddr_in *)&local)->sin_port = htons(port);
        // The caller owns the bound descriptor; the failing paths close it themselves.
        if (bind(descriptor, (struct sockaddr *)&local, length) == 0)
            return descriptor;
        // Only a taken port moves the search on, from 5350 to 5351 and so upwards; any other error
        // ends it.
        if (errno != EADDRINUSE)
            break;
        // The next port; after 65535 comes 0, which lets the system choose.
        port = (uint16_t)(port + 1);
    }
    pcp_log(PCP_LOG_ERROR, "%s", "bind error");
    close(descriptor);
    return -1;
}

ssize_t pcp_udp_receive(int socket, void *buffer, size_t length, int, struct sockaddr *sender,
                        socklen_t *sender_length, struct sockaddr_in6 *destination)
{
    struct iovec part = {buffer, length};
    uint8_t control[RECEIVE_CONTROL_SIZE] = {};
    struct msghdr message = {};
    message.msg_name = sender;
    // A null sender_length gives a name length of 0, so no sender address is stored.
    message.msg_namelen = sender_length ? *sender_length : 0;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    // MSG_TRUNC: the datagram's real length, also when it did not fit.
    ssize_t received = recvmsg(socket, &message, MSG_TRUNC);
    if (received == -1)
        return errno == EAGAIN ? PCP_ERR_WOULD_BLOCK : PCP_ERR_RECEIVE;
    // An empty datagram ends here, before the destination is filled in.
    if (received == 0)
        return 0;
    read_packet_information(&message, destination);
    // May be more than length: a 1400-byte datagram received into 1100 bytes gives 1400, with only
    // the first 1100 stored, so the result must be compared with length before the buffer is read
    // that far.
    return received;
}

ssize_t pcp_udp_send(int socket, const void *buffer, size_t length, int flags,
                     const struct sockaddr_in6 *source, const struct sockaddr *destination,
                     socklen_t destination_length)
{
    if (!source)
        return errno == EAGAIN ? PCP_ERR_WOULD_BLOCK : PCP_ERR_SEND;

    struct iovec part = {(void *)buffer, length};
    // CMSG_SPACE counts header, payload and padding, so this holds exactly one control message.
    uint8_t control[CMSG_SPACE(sizeof(struct in6_pktinfo))] = {};
    struct msghdr message = {};
    message.msg_name = (void *)destination;
    message.msg_namelen = destination_length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this line.
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
    struct in6_pktinfo information = {};
    information.ipi6_addr = source->sin6_addr;
    information.ipi6_ifindex = source->sin6_scope_id;
    // Built in a local variable and copied, because CMSG_DATA need not be aligned for the
    // structure.
    std::memcpy(CMSG_DATA(header), &information, sizeof information);

    return sendmsg(socket, &message, flags);
}

int pcp_udp_close(int socket)
{
    return close(socket);
}

// Connecting a UDP socket makes the kernel choose a route, and with it the local address that
// getsockname then reports. Each step runs only if the one before it worked, so the source is
// written on success alone, and once the socket is open every outcome passes the one close.
const char *pcp_pick_source_v4(const struct sockaddr_in *destination, struct in6_addr *source)
{
    int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1)
        return "failed to open DGRAM socket for src addr selection.";
    struct sockaddr_in peer = *destination;
    peer.sin_family = AF_INET;
    peer.sin_port = htons(SELECTION_PORT);
    const char *error = nullptr;
    struct sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (connect(descriptor, (struct sockaddr *)&peer, sizeof peer) == -1)
        error = "failed to connect to peer for src addr selection.";
    else if (getsockname(descriptor, (struct sockaddr *)&local, &length) == -1)
        error = "failed to get socket name for src addr selection.";
    else if (length != sizeof local || local.sin_family != AF_INET)
        error = "unexpected address family in src addr selection.";
    else
        pcp_addr_set_ipv4_mapped(source, (const uint8_t *)&local.sin_addr);
    close(descriptor);
    return error;
}

const char *pcp_pick_source_v6(const struct sockaddr_in6 *destination, struct in6_addr *source,
                               uint32_t *scope_id)
{
    // Loopback is its own source and needs no socket; scope_id is then left as the caller set it.
    if (IN6_IS_ADDR_LOOPBACK(&destination->sin6_addr)) {
        *source = in6addr_loopback;
        return nullptr;
    }
    int descriptor = socket(AF_INET6, SOCK_DGRAM, 0);
    if (descriptor == -1)
        return "failed to open DGRAM socket for src addr selection.";
    const char *error = nullptr;
    int off = 0;
    struct sockaddr_in6 peer = *destination;
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(SELECTION_PORT);
    struct sockaddr_in6 local = {};
    socklen_t length = sizeof local;
    // With IPV6_V6ONLY off the socket can also connect to an IPv4-mapped destination.
    if (setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == -1)
        error = "setsockopt failed to set dual stack mode.";
    else if (connect(descriptor, (struct sockaddr *)&peer, sizeof peer) == -1)
        error = "failed to connect to peer for src addr selection.";
    else if (getsockname(descriptor, (struct sockaddr *)&local, &length) == -1)
        error = "failed to get socket name for src addr selection.";
    else if (length != sizeof local || local.sin6_family != AF_INET6)
        error = "unexpected address family in src addr selection.";
    else {
        *source = local.sin6_addr;
        // The scope is optional: a caller that does not need it passes null.
        if (scope_id)
            *scope_id = local.sin6_scope_id;
    }
    close(descriptor);
    return error;
}
