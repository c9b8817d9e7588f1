/*
 * Feeds hand-written datagrams to pcp_check_response and then to pcp_parse_response, and compares
 * the results with a table. The check judges size, response bit and version and logs what it
 * rejects; the parser turns the bytes into the response's fields. Both run on the same response
 * for each case, and the parser runs even after a rejection, because the two have different
 * limits. A last test fills the key with garbage first, to show that the parser leaves none of it
 * behind.
 */
#include "bytes.h"
#include "codec.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

const std::string ZERO12 = "00 00 00 00 00 00 00 00 00 00 00 00";
const std::string NONCE = "01 02 03 04 05 06 07 08 09 0a 0b 0c";
const std::string EXTERNAL = "00 00 00 00 00 00 00 00 00 00 ff ff c6 33 64 07";  // ::ffff:198.51.100.7
const std::string PEER = "00 00 00 00 00 00 00 00 00 00 ff ff cb 00 71 05";      // ::ffff:203.0.113.5
// Lifetime 120, epoch 0x1234; ports internal 5000, assigned external 40000.
const std::string TIMES = "00 00 00 78 | 00 00 12 34";
// 0x1388 = 5000 and 0x9c40 = 40000.
const std::string PORTS = "13 88 9c 40";

// Builds the 24-byte answer header: version and opcode, a zero byte, result code 0, lifetime,
// epoch and 12 zero bytes. The opcode byte includes the response bit, so 0x81 is an answer to
// opcode 1. It reads TIMES and ZERO12 during initialisation of the strings below, so both must be
// defined before them.
std::string header(const char *version_and_opcode)
{
    return std::string(version_and_opcode) + " 00 00 |" + TIMES + "|" + ZERO12;
}
// 24 + 12 + 4 + 4 + 16 = 60 bytes, the least a version 2 MAP answer may have.
const std::string MAP_V2 = header("02 81") + "|" + NONCE + "| 11 00 00 00 |" + PORTS + "|" + EXTERNAL;
// 80 bytes: the MAP layout with protocol 6, then peer port 3478, two zero bytes and the peer
// address.
const std::string PEER_V2 = header("02 82") + "|" + NONCE + "| 06 00 00 00 |" + PORTS + "|" +
                            EXTERNAL + "| 0d 96 00 00 |" + PEER;
const std::string MAP_V1 = header("01 81") + "| 11 00 00 00 |" + PORTS + "|" + EXTERNAL;
const std::string PEER_V1 = header("01 82") + "| 06 00 00 00 |" + PORTS + "|" + EXTERNAL +
                            "| 0d 96 00 00 |" + PEER;

// Joins the pieces without a separator, so "00" 1040 times is 1040 bytes. With 0 times the result
// is empty.
std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// What a parsed answer holds; ports in host order for reading.
struct Parsed {
    uint32_t version;
    // NAT-PMP sends two bytes here, so 01 02 is expected as 0x0102.
    uint32_t result_code;
    uint32_t lifetime;
    uint32_t epoch;
    // Without the response bit. A NAT-PMP TCP mapping arrives as opcode 2 but is expected as
    // opcode 1 with protocol 6; its 8-byte error answer keeps opcode 2 and protocol 0.
    uint8_t opcode;
    uint8_t protocol;
    uint16_t internal_port;
    uint16_t external_port;
    const char *external_address;  // null: zero
    bool nonce;                    // NONCE, else zero
    uint16_t peer_port;
    const char *peer_address;      // null: zero
};

// One datagram with the expected outcome of both functions. The parse result does not follow from
// the check result: 61 bytes fail the check but parse, while 56 bytes pass the check and fail to
// parse.
struct ResponseCase {
    const char *name;
    std::string datagram;
    // A smaller value cuts the datagram short, a larger one claims bytes beyond it, as with 1104
    // for a 60-byte MAP answer.
    int size;  // -1: the datagram's length
    int check;
    // Empty means that the check must log nothing.
    std::optional<LogLine> check_log;
    int parse;
    // Left empty where parsing fails, as the fields are then not compared.
    std::optional<Parsed> parsed;
};

const Parsed map_v2 = {2, 0, 120, 0x1234, 1, 17, 5000, 40000, "198.51.100.7", true, 0, nullptr};
const Parsed peer_v2 = {2, 0, 120, 0x1234, 2, 6, 5000, 40000, "198.51.100.7", true, 3478, "203.0.113.5"};
const Parsed map_v1 = {1, 0, 120, 0x1234, 1, 17, 5000, 40000, "198.51.100.7", false, 0, nullptr};
const Parsed peer_v1 = {1, 0, 120, 0x1234, 2, 6, 5000, 40000, "198.51.100.7", false, 3478, "203.0.113.5"};

// The size cases surround the check's rules: at most 1100 bytes, a multiple of 4, and not empty.
// The 1100-byte datagram is 60 + 1040. Only PCP versions need the response bit, so a NAT-PMP
// datagram without it passes. In NAT-PMP the opcode and the size must agree: 12 bytes go with
// opcode 0 (external address) and 16 bytes with a mapping opcode, and swapping them fails in the
// parser, not in the check.
const ResponseCase response_cases[] = {
    // Sizes.
    {"empty", "", -1, 0, LogLine{2, "Received packet with invalid size 0)"}, PCP_ERR_RECEIVE, {}},
    {"2 bytes", "00 00", -1, 0, LogLine{2, "Received packet with invalid size 2)"}, PCP_ERR_RECEIVE, {}},
    {"10 bytes", "00 80 00 00 00 00 00 00 00 00", -1, 0,
     LogLine{2, "Received packet with invalid size 10)"}, PCP_ERR_RECEIVE, {}},
    {"61 bytes", MAP_V2 + "00", -1, 0, LogLine{2, "Received packet with invalid size 61)"},
     PCP_OK, map_v2},
    {"above 1100", MAP_V2, 1104, 0, LogLine{2, "Received packet with invalid size 1104)"},
     PCP_ERR_RECEIVE, {}},
    {"1100 bytes", MAP_V2 + repeat("00", 1040), -1, 1, {}, PCP_OK, map_v2},
    // The header checks.
    {"PCP without the R bit", "02 01 00 00 |" + TIMES + "|" + ZERO12, -1, 0,
     LogLine{2, "Received packet without response bit set"}, PCP_ERR_RECEIVE, {}},
    {"version 3", header("03 81"), -1, 0,
     LogLine{2, "Received PCP msg using unsupported PCP version 3"}, PCP_ERR_VERSION, {}},
    {"version 255", header("ff 81"), -1, 0,
     LogLine{2, "Received PCP msg using unsupported PCP version 255"}, PCP_ERR_VERSION, {}},
    {"NAT-PMP without the R bit", "00 01 00 03 | 00 00 00 09", -1, 1, {}, PCP_OK,
     Parsed{0, 3, 0, 9, 1, 0, 0, 0, nullptr, false, 0, nullptr}},
    // PCP answers.
    {"ANNOUNCE v2", "02 80 00 00 |" + TIMES + "|" + ZERO12, -1, 1, {}, PCP_OK,
     Parsed{2, 0, 120, 0x1234, 0, 0, 0, 0, nullptr, false, 0, nullptr}},
    {"MAP v2 of 56 bytes", MAP_V2, 56, 1, {}, PCP_ERR_RECEIVE, {}},
    {"MAP v2 of 60 bytes", MAP_V2, -1, 1, {}, PCP_OK, map_v2},
    {"MAP v2 with option bytes", MAP_V2 + "| 02 00 00 00 | 7f 7f 7f 7f", -1, 1, {}, PCP_OK, map_v2},
    {"PEER v2", PEER_V2, -1, 1, {}, PCP_OK, peer_v2},
    {"PEER v2 of 76 bytes", PEER_V2, 76, 1, {}, PCP_ERR_RECEIVE, {}},
    {"MAP v1", MAP_V1, -1, 1, {}, PCP_OK, map_v1},
    {"PEER v1", PEER_V1, -1, 1, {}, PCP_OK, peer_v1},
    {"error answer of 24 bytes with opcode 1", "02 81 00 08 |" + TIMES + "|" + ZERO12, -1, 1, {},
     PCP_ERR_RECEIVE, {}},
    {"v1 answer below 24 bytes", "01 81 00 00 |" + TIMES + "| 00 00 00 00 00 00 00 00", -1, 1, {},
     PCP_ERR_RECEIVE, {}},
    {"unknown opcode", header("02 83") + "| 00 00 00 00", -1, 1, {}, PCP_ERR_RECEIVE, {}},
    // NAT-PMP answers.
    {"NAT-PMP external address", "00 80 01 02 | 00 00 00 09 | c6 33 64 07", -1, 1, {}, PCP_OK,
     Parsed{0, 0x0102, 0, 9, 0, 0, 0, 0, "198.51.100.7", false, 0, nullptr}},
    {"NAT-PMP UDP mapping", "00 81 00 00 | 00 00 00 09 |" + PORTS + "| 00 00 01 2c", -1, 1, {},
     PCP_OK, Parsed{0, 0, 300, 9, 1, 17, 5000, 40000, nullptr, false, 0, nullptr}},
    {"NAT-PMP TCP mapping", "00 82 00 00 | 00 00 00 09 |" + PORTS + "| 00 00 01 2c", -1, 1, {},
     PCP_OK, Parsed{0, 0, 300, 9, 1, 6, 5000, 40000, nullptr, false, 0, nullptr}},
    {"NAT-PMP short error answer", "00 82 00 03 | 00 00 00 09", -1, 1, {}, PCP_OK,
     Parsed{0, 3, 0, 9, 2, 0, 0, 0, nullptr, false, 0, nullptr}},
    {"NAT-PMP mapping opcode at 12 bytes", "00 81 00 00 | 00 00 00 09 | c6 33 64 07", -1, 1, {},
     PCP_ERR_RECEIVE, {}},
    {"NAT-PMP external-address opcode at 16 bytes",
     "00 80 00 00 | 00 00 00 09 |" + PORTS + "| 00 00 01 2c", -1, 1, {}, PCP_ERR_RECEIVE, {}},
    {"NAT-PMP of 20 bytes", "00 81 00 00 | 00 00 00 09 |" + PORTS + "| 00 00 01 2c | 00 00 00 00",
     -1, 1, {}, PCP_ERR_RECEIVE, {}},
};

std::string text_of(const struct in6_addr &address)
{
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator, so inet_ntop does
    // not return null for lack of space.
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &address, text, sizeof text);
}

std::string expected_address(const char *text)
{
    return text ? text_of(address(text)) : "::";
}

TEST(ReceiveResponse, CheckAndParseOfEveryForm)
{
    for (const ResponseCase &c : response_cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so fields that the parser does not set and bytes past the datagram
        // read as zero.
        auto response = std::make_unique<pcp_response>();
        const std::vector<uint8_t> datagram = bytes(c.datagram);
        // Must come before the copy, which has no bound of its own.
        ASSERT_LE(datagram.size(), sizeof response->datagram);
        std::copy(datagram.begin(), datagram.end(), response->datagram);
        response->size = c.size >= 0 ? c.size : static_cast<int>(datagram.size());

        {
            LogCapture log;
            EXPECT_EQ(pcp_check_response(response.get()), c.check);
            // Compared before the parser is called, so only lines from the check count.
            EXPECT_EQ(log.lines(), c.check_log ? std::vector<LogLine>{*c.check_log}
                                               : std::vector<LogLine>{});
        }
        // Stops the whole test on a mismatch, since the fields below would mean nothing.
        ASSERT_EQ(pcp_parse_response(response.get()), c.parse);
        if (!c.parsed)
            continue;
        const Parsed &p = *c.parsed;
        EXPECT_EQ(response->version, p.version);
        EXPECT_EQ(response->result_code, p.result_code);
        EXPECT_EQ(response->lifetime, p.lifetime);
        EXPECT_EQ(response->epoch, p.epoch);
        EXPECT_EQ(response->key.opcode, p.opcode);
        EXPECT_EQ(response->key.protocol, p.protocol);
        // The response holds ports in network byte order, unlike the table.
        EXPECT_EQ(ntohs(response->key.internal_port), p.internal_port);
        EXPECT_EQ(ntohs(response->external_port), p.external_port);
        EXPECT_EQ(text_of(response->external_address), expected_address(p.external_address));
        EXPECT_EQ(ntohs(response->key.peer_port), p.peer_port);
        EXPECT_EQ(text_of(response->key.peer_address), expected_address(p.peer_address));
        // Version 1 and NAT-PMP answers carry no nonce, and the key must then hold 12 zero bytes.
        const std::vector<uint8_t> nonce = p.nonce ? bytes(NONCE) : std::vector<uint8_t>(12, 0);
        EXPECT_EQ(std::vector<uint8_t>(response->key.nonce, response->key.nonce + 12), nonce);
    }
}

TEST(ReceiveResponse, ParseClearsTheKeyBytesItDoesNotRead)
{
    auto response = std::make_unique<pcp_response>();
    // A key field that the parser neither reads nor clears would keep 0xAB and fail the comparison
    // at the end.
    std::memset(&response->key, 0xAB, sizeof response->key);
    const std::vector<uint8_t> datagram = bytes(MAP_V2);
    std::memcpy(response->datagram, datagram.data(), datagram.size());
    response->size = static_cast<int>(datagram.size());
    ASSERT_EQ(pcp_parse_response(response.get()), PCP_OK);

    pcp_flow_key expected = {};
    expected.opcode = PCP_OPCODE_MAP;
    // The temporary vector lives until the end of this statement, long enough for the copy.
    std::memcpy(expected.nonce, bytes(NONCE).data(), sizeof expected.nonce);
    expected.protocol = 17;
    expected.internal_port = htons(5000);
    // Covers the whole key, so the internal, server and peer addresses, which a MAP answer does
    // not contain, have to be zero as well.
    EXPECT_EQ(std::memcmp(&response->key, &expected, sizeof expected), 0);
}

} // namespace
