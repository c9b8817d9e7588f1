/*
 * Asks the kernel for its routes over a routing-netlink socket and collects the gateways of the
 * main table in a heap array. One request goes out, then datagrams are received until the dump
 * ends; each is cut into messages, and each route message into attributes. The same list is passed
 * by pointer through all these levels and grows as routes are read. It reaches the caller only
 * when the whole dump succeeded; after a failure partway the entries gathered so far are freed.
 */
#include "route_gateways.h"

#include "log.h"

#include <cstdlib>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace {

// Receive buffer for one datagram of the dump; the kernel never sends more
// than 32 KiB in one.
constexpr size_t DATAGRAM_SIZE = 32768;
constexpr size_t HEADER_SIZE = sizeof(struct nlmsghdr);                  // 16
constexpr size_t ROUTE_SIZE = HEADER_SIZE + sizeof(struct rtmsg);        // 28

struct route_dump_request {
    struct nlmsghdr header;
    struct rtmsg route;
};
static_assert(sizeof(route_dump_request) == 28, "28-byte dump request");

struct gateway_list {
    struct sockaddr_in6 *entries;
    int count;
};

// Grows the array by one entry per call. When realloc fails the old block stays valid and in the
// list, so pcp_list_route_gateways can still free it.
bool append_gateway(gateway_list *list, const struct in6_addr *address, uint32_t interface)
{
    struct sockaddr_in6 *grown = (struct sockaddr_in6 *)realloc(
        list->entries, (size_t)(list->count + 1) * sizeof(struct sockaddr_in6));
    if (!grown)
        return false;
    list->entries = grown;
    struct sockaddr_in6 *entry = &list->entries[list->count++];
    std::memset(entry, 0, sizeof *entry);
    entry->sin6_family = AF_INET6;
    entry->sin6_addr = *address;
    entry->sin6_scope_id = interface;
    return true;
}

// One route message of `length` bytes (at least a header): a route of the
// main table that names a gateway adds an entry. False when memory runs out.
bool read_route(const uint8_t *message, size_t length, gateway_list *list)
{
    // 32 bytes: the two headers plus one attribute header. A shorter message can name no gateway
    // and is skipped without failing the dump; the check also keeps the unsigned length - offset
    // below from wrapping.
    if (length < ROUTE_SIZE + 4)
        return true;
    struct rtmsg route;
    std::memcpy(&route, message + HEADER_SIZE, sizeof route);
    if ((route.rtm_family != AF_INET && route.rtm_family != AF_INET6) ||
        route.rtm_table != RT_TABLE_MAIN)
        return true;

    uint32_t interface = 0;
    struct in6_addr gateway = {};
    bool has_gateway = false;
    size_t offset = ROUTE_SIZE;
    while (length - offset >= sizeof(struct rtattr)) {
        struct rtattr attribute;
        std::memcpy(&attribute, message + offset, sizeof attribute);
        // A length under 4 would make payload_length wrap, and a zero length would never advance
        // the offset.
        if (attribute.rta_len < sizeof(struct rtattr) || attribute.rta_len > length - offset)
            break;
        const uint8_t *payload = message + offset + sizeof(struct rtattr);
        size_t payload_length = attribute.rta_len - sizeof(struct rtattr);
        if (payload_length <= sizeof gateway) {
            if (attribute.rta_type == RTA_OIF) {
                interface = 0;
                std::memcpy(&interface, payload, payload_length < 4 ? payload_length : 4);
            } else if (attribute.rta_type == RTA_GATEWAY) {
                gateway = in6_addr{};
                std::memcpy(&gateway, payload, payload_length);
                // An IPv4 gateway arrives as 4 bytes at the start of the address. They are saved
                // first because building the mapped form clears that area: C0 00 02 01 becomes
                // ::ffff:192.0.2.1.
                if (route.rtm_family == AF_INET) {
                    uint8_t ipv4[4];
                    std::memcpy(ipv4, gateway.s6_addr, 4);
                    pcp_addr_set_ipv4_mapped(&gateway, ipv4);
                }
                has_gateway = true;
            }
        }
        // Attributes start on 4-byte boundaries, so a length of 6 advances by 8. The last one may
        // lack its padding, which ends the walk instead of running past the message.
        size_t step = RTA_ALIGN(attribute.rta_len);
        if (step > length - offset)
            break;
        offset += step;
    }
    // Appended only after all attributes are read, since the output interface may come after the
    // gateway.
    return !has_gateway || append_gateway(list, &gateway, interface);
}

enum dump_progress { DUMP_MORE, DUMP_DONE, DUMP_BROKEN, DUMP_NO_MEMORY };

// One datagram of the dump, message by message.
dump_progress read_datagram(const uint8_t *datagram, size_t length, gateway_list *list)
{
    if (length < HEADER_SIZE)
        return DUMP_BROKEN;
    bool last = false;
    size_t offset = 0;
    while (length - offset >= HEADER_SIZE) {
        struct nlmsghdr header;
        std::memcpy(&header, datagram + offset, sizeof header);
        if (header.nlmsg_len < HEADER_SIZE || header.nlmsg_len > length - offset) {
            // A malformed first message fails the dump; a later one only ends this datagram, and
            // the routes before it are kept.
            if (offset == 0)
                return DUMP_BROKEN;
            break;
        }
        if (header.nlmsg_type == NLMSG_ERROR)
            return DUMP_BROKEN;
        if (header.nlmsg_type == NLMSG_DONE)
            return DUMP_DONE;
        // A reply that is not a multipart dump ends with its first datagram.
        if (offset == 0 && !(header.nlmsg_flags & NLM_F_MULTI))
            last = true;
        if (!read_route(datagram + offset, header.nlmsg_len, list))
            return DUMP_NO_MEMORY;
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > length - offset)
            break;
        offset += step;
    }
    return last ? DUMP_DONE : DUMP_MORE;
}

// Reads the dump datagram by datagram until its end.
int read_dump(int descriptor, gateway_list *list)
{
    uint8_t *datagram = (uint8_t *)malloc(DATAGRAM_SIZE);
    if (!datagram)
        return PCP_ERR_NO_MEMORY;
    // Stays in force for each exit that sets no other result: a failed receive, an oversized
    // datagram, the size limit or a broken reply.
    int result = PCP_ERR_RECEIVE;
    size_t total = 0;
    for (;;) {
        // MSG_TRUNC gives the datagram's real size, so a cut one is noticed.
        ssize_t received = recv(descriptor, datagram, DATAGRAM_SIZE, MSG_TRUNC);
        if (received < 0 || (size_t)received > DATAGRAM_SIZE)
            break;
        total += (size_t)received;
        if (total > PCP_ROUTE_DUMP_LIMIT)
            break;
        dump_progress progress = read_datagram(datagram, (size_t)received, list);
        if (progress == DUMP_MORE)
            continue;
        if (progress == DUMP_DONE)
            result = list->count;
        else if (progress == DUMP_NO_MEMORY)
            result = PCP_ERR_NO_MEMORY;
        break;
    }
    free(datagram);
    return result;
}

}  // namespace

int pcp_list_route_gateways(struct sockaddr_in6 **gateways)
{
    if (!gateways)
        return PCP_ERR_BAD_ARGUMENT;
    *gateways = nullptr;
    int descriptor = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (descriptor == -1)
        return PCP_ERR_ADD_SERVER;

    route_dump_request request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 0;
    request.header.nlmsg_pid = (uint32_t)getpid();
    request.route.rtm_family = AF_UNSPEC;
    // No destination is given, so netlink delivers the request to the kernel.
    if (send(descriptor, &request, sizeof request, 0) != (ssize_t)sizeof request) {
        close(descriptor);
        return PCP_ERR_SEND;
    }

    gateway_list list = {nullptr, 0};
    int result = read_dump(descriptor, &list);
    close(descriptor);
    // A count is never negative, so the sign alone tells an error from a result. Zero is a success
    // with a null array.
    if (result < 0) {
        if (result == PCP_ERR_NO_MEMORY)
            pcp_log(PCP_LOG_ERROR, "%s", "Error allocating memory");
        free(list.entries);
        return result;
    }
    *gateways = list.entries;
    return result;
}
