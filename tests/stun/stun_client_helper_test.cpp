// The client: server text parsing, the single tests and the mapped-address
// request against a scripted responder on loopback.
#include "CapturedLog.h"
#include "ScriptedStunServer.h"
#include "StunBindingMessage.h"
#include "StunClientHelper.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Reply = ScriptedStunServer::Reply;
using Request = ScriptedStunServer::Request;

// Cut off after "in ", so what follows there does not matter, while the number 45 does: the match
// fails once the logged line number changes.
const char kResolveError[] = "\ngethostbyname returned an error: WSAGetLastError = 0, line number = 45, in ";

// The address stays zero, which binds to every local address; port 0 lets the system choose one.
sockaddr_in Local(uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    return local;
}

// The request comes back unchanged. Its transaction id is therefore right, and only the message
// type shows that it is no response.
Bytes Reflection(const Request& r)
{
    return r.bytes;
}

Bytes SharedSecretResponse(const Request& r)
{
    return Message(0x0102, r.TransactionId(), {AddressTlv(1, "192.0.2.66", 66)});
}

const char kReflectedDropped[] = "\nReceived a message of type 0x1 that is no response, discarding it.\n";
const char kSharedSecretDropped[] = "\nReceived a message of type 0x102 that is no response, discarding it.\n";

}  // namespace

// Each way of refusing a text has a log line of its own. Every row checks all of these lines
// against its outcome, so a row proves the right one present and the others absent.
TEST(StunServerText, PortAndHost)
{
    enum Outcome { Resolved, NotResolved, EmptyHost, InvalidAddress, InvalidPort, Ipv6 };
    struct Case
    {
        const char* text;
        Outcome outcome;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1", Resolved, "127.0.0.1", 3478},
        {"127.0.0.2:3479", Resolved, "127.0.0.2", 3479},
        {"127.0.0.1:1", Resolved, "127.0.0.1", 1},
        {"127.0.0.1:65535", Resolved, "127.0.0.1", 65535},
        {"127.0.0.1:03478", Resolved, "127.0.0.1", 3478},
        {"127.0.0.1:", Resolved, "127.0.0.1", 3478},
        {"127.0.0.1:5000:junk", Resolved, "127.0.0.1", 5000},
        {"127.0.0.1::5001", Resolved, "127.0.0.1", 5001},
        {"localhost:5002", Resolved, "127.0.0.1", 5002},
        {"localhost:", Resolved, "127.0.0.1", 3478},
        {"0.0.0.0", Resolved, "0.0.0.0", 3478},
        {"255.255.255.255:3479", Resolved, "255.255.255.255", 3479},
        // The host is the text before the first colon.
        {":3478", EmptyHost, nullptr, 0},
        {":", EmptyHost, nullptr, 0},
        {"::127.0.0.1::5001", EmptyHost, nullptr, 0},
        {":localhost", EmptyHost, nullptr, 0},
        // Digits and dots are a dotted IPv4 address or nothing: the
        // resolver reads shorter and octal forms as other addresses.
        {"3478", InvalidAddress, nullptr, 0},
        {"1", InvalidAddress, nullptr, 0},
        {"10.1:3478", InvalidAddress, nullptr, 0},
        {"127.1", InvalidAddress, nullptr, 0},
        {"010.0.0.1", InvalidAddress, nullptr, 0},
        {"127.0.0.01", InvalidAddress, nullptr, 0},
        {"256.0.0.1", InvalidAddress, nullptr, 0},
        {"1.2.3.4.5", InvalidAddress, nullptr, 0},
        {"127.0.0.1.", InvalidAddress, nullptr, 0},
        {"4294967295", InvalidAddress, nullptr, 0},
        {".", InvalidAddress, nullptr, 0},
        {"10.1:abc", InvalidAddress, nullptr, 0},
        // A port is decimal digits only, from 1 to 65535.
        {"127.0.0.1:70000", InvalidPort, nullptr, 0},
        {"127.0.0.1:65536", InvalidPort, nullptr, 0},
        {"127.0.0.1:0", InvalidPort, nullptr, 0},
        {"127.0.0.1:abc", InvalidPort, nullptr, 0},
        {"127.0.0.1: +42x", InvalidPort, nullptr, 0},
        {"127.0.0.1:+42", InvalidPort, nullptr, 0},
        {"127.0.0.1:-1", InvalidPort, nullptr, 0},
        {"127.0.0.1:3478x", InvalidPort, nullptr, 0},
        {"127.0.0.1:99999999999999999999", InvalidPort, nullptr, 0},
        // IPv6 addresses are not cut at their colons.
        {"2001:db8::1", Ipv6, nullptr, 0},
        {"::1", Ipv6, nullptr, 0},
        {"::ffff:127.0.0.1", Ipv6, nullptr, 0},
        {"fe80::1%lo", Ipv6, nullptr, 0},
        {"[::1]", Ipv6, nullptr, 0},
        {"[2001:db8::1]:3478", Ipv6, nullptr, 0},
        {"[::1]:abc", Ipv6, nullptr, 0},
        {"::3478", Ipv6, nullptr, 0},
        // Names, also with digits, go to the resolver (which has no name
        // server here).
        {"", NotResolved, nullptr, 0},
        {"no-such-host.invalid", NotResolved, nullptr, 0},
        {"stun1.example.org", NotResolved, nullptr, 0},
        {"1.example:3479", NotResolved, nullptr, 0},
        {"0x7f.1", NotResolved, nullptr, 0},
        {"[127.0.0.1]", NotResolved, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Made before the client, since the constructor reads the text and writes the line.
        CapturedLog log;
        CStunClientHelper client(c.text);
        EXPECT_EQ(log.Has(kResolveError), c.outcome == NotResolved);
        EXPECT_EQ(log.Has(" names no host: the host name or IPv4 address comes before the first colon\n"),
                  c.outcome == EmptyHost);
        EXPECT_EQ(log.Has(" is not valid: an IPv4 address is four decimal numbers from 0 to 255 without leading "
                          "zeros\n"),
                  c.outcome == InvalidAddress);
        EXPECT_EQ(log.Has(" is not valid: a port is a decimal number from 1 to 65535\n"), c.outcome == InvalidPort);
        EXPECT_EQ(log.Has(" is an IPv6 address: only IPv4 STUN servers are supported\n"), c.outcome == Ipv6);
        EXPECT_EQ(log.Text().empty(), c.outcome == Resolved) << "one line for a text that cannot be used";
        if (c.outcome != Resolved) {
            // A line begins and ends with a line break, so two lines in a row would show up as a
            // double one.
            EXPECT_EQ(log.Count("\n\n"), 0) << "a single line";
            sockaddr_in mapped{};
            // A refused text leaves the client uninitialised: both entry points fail and nothing
            // is sent.
            EXPECT_FALSE(client.GetMappedAddress(&mapped));
            EXPECT_TRUE(log.Has("\nThere was an error in initialization\n"));
            EXPECT_EQ(client.DetectNatType(), NatType::ErrorDetectingNat);
            EXPECT_FALSE(log.Has("Sending request"));
            continue;
        }
        EXPECT_EQ(client.serverAddress.sin_family, AF_INET);
        EXPECT_EQ(client.serverAddress.sin_addr.s_addr, inet_addr(c.address));
        EXPECT_EQ(ntohs(client.serverAddress.sin_port), c.port);
    }
}

// The line names the text it could not use, kept on its line.
TEST(StunServerText, RejectedTextIsNamedInItsLine)
{
    CapturedLog log;
    // Holds a real line break after the first colon. It has to be logged as a backslash and an n,
    // or the text could begin a log line of its own.
    CStunClientHelper badPort("127.0.0.1:34\n78");
    CStunClientHelper ipv6("[2001:db8::1]:3478");
    CStunClientHelper noHost(":34\t78");
    CStunClientHelper badAddress("10.1:3478");
    // Four lines in the order of construction. A bad port or address is quoted by itself, while
    // the IPv6 and empty-host lines quote the whole text.
    EXPECT_EQ(log.Text(), "\nThe STUN server port 34\\n78 is not valid: a port is a decimal number from 1 to 65535\n"
                          "\nThe STUN server [2001:db8::1]:3478 is an IPv6 address: only IPv4 STUN servers are "
                          "supported\n"
                          "\nThe STUN server :34\\t78 names no host: the host name or IPv4 address comes before the "
                          "first colon\n"
                          "\nThe STUN server address 10.1 is not valid: an IPv4 address is four decimal numbers from 0 "
                          "to 255 without leading zeros\n");
}

TEST(StunClientHelperTest, NotInitialisedFailsEverythingButRandomPorts)
{
    CapturedLog log;
    CStunClientHelper client(":");
    sockaddr_in mapped{};
    // A marker, to show that a failed call leaves the output as it was.
    mapped.sin_port = 1234;
    EXPECT_FALSE(client.GetMappedAddress(&mapped));
    EXPECT_EQ(mapped.sin_port, 1234);
    EXPECT_TRUE(log.Has("\nGetting STUN mapped IP\n\nThere was an error in initialization\n"));

    // Used as a marker and never dereferenced; a null pointer could not show whether the call had
    // written null. When a bind fails, by contrast, the reply does become null.
    CStunMessage* reply = reinterpret_cast<CStunMessage*>(&mapped);
    EXPECT_FALSE(client.DoBindingTest(client.serverAddress, Local(0), &reply));
    EXPECT_EQ(reply, reinterpret_cast<CStunMessage*>(&mapped)) << "the reply pointer stays as it was";

    EXPECT_EQ(client.DetectNatType(), NatType::ErrorDetectingNat);
    EXPECT_TRUE(log.Has("\nPerforming NAT detection\n\nThere was an error in initialization\n"));
    EXPECT_FALSE(log.Has("Sending request"));
    const int port = client.GetRandomPort();
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 39999);
}

TEST(StunClientHelperTest, RandomPortsStayInRange)
{
    int low = 40000, high = 0;
    for (int i = 0; i < 5000; ++i) {
        const int port = CStunClientHelper::GetRandomPort();
        low = std::min(low, port);
        high = std::max(high, port);
    }
    EXPECT_GE(low, 10000);
    // If the 30000 ports are equally likely, one draw lands in the lowest 500 with a chance of
    // 1/60, and 5000 draws all miss them with a chance near e^-84. This check and the last one on
    // high show that both ends of the range are reached.
    EXPECT_LT(low, 10500);
    EXPECT_LE(high, 39999);
    EXPECT_GT(high, 39500);
}

// GetMappedAddress against each kind of answer, each sent again for every
// send of the request.
TEST(StunClientHelperTest, MappedAddressRequest)
{
    struct Case
    {
        const char* name;
        uint16_t type;
        std::vector<Bytes> attributes;
        bool found;
        const char* line;
        // Requests the server is to see: one if something ends the wait, four if every answer is
        // dropped and the client keeps sending until it gives up.
        size_t sends = 1;
        Bytes (*ahead)(const Request&) = nullptr;  // sent just before the answer
    };
    // Both error rows end the request after one send, the one without a code too. The second row
    // holds an attribute of type 4 where type 1 is needed, so the response ends the wait but
    // yields no address.
    const Case cases[] = {
        {"binding response", 0x0101, {AddressTlv(1, "192.0.2.10", 4000)}, true, nullptr},
        {"binding response without mapped address", 0x0101, {AddressTlv(4, "127.0.0.1", 3478)}, false,
         "\nA binding response was received, but there was an error in parsing the response.\n"},
        {"error response 420", 0x0111, {ErrorCodeTlv(420, "Unknown Attribute")}, false,
         "\nAn error response was received: Error code = 420\n"},
        {"error response without code", 0x0112, {}, false,
         "\nAn error response was received, but there was an error in parsing the response.\n"},
        // Answers nothing: dropped, the request is sent again.
        {"shared secret response", 0x0102, {AddressTlv(1, "192.0.2.10", 4000)}, false, kSharedSecretDropped, 4},
        {"reflected request, then a binding response", 0x0101, {AddressTlv(1, "192.0.2.10", 4000)}, true,
         kReflectedDropped, 1, Reflection},
        {"shared secret response, then a binding response", 0x0101, {AddressTlv(1, "192.0.2.10", 4000)}, true,
         kSharedSecretDropped, 1, SharedSecretResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        // The script refers to the row, which outlives the server of this round; the log is
        // destroyed after the server as well.
        ScriptedStunServer server([&](const Request& r) {
            Bytes body;
            // Message() takes an initializer_list, which cannot be filled from a vector at run
            // time, so the attributes are joined into one piece.
            for (const Bytes& a : c.attributes)
                body.insert(body.end(), a.begin(), a.end());
            std::vector<Reply> replies;
            // Sent first, so the client has to drop it and go on waiting for the answer to the
            // same request; the one expected send shows that it did not start over.
            if (c.ahead)
                replies.push_back({ScriptedStunServer::Primary, c.ahead(r)});
            replies.push_back({ScriptedStunServer::Primary, Message(c.type, r.TransactionId(), {body})});
            return replies;
        });
        CStunClientHelper client("127.0.0.1");
        sockaddr_in mapped{};
        mapped.sin_port = 7;
        EXPECT_EQ(client.GetMappedAddress(&mapped), c.found);
        EXPECT_TRUE(log.Has("\nGetting STUN mapped IP\n"));
        if (c.found) {
            EXPECT_EQ(mapped.sin_family, AF_INET);
            EXPECT_EQ(mapped.sin_port, htons(4000));
            EXPECT_EQ(mapped.sin_addr.s_addr, inet_addr("192.0.2.10"));
        } else {
            EXPECT_EQ(mapped.sin_port, 7) << "untouched on failure";
        }
        if (c.line) {
            EXPECT_TRUE(log.Has(c.line));
        }
        EXPECT_EQ(server.Requests().size(), c.sends);
        // True even where no answer was usable; a request that could not be sent gives false.
        EXPECT_TRUE(client.RequestSent());
    }
}

// A request that cannot be sent: GetMappedAddress and the tests fail at
// once, and RequestSent tells it from a request that went unanswered.
TEST(StunClientHelperTest, RequestThatCannotBeSent)
{
    struct Case
    {
        const char* name;
        const char* server;
        uint16_t port;
    };
    const Case cases[] = {
        {"port 0", "127.0.0.1", 0},
        {"broadcast address", "255.255.255.255", 3478},
        {"no route", "192.0.2.1", 3478},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        CStunClientHelper client(c.server);
        // Set afterwards because the text form refuses port 0.
        client.serverAddress.sin_port = htons(c.port);
        const auto start = std::chrono::steady_clock::now();
        sockaddr_in mapped{};
        EXPECT_FALSE(client.GetMappedAddress(&mapped));
        EXPECT_FALSE(client.RequestSent());
        CStunMessage* reply = nullptr;
        EXPECT_FALSE(client.DoBindingTest(client.serverAddress, Local(0), &reply));
        EXPECT_FALSE(client.RequestSent());
        EXPECT_TRUE(client.LocalAddressBound());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
        // One for GetMappedAddress and one for DoBindingTest: a send that fails is not repeated.
        EXPECT_EQ(log.Count("\nAn error occured in sendto operation: WSAGetLastError () = 0\n"), 2);
        EXPECT_FALSE(log.Has("Time out occured"));
    }
}

// What a single test hands back, and what it sends.
TEST(StunClientHelperTest, SingleTests)
{
    struct Case
    {
        const char* name;
        uint16_t replyType;
        bool answered;
        size_t sends;
    };
    // An error response counts as an answer here, even the one for a shared secret request;
    // success means that some response came, not that it was a good one.
    const Case cases[] = {
        {"binding response", 0x0101, true, 1},
        {"binding error response", 0x0111, true, 1},
        {"shared secret error response", 0x0112, true, 1},
        {"shared secret response", 0x0102, false, 4},  // no answer: dropped each time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        ScriptedStunServer server([&](const Request& r) {
            return std::vector<Reply>{{ScriptedStunServer::AlternateOtherPort, Message(c.replyType, r.TransactionId(), {})}};
        });
        CStunClientHelper client("127.0.0.1:3478");
        CStunMessage* reply = nullptr;
        // A fixed local port, so that the request's sender can be checked below.
        EXPECT_EQ(client.DoChangeIpAndPortTest(client.serverAddress, Local(23456), &reply), c.answered);
        if (c.answered) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(reply->GetMessageType(), c.replyType);
        } else {
            EXPECT_EQ(reply, nullptr);
        }
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.sends);
        EXPECT_EQ(requests[0].endpoint, ScriptedStunServer::Primary);
        EXPECT_EQ(ntohs(requests[0].from.sin_port), 23456) << "sent from the bound local port";
        // 4 asks for another address and 2 for another port, so 6 is both.
        EXPECT_EQ(requests[0].ChangeFlags(), 6u);
    }
}

TEST(StunClientHelperTest, RequestAttributesOfEachTest)
{
    ScriptedStunServer server([](const Request& r) {
        return std::vector<Reply>{{ScriptedStunServer::Primary, Message(0x0101, r.TransactionId(), {})}};
    });
    CStunClientHelper client("127.0.0.1");
    CStunMessage* reply = nullptr;
    sockaddr_in responseAddress{};
    responseAddress.sin_port = 30000;  // a plain number, not network order
    responseAddress.sin_addr.s_addr = inet_addr("192.0.2.7");
    // Each call returns with its answer before the next one sends, so requests 0, 1 and 2 belong
    // to these calls in order.
    EXPECT_TRUE(client.DoBindingTest(client.serverAddress, Local(0), &reply));
    EXPECT_TRUE(client.DoChangePortTest(client.serverAddress, Local(0), &reply));
    EXPECT_TRUE(client.DoChangeIpAndPortTestWithResponseAddress(client.serverAddress, Local(0), &reply, responseAddress));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes.size(), 20u);
    EXPECT_EQ(requests[1].ChangeFlags(), 2u);
    EXPECT_EQ(requests[2].ChangeFlags(), 6u);
    uint16_t port = 0;
    std::string address;
    ASSERT_TRUE(requests[2].ResponseAddress(&port, &address));
    // 30000 is 0x7530; with its bytes swapped on the way it would arrive as 0x3075, which is
    // 12405.
    EXPECT_EQ(port, 30000);
    EXPECT_EQ(address, "192.0.2.7");
    // 20 bytes of header, 4 + 4 for CHANGE-REQUEST and 4 + 8 for RESPONSE-ADDRESS.
    EXPECT_EQ(requests[2].bytes.size(), 40u);
}

// A test whose socket cannot get the local address it was given sends
// nothing: a test from another port would answer another question.
TEST(StunClientHelperTest, TestThatCannotBindSendsNothing)
{
    CapturedLog log;
    ScriptedStunServer server([](const Request& r) {
        return std::vector<Reply>{{ScriptedStunServer::Primary, Message(0x0101, r.TransactionId(), {})}};
    });
    // Holds port 23457 on all addresses until it is closed, which makes the client's bind fail.
    const int taken = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in local = Local(23457);
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    CStunClientHelper client("127.0.0.1");
    // A marker that is never dereferenced; the call has to replace it with null.
    CStunMessage* reply = reinterpret_cast<CStunMessage*>(&client);
    EXPECT_FALSE(client.DoBindingTest(client.serverAddress, local, &reply));
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(client.LocalAddressBound());
    EXPECT_TRUE(log.Has("\nAn error occured in bind operation: WSAGetLastError () = 0, line number = 140, in "));
    EXPECT_FALSE(log.Has("Sending request"));
    close(taken);

    // With the port free again the same client and address succeed. The single request counted
    // below is this one, so the failed call sent none.
    EXPECT_TRUE(client.DoBindingTest(client.serverAddress, local, &reply));
    EXPECT_TRUE(client.LocalAddressBound());
    EXPECT_EQ(server.Requests().size(), 1u);
}

// Where a reply came from is the sender of its datagram, whatever its
// address attributes claim: each reply here names 127.0.0.2:3479 as its
// source and changed address.
TEST(StunClientHelperTest, ReplyFromOtherIpAndPortIsJudgedByItsSender)
{
    struct Case
    {
        const char* name;
        int from;
        uint16_t type;
        // True needs all three: a binding response, another IP and another port.
        bool otherIpAndPort;
    };
    const Case cases[] = {
        {"binding response from the other IP and port", ScriptedStunServer::AlternateOtherPort, 0x0101, true},
        {"error response from the other IP and port", ScriptedStunServer::AlternateOtherPort, 0x0111, false},
        {"binding response from the server's address", ScriptedStunServer::Primary, 0x0101, false},
        {"binding response from the other IP, same port", ScriptedStunServer::Alternate, 0x0101, false},
        {"binding response from the same IP, other port", ScriptedStunServer::PrimaryOtherPort, 0x0101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        ScriptedStunServer server([&](const Request& r) {
            // The claims are the same in all rows and name the other address and port. If they
            // were believed, the row answered from the primary endpoint would give true.
            Bytes body = AddressTlv(4, "127.0.0.2", 3479);
            const Bytes changed = AddressTlv(5, "127.0.0.2", 3479);
            body.insert(body.end(), changed.begin(), changed.end());
            return std::vector<Reply>{{c.from, Message(c.type, r.TransactionId(), {body})}};
        });
        CStunClientHelper client("127.0.0.1");
        CStunMessage* reply = nullptr;
        // Holds in all rows: a reply is accepted from any of the four endpoints, and judging the
        // sender is left to the next call.
        ASSERT_TRUE(client.DoChangeIpAndPortTest(client.serverAddress, Local(0), &reply));
        EXPECT_EQ(client.RepliedFromOtherIpAndPort(), c.otherIpAndPort);
    }

    CStunClientHelper fresh("127.0.0.1");
    EXPECT_FALSE(fresh.RepliedFromOtherIpAndPort()) << "before any test";
}
