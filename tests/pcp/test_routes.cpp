// Gateway discovery from the main routing table. Each case runs inside the
// network namespace that routes.sh builds for it.
#include "engine_fixture.h"
#include "route_gateways.h"

#include <cstdlib>
#include <fstream>
#include <net/if.h>

namespace {

// Runs a test only when PCP_ROUTES_CASE holds exactly that test's name, because the expected
// gateways exist only in the namespace built for it. In an ordinary run the variable is unset and
// each test is skipped.
class Routes : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *prepared = std::getenv("PCP_ROUTES_CASE");
        const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (!prepared || std::string(prepared) != name)
            GTEST_SKIP() << "needs the routing table routes.sh builds for " << name;
    }

    void TearDown() override
    {
        // The pointer is null after a skip, since googletest still calls TearDown then, and after
        // a test that destroyed the client itself.
        if (client)
            pcp_client_destroy(client, 0);
    }

    std::vector<std::string> gateway_texts()
    {
        struct sockaddr_in6 *gateways = nullptr;
        int count = pcp_list_route_gateways(&gateways);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &gateways[i].sin6_addr, text, sizeof text);
            texts.push_back(std::string(text) + "%" + std::to_string(gateways[i].sin6_scope_id));
        }
        // The array belongs to the caller. With no gateways the pointer may still be null, which
        // free accepts.
        free(gateways);
        return texts;
    }

    // Builds the expected string in the same form as gateway_texts(). The index is looked up at
    // run time because the kernel assigns it when the interface is created.
    std::string on(const char *address, const char *interface)
    {
        return std::string(address) + "%" + std::to_string(if_nametoindex(interface));
    }

    bool logged(const std::string &text) const { return was_logged(text); }

    // Captures for the whole test, including the messages of a client destroyed in TearDown.
    LogCapture log{5};
    pcp_client *client = nullptr;
};

TEST_F(Routes, TwoGateways)
{
    std::vector<std::string> gateways = gateway_texts();
    EXPECT_EQ(gateways, (std::vector<std::string>{on("::ffff:10.0.0.1", "pcpv0"),
                                                  on("::ffff:10.0.1.1", "pcpv1"),
                                                  on("::ffff:10.0.0.1", "pcpv0")}));

    // No server is added by hand, so every slot checked below comes from the discovery done while
    // the client is created.
    client = pcp_client_create(1, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(logged("Found gateway 10.0.0.1. Added as possible PCP server."));
    EXPECT_TRUE(logged("Found gateway 10.0.1.1. Added as possible PCP server."));
    ASSERT_NE(pcp_server_at(client, 0), nullptr);
    ASSERT_NE(pcp_server_at(client, 1), nullptr);
    // Three list entries make two servers, as the repeated gateway gets no slot of its own.
    EXPECT_EQ(pcp_server_at(client, 2), nullptr);
    EXPECT_EQ(pcp_server_at(client, 1)->state, SERVER_PING);

    // One flow per gateway, each from the address towards its gateway.
    struct sockaddr_in source = ipv4_socket_address("0.0.0.0", 5000);
    pcp_flow *list = pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, 300,
                                   nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next_in_list, nullptr);
    struct in6_addr first = address("10.0.0.2");
    struct in6_addr second = address("10.0.1.2");
    EXPECT_EQ(std::memcmp(&list->key.internal_address, &first, 16), 0);
    EXPECT_EQ(std::memcmp(&list->next_in_list->key.internal_address, &second, 16), 0);
}

TEST_F(Routes, Ipv6Default)
{
    client = pcp_client_create(1, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(pcp_server_at(client, 0), nullptr);
    EXPECT_EQ(pcp_server_at(client, 0)->state, SERVER_PING);
    EXPECT_STREQ(pcp_server_at(client, 0)->printable_address, "10.0.0.1");
    // The IPv6 gateways stay behind as idle slots, a link-local one with its
    // interface as scope.
    for (int index : {1, 2}) {
        pcp_server *ipv6 = pcp_server_at(client, index);
        ASSERT_NE(ipv6, nullptr);
        EXPECT_EQ(ipv6->state, SERVER_IDLE);
        EXPECT_EQ(ipv6->family, (uint32_t)AF_INET6);
    }
    struct in6_addr link_local = address("fe80::1");
    // fe80::1 can exist on several links at once, so the lookup needs the interface index besides
    // the address.
    pcp_server *gateway = pcp_server_find(client, &link_local, if_nametoindex("pcpv1"));
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->scope_id, if_nametoindex("pcpv1"));
    EXPECT_TRUE(logged("IPv6 is disabled and IPv6 address of PCP server occurred"));
    EXPECT_TRUE(logged("Failed to initialize gateway  as a PCP server."));

    // A list opened as the analysis opens it has a flow on the idle slot too,
    // which never finishes, so the wait runs to its end.
    struct sockaddr_in source = ipv4_socket_address("0.0.0.0", 5000);
    pcp_flow *list = pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, 300,
                                   nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next_in_list, nullptr);
    EXPECT_EQ(pcp_flow_wait(list, 300, 0), PCP_RESULT_PROCESSING);
    // The second flow belongs to an idle slot and stays waiting for its server, which is why the
    // wait above ends after 300 ms with PROCESSING.
    EXPECT_EQ(list->next_in_list->state, FLOW_WAIT_SERVER);

    // A given IPv4 internal address skips the idle slots.
    struct sockaddr_in given = ipv4_socket_address("10.0.0.2", 5001);
    pcp_flow *only = pcp_flow_open(client, (struct sockaddr *)&given, nullptr, nullptr, 17, 300,
                                   nullptr);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->next_in_list, nullptr);

    // Drops what was logged so far, so that the count below covers the destruction alone.
    LogCapture::lines().clear();
    pcp_client_destroy(client, 0);
    // Keeps TearDown from destroying the client a second time.
    client = nullptr;
    // Three slots but one line: the two idle IPv6 slots end without a message.
    EXPECT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_TRUE(logged("PCP server 10.0.0.1 terminated. "));
}

TEST_F(Routes, ManyRoutes)
{
    // The first line of this table is its column header, so the count is one above the number of
    // IPv4 routes; more than 400 lines still means at least 400 routes.
    std::ifstream table("/proc/net/route");
    int routes = 0;
    for (std::string line; std::getline(table, line);)
        ++routes;
    ASSERT_GT(routes, 400) << "the fixture's table should be large";

    std::vector<std::string> gateways = gateway_texts();
    // However long the table is, the list must hold just these two gateways, in this order.
    EXPECT_EQ(gateways, (std::vector<std::string>{on("::ffff:10.0.0.1", "pcpv0"),
                                                  on("::ffff:10.0.1.1", "pcpv1")}));
    client = pcp_client_create(1, nullptr);
    EXPECT_TRUE(logged("Found gateway 10.0.0.1. Added as possible PCP server."));
    EXPECT_TRUE(logged("Found gateway 10.0.1.1. Added as possible PCP server."));
}

}  // namespace
