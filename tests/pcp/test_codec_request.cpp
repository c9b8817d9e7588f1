/*
 * Checks the exact bytes that pcp_build_request writes into a flow, for protocol versions 2 and 1
 * and for version 0, which is NAT-PMP. Expected requests are put together from hex strings, where
 * spaces and bars only separate fields. A fixture makes one flow on one server, a case then edits
 * that flow, and the build reads the server's version and the flow's key and options. The version
 * therefore has to be on the server before the build is called. The remaining tests cover reuse of
 * the buffer, combinations that give null, and a flow without its server.
 */
#include "client_fixture.h"
#include "codec.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Pieces of the expected requests.
const std::string INTERNAL = "00 00 00 00 00 00 00 00 00 00 ff ff c0 a8 01 0a";   // ::ffff:192.168.1.10
const std::string ANY_V4 = "00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00";     // ::ffff:0.0.0.0
const std::string PEER = "00 00 00 00 00 00 00 00 00 00 ff ff cb 00 71 05";       // ::ffff:203.0.113.5
const std::string FILTER = "00 00 00 00 00 00 00 00 00 00 ff ff c6 33 64 00";     // ::ffff:198.51.100.0
const std::string THIRD = "00 00 00 00 00 00 00 00 00 00 ff ff c0 a8 01 14";      // ::ffff:192.168.1.20
const std::string NONCE = "01 02 03 04 05 06 07 08 09 0a 0b 0c";
const std::string LIFETIME_300 = "00 00 01 2c";
const std::string PORTS = "13 88 17 70";  // internal 5000, suggested external 6000

// 60 bytes: a 24-byte header, the 12-byte nonce, protocol 17 (0x11) with three zero bytes, two
// ports and the suggested address.
const std::string MAP_V2 = "02 01 00 00 |" + LIFETIME_300 + "|" + INTERNAL + "|" + NONCE +
                           "| 11 00 00 00 |" + PORTS + "|" + ANY_V4;
// Version 1 carries no nonce, so the same mapping takes 60 - 12 = 48 bytes.
const std::string MAP_V1 = "01 01 00 00 |" + LIFETIME_300 + "|" + INTERNAL +
                           "| 11 00 00 00 |" + PORTS + "|" + ANY_V4;
// The MAP layout followed by the peer: port 0x0d96 = 3478, two zero bytes and the 16-byte address,
// 80 bytes in all.
const std::string PEER_V2 = "02 02 00 00 |" + LIFETIME_300 + "|" + INTERNAL + "|" + NONCE +
                            "| 11 00 00 00 |" + PORTS + "|" + ANY_V4 + "| 0d 96 00 00 |" + PEER;
const std::string PEER_V1 = "01 02 00 00 |" + LIFETIME_300 + "|" + INTERNAL +
                            "| 11 00 00 00 |" + PORTS + "|" + ANY_V4 + "| 0d 96 00 00 |" + PEER;
// An option's last two header bytes count its data without the 4-byte header: 0x14 = 20 for
// FILTER, 0 for PREFER_FAILURE, 0x10 = 16 for THIRD_PARTY. Together that is 24 + 4 + 20 = 48
// bytes, in this fixed order.
const std::string ALL_OPTIONS = "03 00 00 14 | 00 78 00 50 |" + FILTER +  // FILTER /120, port 80
                                "| 02 00 00 00"                            // PREFER_FAILURE
                                "| 01 00 00 10 |" + THIRD;                 // THIRD_PARTY

void make_peer(pcp_flow *flow)
{
    flow->key.opcode = PCP_OPCODE_PEER;
    flow->key.peer_address = address("203.0.113.5");
    flow->key.peer_port = htons(3478);
}

void add_all_options(pcp_flow *flow)
{
    flow->filter = 1;
    flow->filter_prefix_length = 120;
    flow->filter_port = htons(80);
    flow->filter_address = address("198.51.100.0");
    flow->prefer_failure = 1;
    flow->third_party = 1;
    flow->third_party_address = address("192.168.1.20");
}

void make_announce(pcp_flow *flow)
{
    flow->key.opcode = PCP_OPCODE_ANNOUNCE;
    flow->key.protocol = 0;
    flow->key.internal_port = 0;
    flow->lifetime = 0;
}

// The adjust function runs on a finished fixture flow just before the build. An empty expected
// string stands for a message of length 0, not for a null result.
struct RequestCase {
    const char *name;
    uint8_t server_version;
    std::function<void(pcp_flow *)> adjust;
    std::string expected;
};

// Entries copy the strings above while globals are being initialised, which happens in order of
// definition, so those strings have to stay above this table.
const RequestCase request_cases[] = {
    {"MAP v2", 2, [](pcp_flow *) {}, MAP_V2},
    {"MAP v1", 1, [](pcp_flow *) {}, MAP_V1},
    {"PEER v2", 2, make_peer, PEER_V2},
    {"PEER v1", 1, make_peer, PEER_V1},
    {"MAP v2 with FILTER, PREFER_FAILURE and THIRD_PARTY", 2, add_all_options, MAP_V2 + ALL_OPTIONS},
    {"PEER v1 with PREFER_FAILURE", 1,
     [](pcp_flow *flow) {
         make_peer(flow);
         flow->prefer_failure = 1;
     },
     PEER_V1 + "02 00 00 00"},
    {"ANNOUNCE v2 ignores the option flags", 2,
     [](pcp_flow *flow) {
         // The flags are set on top of ANNOUNCE, yet the expected request stays the bare 24-byte
         // header.
         make_announce(flow);
         add_all_options(flow);
     },
     "02 00 00 00 | 00 00 00 00 |" + INTERNAL},
    {"NAT-PMP external-address request", 0, make_announce, "00 00"},
    {"NAT-PMP UDP mapping", 0, [](pcp_flow *) {}, "00 01 00 00 |" + PORTS + "|" + LIFETIME_300},
    {"NAT-PMP TCP mapping", 0, [](pcp_flow *flow) { flow->key.protocol = 6; },
     "00 02 00 00 |" + PORTS + "|" + LIFETIME_300},
    {"NAT-PMP ICMP mapping is empty", 0, [](pcp_flow *flow) { flow->key.protocol = 1; }, ""},
    {"NAT-PMP PEER is empty", 0, make_peer, ""},
};

// A UDP MAP flow for 192.168.1.10:5000, suggested external 0.0.0.0:6000,
// lifetime 300, on a server of the given version.
struct RequestFixture {
    TestClient t;
    pcp_flow *flow = nullptr;

    explicit RequestFixture(uint8_t version)
    {
        const int index = t.add_server("192.0.2.1");
        // Set after the server is added, because pcp_build_request picks the wire format from this
        // field.
        t.server(index)->version = version;
        pcp_flow_key key = {};
        key.opcode = PCP_OPCODE_MAP;
        key.internal_address = address("192.168.1.10");
        key.server_address = address("192.0.2.1");
        key.protocol = 17;
        key.internal_port = htons(5000);
        const std::vector<uint8_t> nonce = bytes(NONCE);
        // Copies the size of the key's field, so NONCE must spell at least that many bytes; it
        // spells 12.
        std::memcpy(key.nonce, nonce.data(), sizeof key.nonce);
        flow = t.add_flow(index, key);
        flow->lifetime = 300;
        flow->external_address = address("0.0.0.0");
        flow->external_port = htons(6000);
    }

    std::vector<uint8_t> built() const
    {
        return std::vector<uint8_t>(flow->message, flow->message + flow->message_length);
    }
};

TEST(BuildRequest, RequestBytesOfEveryForm)
{
    for (const RequestCase &c : request_cases) {
        SCOPED_TRACE(c.name);
        // A new client and flow for each case, so no adjustment carries over to the next one.
        RequestFixture f(c.server_version);
        c.adjust(f.flow);
        uint8_t *message = pcp_build_request(f.flow);
        ASSERT_NE(message, nullptr);
        // The result is the flow's own buffer, not a separate copy.
        EXPECT_EQ(message, f.flow->message);
        EXPECT_EQ(f.built(), bytes(c.expected));
    }
}

TEST(BuildRequest, RebuildForAnotherVersionLeavesNoStaleBytes)
{
    RequestFixture f(2);
    add_all_options(f.flow);
    ASSERT_NE(pcp_build_request(f.flow), nullptr);
    // 60 bytes of MAP v2 plus 48 bytes of options.
    ASSERT_EQ(f.flow->message_length, 108u);

    f.flow->filter = f.flow->prefer_failure = f.flow->third_party = 0;
    f.t.server(0)->version = 1;
    ASSERT_NE(pcp_build_request(f.flow), nullptr);
    EXPECT_EQ(f.built(), bytes(MAP_V1));
    // The second request ends at byte 48, while the first one filled the same buffer up to byte
    // 108. The rest has to be zero again.
    for (size_t i = 48; i < PCP_MAX_MESSAGE; ++i)
        ASSERT_EQ(f.flow->message[i], 0) << "byte " << i;

    f.t.server(0)->version = 0;
    // NAT-PMP has no ICMP mapping: the build still succeeds, but with length 0 and a cleared
    // buffer.
    f.flow->key.protocol = 1;
    ASSERT_NE(pcp_build_request(f.flow), nullptr);
    EXPECT_EQ(f.flow->message_length, 0u);
    for (size_t i = 0; i < PCP_MAX_MESSAGE; ++i)
        ASSERT_EQ(f.flow->message[i], 0) << "byte " << i;
}

// Differs from the empty NAT-PMP requests: here the result is null, the flow gets no buffer, and
// one line is logged at level 1.
TEST(BuildRequest, UnsupportedOperationsGiveNull)
{
    const struct {
        const char *name;
        uint8_t version;
        uint8_t opcode;
    } cases[] = {
        {"MAP on version 3", 3, PCP_OPCODE_MAP},
        {"PEER on version 3", 3, PCP_OPCODE_PEER},
        {"unknown opcode", 2, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RequestFixture f(c.version);
        f.flow->key.opcode = c.opcode;
        LogCapture log;
        EXPECT_EQ(pcp_build_request(f.flow), nullptr);
        EXPECT_EQ(f.flow->message, nullptr);
        EXPECT_EQ(f.flow->message_length, 0u);
        EXPECT_EQ(log.lines(), (std::vector<LogLine>{{1, "Unsupported operation."}}));
    }
}

TEST(BuildRequest, NothingIsBuiltWithoutAFlowOrItsServer)
{
    EXPECT_EQ(pcp_build_request(nullptr), nullptr);
    RequestFixture f(2);
    // The flow still refers to this slot; marking it free is enough to make its server count as
    // gone.
    f.t.client->servers[0].state = SERVER_FREE;
    EXPECT_EQ(pcp_build_request(f.flow), nullptr);
    EXPECT_EQ(f.flow->message, nullptr);
}

} // namespace
