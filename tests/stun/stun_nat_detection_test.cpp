// NAT type detection against a scripted server on 127.0.0.1 and 127.0.0.2
// (two ports each). Each row is a server behaviour: which of tests I, II,
// the repeated I (at the changed address) and III it answers, and with which
// mapped address.
#include "CapturedLog.h"
#include "ScriptedStunServer.h"
#include "StunClientHelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using Reply = ScriptedStunServer::Reply;
using Request = ScriptedStunServer::Request;

enum Answer { Silent, Binding, Error };

// How the mapped address of a reply relates to the request's real source.
enum Mapping {
    Own,          // the source itself: not behind a NAT
    OtherIp,      // 192.0.2.50, same port
    OtherPort,    // own address, port + 1
    OtherIpPort,  // 192.0.2.50, port + 2 (a second mapping)
};

struct Behaviour
{
    const char* name;
    Answer testOne;
    bool changedAddress;  // test I reply carries CHANGED-ADDRESS
    Mapping mapping;      // of test I
    Answer testTwo;
    Answer repeatedTestOne;
    Mapping repeatedMapping;
    bool repeatedHasMapped;
    Answer testThree;
    int expected;
    const char* expectedLine;
    const char* absentLine;
};

Bytes MappedTlv(const sockaddr_in& from, Mapping mapping)
{
    const uint16_t port = ntohs(from.sin_port);
    char own[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, own, sizeof(own));
    switch (mapping) {
    case Own:
        return AddressTlv(1, own, port);
    case OtherIp:
        return AddressTlv(1, "192.0.2.50", port);
    case OtherPort:
        return AddressTlv(1, own, static_cast<uint16_t>(port + 1));
    case OtherIpPort:
        return AddressTlv(1, "192.0.2.50", static_cast<uint16_t>(port + 2));
    }
    return {};
}

std::vector<Reply> Respond(const Behaviour& b, const Request& r)
{
    const uint32_t flags = r.ChangeFlags();
    const Bytes errorReply = Message(0x0111, r.TransactionId(), {ErrorCodeTlv(400, "Bad Request")});
    auto reply = [&](Answer answer, int from, Bytes binding) {
        if (answer == Silent)
            return std::vector<Reply>{};
        return std::vector<Reply>{{from, answer == Error ? errorReply : binding}};
    };
    if (r.endpoint == ScriptedStunServer::Primary && flags == 0) {
        Bytes attributes = MappedTlv(r.from, b.mapping);
        const Bytes source = AddressTlv(4, "127.0.0.1", 3478);
        attributes.insert(attributes.end(), source.begin(), source.end());
        if (b.changedAddress) {
            const Bytes changed = AddressTlv(5, "127.0.0.2", 3479);
            attributes.insert(attributes.end(), changed.begin(), changed.end());
        }
        return reply(b.testOne, ScriptedStunServer::Primary, Message(0x0101, r.TransactionId(), {attributes}));
    }
    if (r.endpoint == ScriptedStunServer::Primary && flags == 6)
        return reply(b.testTwo, ScriptedStunServer::AlternateOtherPort, Message(0x0101, r.TransactionId(), {}));
    if (r.endpoint == ScriptedStunServer::AlternateOtherPort && flags == 0)
        return reply(b.repeatedTestOne, ScriptedStunServer::AlternateOtherPort,
                     Message(0x0101, r.TransactionId(),
                             {b.repeatedHasMapped ? MappedTlv(r.from, b.repeatedMapping) : Bytes{}}));
    if (r.endpoint == ScriptedStunServer::Primary && flags == 2)
        return reply(b.testThree, ScriptedStunServer::PrimaryOtherPort, Message(0x0101, r.TransactionId(), {}));
    return {};
}

// Names the row in test listings.
void PrintTo(const Behaviour& behaviour, std::ostream* out)
{
    *out << behaviour.name;
}

class StunNatDetection : public ::testing::TestWithParam<Behaviour>
{
};

}  // namespace

TEST_P(StunNatDetection, Classifies)
{
    const Behaviour& b = GetParam();
    CapturedLog log;
    ScriptedStunServer server([&](const Request& r) { return Respond(b, r); });
    CStunClientHelper client("127.0.0.1");
    EXPECT_EQ(client.DetectNatType(), b.expected);
    EXPECT_TRUE(log.Has("\nPerforming NAT detection\n\nPerforming test one\n"));
    if (b.expectedLine) {
        EXPECT_TRUE(log.Has(b.expectedLine)) << log.Text();
    }
    if (b.absentLine) {
        EXPECT_FALSE(log.Has(b.absentLine));
    }

    // Every test of the run leaves from the same local port.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const Request& r : requests)
        EXPECT_EQ(r.from.sin_port, requests[0].from.sin_port);
    EXPECT_GE(ntohs(requests[0].from.sin_port), 10000);
    EXPECT_LE(ntohs(requests[0].from.sin_port), 39999);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Behaviours, StunNatDetection, ::testing::Values(
    Behaviour{"OpenInternet", Binding, true, Own, Binding, Silent, Own, true, Silent, NatType::OpenInternet,
              "\nPerforming test two\n", nullptr},
    Behaviour{"OpenInternetErrorToTestTwo", Binding, true, Own, Error, Silent, Own, true, Silent,
              NatType::OpenInternet, nullptr, nullptr},
    Behaviour{"SymmetricUdpFirewall", Binding, true, Own, Silent, Binding, Own, true, Binding,
              NatType::SymmetricUdpFirewall, "\nPerforming test two\n", "Performing test three"},
    Behaviour{"UdpBlocked", Silent, true, Own, Silent, Silent, Own, true, Silent, NatType::FirewallBlocksUdp,
              "\nFailed to receive a response after maximum re-transmissions. Transaction aborted.\n", nullptr},
    Behaviour{"ErrorToTestOne", Error, true, Own, Binding, Binding, Own, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived an error response:\nSTUN header: Message Type = 0x111,", nullptr},
    Behaviour{"NoChangedAddress", Binding, false, OtherIp, Binding, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived a response that is missing attributes:\nSTUN header: ", nullptr},
    Behaviour{"FullCone", Binding, true, OtherIp, Binding, Silent, OtherIp, true, Silent, NatType::FullConeNat,
              nullptr, "Performing test two"},
    Behaviour{"OwnAddressOtherPortIsANat", Binding, true, OtherPort, Binding, Silent, OtherPort, true, Silent,
              NatType::FullConeNat, nullptr, "Performing test two"},
    Behaviour{"FullConeErrorToTestTwo", Binding, true, OtherIp, Error, Silent, OtherIp, true, Silent,
              NatType::FullConeNat, nullptr, nullptr},
    Behaviour{"AlternateSilent", Binding, true, OtherIp, Silent, Silent, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nPerforming test one by sending request to the changed address which "
              "was sent in response to previous request to test one\n", "Performing test three"},
    Behaviour{"ErrorToRepeatedTestOne", Binding, true, OtherIp, Silent, Error, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived an error response:STUN header: Message Type = 0x111,", nullptr},
    Behaviour{"RepeatedTestOneWithoutMapped", Binding, true, OtherIp, Silent, Binding, OtherIp, false, Binding,
              NatType::ErrorDetectingNat, "\nReceived a response that is missing attributes:\nSTUN header: ", nullptr},
    Behaviour{"Symmetric", Binding, true, OtherIp, Silent, Binding, OtherIpPort, true, Binding,
              NatType::SymmetricNat, nullptr, "Performing test three"},
    Behaviour{"RestrictedCone", Binding, true, OtherIp, Silent, Binding, OtherIp, true, Binding,
              NatType::RestrictedConeNat, "\nPerforming test three\n", nullptr},
    Behaviour{"RestrictedConeErrorToTestThree", Binding, true, OtherIp, Silent, Binding, OtherIp, true, Error,
              NatType::RestrictedConeNat, "\nPerforming test three\n", nullptr},
    Behaviour{"RestrictedPortCone", Binding, true, OtherIp, Silent, Binding, OtherIp, true, Silent,
              NatType::RestrictedPortConeNat, "\nPerforming test three\n", nullptr}),
    [](const ::testing::TestParamInfo<Behaviour>& info) { return std::string(info.param.name); });
// clang-format on
