// NAT type detection against a scripted server on 127.0.0.1 and 127.0.0.2
// (two ports each). Each row is a server behaviour: which of tests I, II,
// the repeated I (at the changed address) and III it answers, how and from
// where, and with which mapped address.
#include "CapturedLog.h"
#include "ScriptedStunServer.h"
#include "StunClientHelper.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using Reply = ScriptedStunServer::Reply;
using Request = ScriptedStunServer::Request;

enum Answer {
    Silent,
    Binding,    // a Binding Response from where the test asks
    Error,      // error 400 from where the test asks
    Refused,    // error 420 from the primary address: CHANGE-REQUEST refused
    Unchanged,  // a Binding Response from the primary address: CHANGE-REQUEST ignored
    WrongPort,  // test II: from the other IP but the server's port (127.0.0.2:3478)
    WrongIp,    // test II: 127.0.0.1:3479; test III: from the other IP (127.0.0.2:3479)
    // From where the test asks, each ahead of a Binding Response:
    Reflected,     // the request itself, as a UDP echo service sends it back
    SharedSecret,  // a Shared Secret Response with the request's id
};

// CHANGED-ADDRESS of the test I reply.
enum Changed {
    NoChanged,
    AlternateChanged,  // 127.0.0.2:3479
    ServerChanged,     // 127.0.0.1:3478, the server's own address
};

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
    Changed changedAddress;
    Mapping mapping;  // of test I
    Answer testTwo;
    Answer repeatedTestOne;
    Mapping repeatedMapping;
    bool repeatedHasMapped;
    Answer testThree;
    int expected;
    const char* expectedLine;
    const char* absentLine;
    int takenPorts = 0;       // drawn local ports bound by someone else first
    double maxSeconds = 0.0;  // bound on the run's time; 0: not checked
    // Where the client sends: the scripted server unless changed.
    const char* server = "127.0.0.1";
    uint16_t serverPort = 3478;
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

// The endpoint an answer comes from; right is where the test asks for it.
int AnswerFrom(Answer answer, int right, int wrongIp)
{
    switch (answer) {
    case Refused:
    case Unchanged:
        return ScriptedStunServer::Primary;
    case WrongPort:
        return ScriptedStunServer::Alternate;
    case WrongIp:
        return wrongIp;
    default:
        return right;
    }
}

std::vector<Reply> Respond(const Behaviour& b, const Request& r)
{
    const uint32_t flags = r.ChangeFlags();
    auto reply = [&](Answer answer, int right, int wrongIp, Bytes binding) {
        if (answer == Silent)
            return std::vector<Reply>{};
        if (answer == Error)
            binding = Message(0x0111, r.TransactionId(), {ErrorCodeTlv(400, "Bad Request")});
        if (answer == Refused)
            binding = Message(0x0111, r.TransactionId(), {ErrorCodeTlv(420, "Unknown Attribute")});
        const int from = AnswerFrom(answer, right, wrongIp);
        if (answer == Reflected)
            return std::vector<Reply>{{from, r.bytes}, {from, binding}};
        if (answer == SharedSecret)
            return std::vector<Reply>{{from, Message(0x0102, r.TransactionId(), {})}, {from, binding}};
        return std::vector<Reply>{{from, binding}};
    };
    if (r.endpoint == ScriptedStunServer::Primary && flags == 0) {
        Bytes attributes = MappedTlv(r.from, b.mapping);
        const Bytes source = AddressTlv(4, "127.0.0.1", 3478);
        attributes.insert(attributes.end(), source.begin(), source.end());
        if (b.changedAddress != NoChanged) {
            const Bytes changed = b.changedAddress == AlternateChanged ? AddressTlv(5, "127.0.0.2", 3479)
                                                                       : AddressTlv(5, "127.0.0.1", 3478);
            attributes.insert(attributes.end(), changed.begin(), changed.end());
        }
        return reply(b.testOne, ScriptedStunServer::Primary, ScriptedStunServer::Primary,
                     Message(0x0101, r.TransactionId(), {attributes}));
    }
    if (r.endpoint == ScriptedStunServer::Primary && flags == 6)
        return reply(b.testTwo, ScriptedStunServer::AlternateOtherPort, ScriptedStunServer::PrimaryOtherPort,
                     Message(0x0101, r.TransactionId(), {}));
    if (r.endpoint == ScriptedStunServer::AlternateOtherPort && flags == 0)
        return reply(b.repeatedTestOne, ScriptedStunServer::AlternateOtherPort, ScriptedStunServer::AlternateOtherPort,
                     Message(0x0101, r.TransactionId(),
                             {b.repeatedHasMapped ? MappedTlv(r.from, b.repeatedMapping) : Bytes{}}));
    if (r.endpoint == ScriptedStunServer::Primary && flags == 2)
        return reply(b.testThree, ScriptedStunServer::PrimaryOtherPort, ScriptedStunServer::AlternateOtherPort,
                     Message(0x0101, r.TransactionId(), {}));
    return {};
}

// Binds the first count ports that the next detection run draws (it draws
// its ports before its first request, from the generator as seeded here).
class TakenPorts
{
public:
    explicit TakenPorts(int count)
    {
        const unsigned seed = 4242;
        srand(seed);
        for (int i = 0; i < count; ++i) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(CStunClientHelper::GetRandomPort()));
            const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            sockets.push_back(fd);
        }
        free = htons(static_cast<uint16_t>(CStunClientHelper::GetRandomPort()));
        srand(seed);
    }
    ~TakenPorts()
    {
        for (int fd : sockets)
            close(fd);
    }
    TakenPorts(const TakenPorts&) = delete;
    TakenPorts& operator=(const TakenPorts&) = delete;

    uint16_t free;  // the first drawn port that is not taken, network order

private:
    std::vector<int> sockets;
};

const char kBindError[] = "\nAn error occured in bind operation: WSAGetLastError () = 0, line number = 140, in ";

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
    CStunClientHelper client(b.server);
    client.serverAddress.sin_port = htons(b.serverPort);
    std::unique_ptr<TakenPorts> taken;
    if (b.takenPorts > 0)
        taken = std::make_unique<TakenPorts>(b.takenPorts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.DetectNatType(), b.expected);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log.Has("\nPerforming NAT detection\n\nPerforming test one\n"));
    if (b.expectedLine) {
        EXPECT_TRUE(log.Has(b.expectedLine)) << log.Text();
    }
    if (b.absentLine) {
        EXPECT_FALSE(log.Has(b.absentLine));
    }
    if (b.maxSeconds > 0) {
        EXPECT_LT(elapsed.count(), b.maxSeconds);
    }
    EXPECT_EQ(log.Count(kBindError), b.takenPorts);

    // Every test of the run leaves from the same local port, the first
    // drawn one that could be bound.
    const auto requests = server.Requests();
    if (b.takenPorts >= 3 || b.serverPort != 3478 || std::string(b.server) != "127.0.0.1") {
        EXPECT_TRUE(requests.empty()) << "nothing sent without a port of the run's own, or that could be sent";
        return;
    }
    ASSERT_FALSE(requests.empty());
    for (const Request& r : requests)
        EXPECT_EQ(r.from.sin_port, requests[0].from.sin_port);
    EXPECT_GE(ntohs(requests[0].from.sin_port), 10000);
    EXPECT_LE(ntohs(requests[0].from.sin_port), 39999);
    if (taken) {
        EXPECT_EQ(requests[0].from.sin_port, taken->free);
    }
}

constexpr const char* kRefusedTwo = "\nTest two cannot be run with this server: it answered with an error response\n";
constexpr const char* kRefusedThree =
    "\nTest three cannot be run with this server: it answered with an error response\n";
constexpr const char* kReflectedDropped = "\nReceived a message of type 0x1 that is no response, discarding it.\n";
constexpr const char* kSharedSecretDropped =
    "\nReceived a message of type 0x102 that is no response, discarding it.\n";
constexpr const char* kSendtoError = "\nAn error occured in sendto operation: WSAGetLastError () = 0\n";
constexpr const char* kRepeatedTestOne =
    "Performing test one by sending request to the changed address which was sent in response to previous request "
    "to test one";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Behaviours, StunNatDetection, ::testing::Values(
    Behaviour{"OpenInternet", Binding, AlternateChanged, Own, Binding, Silent, Own, true, Silent, NatType::OpenInternet,
              "\nPerforming test two\n", nullptr},
    Behaviour{"OpenInternetRefusedTestTwo", Binding, AlternateChanged, Own, Refused, Silent, Own, true, Silent,
              NatType::ErrorDetectingNat, kRefusedTwo, nullptr, 0, 2.0},
    Behaviour{"OpenInternetIgnoredChangeTestTwo", Binding, AlternateChanged, Own, Unchanged, Silent, Own, true, Silent,
              NatType::ErrorDetectingNat, "\nTest two cannot be run with this server: it answered from 127.0.0.1:3478, "
              "not from an address that differs from the server's address 127.0.0.1:3478 in both IP and port\n",
              nullptr},
    Behaviour{"SymmetricUdpFirewall", Binding, AlternateChanged, Own, Silent, Binding, Own, true, Binding,
              NatType::SymmetricUdpFirewall, "\nPerforming test two\n", "Performing test three"},
    Behaviour{"UdpBlocked", Silent, AlternateChanged, Own, Silent, Silent, Own, true, Silent, NatType::FirewallBlocksUdp,
              "\nFailed to receive a response after maximum re-transmissions. Transaction aborted.\n", nullptr},
    Behaviour{"ErrorToTestOne", Error, AlternateChanged, Own, Binding, Binding, Own, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived an error response:\nSTUN header: Message Type = 0x111,", nullptr},
    Behaviour{"NoChangedAddress", Binding, NoChanged, OtherIp, Binding, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived a response that is missing attributes:\nSTUN header: ", nullptr},
    // Without the check, silent tests II and III would wait 11 s and end
    // in a cone verdict.
    Behaviour{"ChangedAddressIsTheServer", Binding, ServerChanged, OtherIp, Silent, Binding, OtherIp, true, Silent,
              NatType::ErrorDetectingNat, "\nTest one cannot be used with this server: its CHANGED-ADDRESS "
              "127.0.0.1:3478 does not differ from the server's address 127.0.0.1:3478 in both IP and port\n",
              "Time out occured", 0, 2.0},
    Behaviour{"FullCone", Binding, AlternateChanged, OtherIp, Binding, Silent, OtherIp, true, Silent, NatType::FullConeNat,
              nullptr, "Performing test two"},
    Behaviour{"OwnAddressOtherPortIsANat", Binding, AlternateChanged, OtherPort, Binding, Silent, OtherPort, true, Silent,
              NatType::FullConeNat, nullptr, "Performing test two"},
    Behaviour{"RefusedTestTwo", Binding, AlternateChanged, OtherIp, Refused, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, kRefusedTwo, kRepeatedTestOne, 0, 2.0},
    Behaviour{"ErrorToTestTwo", Binding, AlternateChanged, OtherIp, Error, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, kRefusedTwo, kRepeatedTestOne},
    Behaviour{"IgnoredChangeTestTwo", Binding, AlternateChanged, OtherIp, Unchanged, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nTest two cannot be run with this server: it answered from 127.0.0.1:3478, "
              "not from an address that differs from the server's address 127.0.0.1:3478 in both IP and port\n",
              kRepeatedTestOne},
    Behaviour{"TestTwoFromWrongPort", Binding, AlternateChanged, OtherIp, WrongPort, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nTest two cannot be run with this server: it answered from 127.0.0.2:3478, "
              "not from an address that differs from the server's address 127.0.0.1:3478 in both IP and port\n",
              kRepeatedTestOne},
    Behaviour{"TestTwoFromServersIp", Binding, AlternateChanged, OtherIp, WrongIp, Binding, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nTest two cannot be run with this server: it answered from 127.0.0.1:3479, "
              "not from an address that differs from the server's address 127.0.0.1:3478 in both IP and port\n",
              kRepeatedTestOne},
    Behaviour{"AlternateSilent", Binding, AlternateChanged, OtherIp, Silent, Silent, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nPerforming test one by sending request to the changed address which "
              "was sent in response to previous request to test one\n", "Performing test three"},
    Behaviour{"ErrorToRepeatedTestOne", Binding, AlternateChanged, OtherIp, Silent, Error, OtherIp, true, Binding,
              NatType::ErrorDetectingNat, "\nReceived an error response:STUN header: Message Type = 0x111,", nullptr},
    Behaviour{"RepeatedTestOneWithoutMapped", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, false, Binding,
              NatType::ErrorDetectingNat, "\nReceived a response that is missing attributes:\nSTUN header: ", nullptr},
    Behaviour{"Symmetric", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIpPort, true, Binding,
              NatType::SymmetricNat, nullptr, "Performing test three"},
    Behaviour{"RestrictedCone", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Binding,
              NatType::RestrictedConeNat, "\nPerforming test three\n", nullptr},
    Behaviour{"RefusedTestThree", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Refused,
              NatType::ErrorDetectingNat, kRefusedThree, nullptr},
    Behaviour{"ErrorToTestThree", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Error,
              NatType::ErrorDetectingNat, kRefusedThree, nullptr},
    Behaviour{"IgnoredChangeTestThree", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Unchanged,
              NatType::ErrorDetectingNat, "\nTest three cannot be run with this server: it answered from "
              "127.0.0.1:3478, not from the server's address 127.0.0.1:3478 with another port\n", nullptr},
    Behaviour{"TestThreeFromOtherIp", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, WrongIp,
              NatType::ErrorDetectingNat, "\nTest three cannot be run with this server: it answered from "
              "127.0.0.2:3479, not from the server's address 127.0.0.1:3478 with another port\n", nullptr},
    Behaviour{"RestrictedPortCone", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Silent,
              NatType::RestrictedPortConeNat, "\nPerforming test three\n", nullptr},
    // The drawn port is taken: the run draws the next one and holds it for
    // every test, and compares the mapped port with it (the open verdict
    // stays right).
    Behaviour{"TakenPortOpenInternet", Binding, AlternateChanged, Own, Binding, Silent, Own, true, Silent,
              NatType::OpenInternet, "\nPerforming test one\n\nAn error occured in bind operation: ", nullptr, 1},
    Behaviour{"TakenPortRestrictedCone", Binding, AlternateChanged, OtherIp, Silent, Binding, OtherIp, true, Binding,
              NatType::RestrictedConeNat, "\nPerforming test three\n", nullptr, 1},
    // No port of its own can be had: nothing is sent.
    Behaviour{"NoLocalPort", Binding, AlternateChanged, Own, Binding, Silent, Own, true, Silent,
              NatType::ErrorDetectingNat, kBindError, "Sending request", 3, 2.0},
    // A datagram with the request's id that is no response is dropped: the
    // verdict comes from the real answer behind it.
    Behaviour{"ReflectedTestOne", Reflected, AlternateChanged, OtherIp, Binding, Silent, OtherIp, true, Silent,
              NatType::FullConeNat, kReflectedDropped, "Time out occured", 0, 2.0},
    Behaviour{"SharedSecretResponseToTestOne", SharedSecret, AlternateChanged, Own, Binding, Silent, Own, true, Silent,
              NatType::OpenInternet, kSharedSecretDropped, "Time out occured", 0, 2.0},
    Behaviour{"ReflectedTestTwoFullCone", Binding, AlternateChanged, OtherIp, Reflected, Binding, OtherIp, true,
              Binding, NatType::FullConeNat, kReflectedDropped, kRepeatedTestOne, 0, 2.0},
    Behaviour{"SharedSecretResponseToTestTwoOpen", Binding, AlternateChanged, Own, SharedSecret, Silent, Own, true,
              Silent, NatType::OpenInternet, kSharedSecretDropped, "Time out occured", 0, 2.0},
    // A request that cannot be sent is no test: an error, not a silent
    // network (FIREWALL_BLOCKS_UDP).
    Behaviour{"SendFailsToPortZero", Binding, AlternateChanged, Own, Binding, Silent, Own, true, Silent,
              NatType::ErrorDetectingNat, kSendtoError, "Time out occured", 0, 2.0, "127.0.0.1", 0},
    Behaviour{"SendFailsToBroadcast", Binding, AlternateChanged, Own, Binding, Silent, Own, true, Silent,
              NatType::ErrorDetectingNat, kSendtoError, "Time out occured", 0, 2.0, "255.255.255.255"}),
    [](const ::testing::TestParamInfo<Behaviour>& info) { return std::string(info.param.name); });
// clang-format on
