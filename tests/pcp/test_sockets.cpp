// The default socket operations and server registration.
#include "engine_fixture.h"
#include "server_setup.h"
#include "udp_socket.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

// Asks the kernel which port the socket got and returns it in host byte order. If getsockname
// fails, the zeroed structure makes the result 0.
uint16_t bound_port(int socket_fd)
{
    struct sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(socket_fd, (struct sockaddr *)&local, &length);
    return ntohs(local.sin_port);
}

// Occupies a UDP port on all IPv4 addresses. SO_REUSEADDR is not set, so a later bind to the same
// port fails while this socket is open. The caller owns the descriptor and must close it to free
// the port.
int take_port(uint16_t port)
{
    int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in local = ipv4_socket_address("0.0.0.0", port);
    EXPECT_EQ(bind(socket_fd, (struct sockaddr *)&local, sizeof local), 0);
    return socket_fd;
}

TEST(ClientSocket, BindsTheNextFreePortAbove5350)
{
    pcp_client *first = pcp_client_create(0, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bound_port(pcp_client_socket(first)), 5350);
    // Destroying the client gives port 5350 back; otherwise take_port could not bind it below.
    pcp_client_destroy(first, 0);

    int taken = take_port(5350);
    pcp_client *second = pcp_client_create(0, nullptr);
    EXPECT_EQ(bound_port(pcp_client_socket(second)), 5351);
    int also_taken = take_port(5352);
    // Now 5350 and 5352 are held by plain sockets and 5351 by the second client, so the search has
    // to step over three ports to reach 5353.
    pcp_client *third = pcp_client_create(0, nullptr);
    EXPECT_EQ(bound_port(pcp_client_socket(third)), 5353);
    pcp_client_destroy(third, 0);
    pcp_client_destroy(second, 0);
    close(also_taken);
    close(taken);
}

TEST(ClientSocket, ReceiveReportsTheDatagramsDestination)
{
    int client_fd = pcp_udp_open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client_fd, 0);
    uint8_t buffer[16] = {};
    struct sockaddr_storage sender = {};
    socklen_t sender_length = sizeof sender;
    struct sockaddr_in6 destination = {};
    // Nothing has been sent yet. The call must return at once and not wait for a datagram.
    EXPECT_EQ(pcp_udp_receive(client_fd, buffer, sizeof buffer, 0, (struct sockaddr *)&sender,
                              &sender_length, &destination),
              PCP_ERR_WOULD_BLOCK);

    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = ipv4_socket_address("127.0.0.5", 5350);
    const char datagram[] = "abcd";
    // The length 4 leaves out the string's terminating zero, and the receive below must report the
    // same 4 bytes.
    sendto(peer, datagram, 4, 0, (struct sockaddr *)&to, sizeof to);
    // Since the receive does not wait, poll gives the datagram up to a second to arrive.
    struct pollfd readable = {client_fd, POLLIN, 0};
    poll(&readable, 1, 1000);
    EXPECT_EQ(pcp_udp_receive(client_fd, buffer, sizeof buffer, 0, (struct sockaddr *)&sender,
                              &sender_length, &destination),
              4);
    // The destination comes back in IPv6 form even for an IPv4 datagram, while the sender's
    // address keeps its own family.
    EXPECT_EQ(destination.sin6_family, AF_INET6);
    struct in6_addr expected = address("127.0.0.5");
    EXPECT_EQ(std::memcmp(&destination.sin6_addr, &expected, 16), 0);
    EXPECT_EQ(destination.sin6_scope_id, 0u);
    EXPECT_EQ(sender.ss_family, AF_INET);

    // Without a source address nothing is sent (the code follows errno).
    errno = 0;
    // The null argument is the source address. errno is cleared first because a value left by an
    // earlier call could select a code other than PCP_ERR_SEND.
    EXPECT_EQ(pcp_udp_send(client_fd, datagram, 4, 0, nullptr, (struct sockaddr *)&to, sizeof to),
              PCP_ERR_SEND);
    close(peer);
    pcp_udp_close(client_fd);
}

// UDP datagrams this network namespace has sent.
long udp_datagrams_sent()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    // The file describes each protocol in two lines, column names and then values, both starting
    // with the protocol's name. Reading them in pairs keeps the two together.
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream name_stream(names), value_stream(values);
        std::string name, value;
        // Both lines are read word by word in step, so a value belongs to the name in the same
        // column: "Udp: InDatagrams NoPorts InErrors OutDatagrams" over "Udp: 7 0 0 9" gives 9.
        while (name_stream >> name && value_stream >> value)
            if (name == "OutDatagrams")
                return std::stol(value);
    }
    // Reached when the file cannot be read or has no such column; the caller's check for a value
    // of at least 0 then stops the test.
    return -1;
}

TEST(SourceSelection, SendsNothing)
{
    // The counter covers the whole network namespace, so a datagram sent by another process in it
    // during the test would also break the final comparison.
    long before = udp_datagrams_sent();
    ASSERT_GE(before, 0);
    struct sockaddr_in gateway = ipv4_socket_address("127.0.0.2", 5351);
    struct in6_addr source = {};
    EXPECT_EQ(pcp_pick_source_v4(&gateway, &source), nullptr);
    struct in6_addr expected = address("127.0.0.1");
    EXPECT_EQ(std::memcmp(&source, &expected, 16), 0);
    struct sockaddr_in6 loopback = {};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    EXPECT_EQ(pcp_pick_source_v6(&loopback, &source, nullptr), nullptr);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&source));
    EXPECT_EQ(udp_datagrams_sent(), before);
}

TEST(ServerRegistration, PortsVersionsAndFamilies)
{
    LogCapture log{5};
    pcp_client *client = pcp_client_create(0, nullptr);
    struct sockaddr_in gateway = ipv4_socket_address("127.0.0.2", 0);
    int index = pcp_server_add(client, (struct sockaddr *)&gateway, 1);
    ASSERT_EQ(index, 0);
    pcp_server *server = pcp_server_at(client, index);
    // The port 0 given above stands for the default, 5351. The last argument of the registration
    // is the version.
    EXPECT_EQ(ntohs(server->port), 5351);
    EXPECT_EQ(server->version, 1);
    // Registration goes further than filling a slot: the server is already in SERVER_PING, with
    // its source address chosen.
    EXPECT_EQ(server->state, SERVER_PING);
    EXPECT_STREQ(server->printable_address, "127.0.0.2");
    struct in6_addr source = address("127.0.0.1");
    EXPECT_EQ(std::memcmp(&server->source_address, &source, 16), 0);

    // Registered again with another port: the same slot, set up again.
    gateway.sin_port = htons(6000);
    // The address alone identifies the server here, so index 0 comes back. The new port has to
    // appear both in the slot and in its ready-made socket address.
    EXPECT_EQ(pcp_server_add(client, (struct sockaddr *)&gateway, 2), 0);
    server = pcp_server_at(client, 0);
    EXPECT_EQ(ntohs(server->port), 6000);
    EXPECT_EQ(ntohs(((struct sockaddr_in *)&server->socket_address)->sin_port), 6000);
    EXPECT_EQ(server->version, 2);

    // An IPv6 server cannot be used with the IPv4 socket: its slot is given back.
    struct sockaddr_in6 ipv6 = {};
    ipv6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &ipv6.sin6_addr);
    EXPECT_EQ(pcp_server_add(client, (struct sockaddr *)&ipv6, 2), PCP_ERR_ADD_SERVER);
    // Slot 1 would have been the next one used; a null lookup shows that it is free again.
    EXPECT_EQ(pcp_server_at(client, 1), nullptr);
    EXPECT_EQ(LogCapture::lines().back().text, "Failed to add PCP server ");

    // No route towards the server: no source address.
    struct sockaddr_in unreachable = ipv4_socket_address("192.0.2.1", 0);
    // This relies on a network namespace without a route to 192.0.2.1. With a default route a
    // source address would be found and the registration would not fail here.
    EXPECT_EQ(pcp_server_add(client, (struct sockaddr *)&unreachable, 2), PCP_ERR_ADD_SERVER);
    // The whole capture is searched because the failed registration may log further lines after
    // this one.
    EXPECT_TRUE(std::any_of(LogCapture::lines().begin(), LogCapture::lines().end(),
                            [](const LogLine &line) {
                                return line.text ==
                                       "Error (failed to connect to peer for src addr "
                                       "selection.) occurred while registering a new PCP "
                                       "server 192.0.2.1";
                            }));
    pcp_client_destroy(client, 0);
}

}  // namespace
