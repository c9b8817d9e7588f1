// The forwarding verdict: the address comparison, and the STUN tests through
// the mapping against a scripted server on loopback (run in a private
// network namespace: the server uses fixed ports).
#include "ForwardingVerdict.h"

#include "CapturedLog.h"
#include "OutgoingUdpRefusal.h"
#include "ScriptedStunServer.h"
#include "StunClientHelper.h"
#include "WorkerThreadController.h"

#include <QSignalSpy>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using Reply = ScriptedStunServer::Reply;
using Request = ScriptedStunServer::Request;

constexpr uint16_t kHostPort = 21000;
constexpr int kExternalPort = 31000;

sockaddr_in Source()
{
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(kHostPort);
    return source;
}

Bytes BindingResponse(const Request &request, uint16_t mappedPort)
{
    return Message(0x0101, request.TransactionId(), {AddressTlv(1, "127.0.0.1", mappedPort)});
}

struct Verdict
{
    QString keyword;
    std::string log;
    QList<QString> routerReported;
    std::vector<Request> requests;
};

Verdict Decide(const ScriptedStunServer::Script &script, const QString &stunAddress = "127.0.0.1",
               const QString &routerAddress = "127.0.0.1")
{
    ScriptedStunServer server(script);
    WorkerThreadController worker;
    QSignalSpy reported(&worker, &WorkerThreadController::setRouterReportedExternalIP);
    CapturedLog log;
    CStunClientHelper stun("127.0.0.1");
    Verdict verdict;
    verdict.keyword = DecideForwardingVerdict(worker, stun, stunAddress, routerAddress, Source(), kExternalPort);
    verdict.log = log.Text();
    for (const QList<QVariant> &arguments : reported)
        verdict.routerReported.append(arguments.at(0).toString());
    verdict.requests = server.Requests();
    return verdict;
}

std::vector<Reply> Silent(const Request &)
{
    return {};
}

TEST(ForwardingVerdictTest, AddressComparisonAlone)
{
    const struct
    {
        const char *stun, *router, *keyword, *line;
    } cases[] = {
        {"", "", "NONE", nullptr},
        {"", "192.0.2.1", "FAILED", "*** Port forwarding works but cant test without a STUN server\n"},
        {"192.0.2.1", "", "NONE", nullptr},
        {"192.0.2.1", "10.0.0.2", "DOUBLE_NAT",
         "*** The STUN server is reporting IP 192.0.2.1 but the router is reporting that its port forwarding from "
         "10.0.0.2. This indicates the presence of a double NAT!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stun) + " / " + c.router);
        const Verdict verdict = Decide(Silent, c.stun, c.router);
        EXPECT_EQ(verdict.keyword.toStdString(), c.keyword);
        EXPECT_TRUE(verdict.requests.empty()) << "no test through the mapping";
        if (c.line)
            EXPECT_EQ(verdict.log, c.line);
        else
            EXPECT_EQ(verdict.log, "");
        if (verdict.keyword == "DOUBLE_NAT")
            EXPECT_EQ(verdict.routerReported, QList<QString>{"10.0.0.2"});
        else
            EXPECT_TRUE(verdict.routerReported.isEmpty());
    }
}

TEST(ForwardingVerdictTest, TestOneFailures)
{
    const struct
    {
        const char *name;
        uint16_t type;
        Bytes attribute;
    } cases[] = {
        {"error response", 0x0111, ErrorCodeTlv(400, "Bad Request")},
        {"binding response without mapped address", 0x0101, AddressTlv(4, "127.0.0.1", 3478)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = Decide([&](const Request &r) {
            return std::vector<Reply>{{ScriptedStunServer::Primary, Message(c.type, r.TransactionId(), {c.attribute})}};
        });
        EXPECT_EQ(verdict.keyword, "FAILED");
        EXPECT_NE(verdict.log.find("*** Running NAT test I\n"), std::string::npos);
        EXPECT_NE(verdict.log.find("*** NAT test I returned failure\n"), std::string::npos);
        ASSERT_EQ(verdict.requests.size(), 1u);
        EXPECT_EQ(ntohs(verdict.requests[0].from.sin_port), kHostPort) << "sent from the host port";
    }
}

// Test I shows the external port: the second test asks for an answer from
// the other address and port, with no RESPONSE-ADDRESS.
TEST(ForwardingVerdictTest, Bidirectional)
{
    const Verdict verdict = Decide([](const Request &r) {
        if (r.number == 0)
            return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, kExternalPort)}};
        return std::vector<Reply>{{ScriptedStunServer::AlternateOtherPort, BindingResponse(r, kExternalPort)}};
    });
    EXPECT_EQ(verdict.keyword, "BIDIRECTIONAL");
    ASSERT_EQ(verdict.requests.size(), 2u);
    EXPECT_EQ(verdict.requests[0].ChangeFlags(), 0u);
    EXPECT_EQ(verdict.requests[1].ChangeFlags(), 0x06u);
    uint16_t port = 0;
    std::string address;
    EXPECT_FALSE(verdict.requests[1].ResponseAddress(&port, &address));
    EXPECT_EQ(ntohs(verdict.requests[1].from.sin_port), kHostPort);
    EXPECT_NE(verdict.log.find("*** We are forwarding traffic that is sent to 127.0.0.1:31000\n*** Running NAT test I\n"),
              std::string::npos);
    EXPECT_NE(verdict.log.find("\n*** The STUN server reports that traffic originated from 127.0.0.1:31000\n*** The "
                               "forwarded port matches the port that the STUN server sees."),
              std::string::npos);
    EXPECT_NE(verdict.log.find("\n*** The STUN server sent a packet to the forwarding port using a different IP and we "
                               "received it! This confirms that port forwarding is working as expected!\n"),
              std::string::npos);
}

// Test I shows another port: the server is asked to answer to the external
// port at the address it saw; here it answers to the host port instead, as a
// working mapping would deliver it.
TEST(ForwardingVerdictTest, MonodirectionalAnswered)
{
    const Verdict verdict = Decide([](const Request &r) {
        if (r.number == 0)
            return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, 40000)}};
        return std::vector<Reply>{{ScriptedStunServer::AlternateOtherPort, BindingResponse(r, 40000)}};
    });
    EXPECT_EQ(verdict.keyword, "MONODIRECTIONAL");
    ASSERT_EQ(verdict.requests.size(), 2u);
    EXPECT_EQ(verdict.requests[1].ChangeFlags(), 0x06u);
    uint16_t port = 0;
    std::string address;
    ASSERT_TRUE(verdict.requests[1].ResponseAddress(&port, &address));
    EXPECT_EQ(port, kExternalPort);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_NE(verdict.log.find("*** The forwarded port does not match the port that the STUN server sees. That means "
                               "that this is a monodirectional mapping.\n"),
              std::string::npos);
}

TEST(ForwardingVerdictTest, MonodirectionalUnanswered)
{
    const Verdict verdict = Decide([](const Request &r) {
        if (r.number == 0)
            return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, 40000)}};
        return std::vector<Reply>{};
    });
    EXPECT_EQ(verdict.keyword, "MONODIRECTIONAL_UNCONFIRMED");
    EXPECT_NE(verdict.log.find("\n*** The STUN server sent a packet to the forwarded port using a different IP and we "
                               "didn't receive it. Port forwarding is apparently not working for 3rd parties.\n"),
              std::string::npos);
}

// Only a Binding Response from the server's other IP and port confirms the
// mapping. An error response (a server that refuses CHANGE-REQUEST) or an
// answer from the server's own address (one that ignores it) comes straight
// back the way the request went, as does one that changed only the IP or
// only the port: nothing is shown to have passed the mapping.
TEST(ForwardingVerdictTest, SecondTestConfirmsOnlyFromTheOtherIpAndPort)
{
    const char kCannotConfirm[] = "\n*** The STUN server answered, but not with a Binding Response from a different IP "
                                  "and port, so its answer cannot confirm that port forwarding works for 3rd parties.\n";
    const char kConfirmed[] = "\n*** The STUN server sent a packet to the forwarding port using a different IP and we "
                              "received it! This confirms that port forwarding is working as expected!\n";
    const struct
    {
        const char *name;
        int mappedPort;  // of test I: the external port, or another (monodirectional)
        int from;
        bool error;
        const char *keyword;
    } cases[] = {
        {"binding response from the other IP and port", kExternalPort, ScriptedStunServer::AlternateOtherPort, false,
         "BIDIRECTIONAL"},
        {"error 420 from the server's address", kExternalPort, ScriptedStunServer::Primary, true,
         "BIDIRECTIONAL_UNCONFIRMED"},
        {"error from the other IP and port", kExternalPort, ScriptedStunServer::AlternateOtherPort, true,
         "BIDIRECTIONAL_UNCONFIRMED"},
        {"binding response from the server's address", kExternalPort, ScriptedStunServer::Primary, false,
         "BIDIRECTIONAL_UNCONFIRMED"},
        {"binding response from the other IP, same port", kExternalPort, ScriptedStunServer::Alternate, false,
         "BIDIRECTIONAL_UNCONFIRMED"},
        {"binding response from the same IP, other port", kExternalPort, ScriptedStunServer::PrimaryOtherPort, false,
         "BIDIRECTIONAL_UNCONFIRMED"},
        {"monodirectional, binding response from the server's address", 40000, ScriptedStunServer::Primary, false,
         "MONODIRECTIONAL_UNCONFIRMED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = Decide([&](const Request &r) {
            if (r.number == 0)
                return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, c.mappedPort)}};
            return std::vector<Reply>{
                {c.from, c.error ? Message(0x0111, r.TransactionId(), {ErrorCodeTlv(420, "Unknown Attribute")})
                                 : BindingResponse(r, c.mappedPort)}};
        });
        EXPECT_EQ(verdict.keyword.toStdString(), c.keyword);
        const bool confirmed = !verdict.keyword.endsWith("_UNCONFIRMED");
        EXPECT_EQ(verdict.log.find(kConfirmed) != std::string::npos, confirmed);
        EXPECT_EQ(verdict.log.find(kCannotConfirm) != std::string::npos, !confirmed) << verdict.log;
        EXPECT_EQ(verdict.log.find("we didn't receive it"), std::string::npos) << "something did come back";
    }
}

// The host port is taken: a test from another port says nothing about the
// mapping, so nothing is sent and the verdict is FAILED.
TEST(ForwardingVerdictTest, HostPortThatCannotBeBoundFails)
{
    const int taken = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in source = Source();
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
    const Verdict verdict = Decide([](const Request &r) {
        return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, kExternalPort)}};
    });
    close(taken);
    EXPECT_EQ(verdict.keyword, "FAILED");
    EXPECT_TRUE(verdict.requests.empty());
    const auto bindError =
        verdict.log.find("\nAn error occured in bind operation: WSAGetLastError () = 0, line number = 140, in ");
    ASSERT_NE(bindError, std::string::npos) << verdict.log;
    EXPECT_NE(verdict.log.find("*** NAT test I returned failure\n", bindError), std::string::npos);
}

// A test through the mapping whose request cannot be sent (the server's port
// refused on our side) gives FAILED, as a host port that cannot be bound
// does: nothing left the host port, so nothing is learnt of the mapping.
TEST(ForwardingVerdictTest, TestThatCannotBeSentFails)
{
    const char kSendtoError[] = "\nAn error occured in sendto operation: WSAGetLastError () = 0\n";
    const struct
    {
        const char *name;
        int refusedFrom;  // number of the first request that cannot be sent
        int mappedPort;   // of test I
        const char *line;
    } cases[] = {
        {"test I", 0, kExternalPort, "*** NAT test I returned failure\n"},
        {"second test, bidirectional", 1, kExternalPort, "That means that this is a bidirectional mapping.\n"},
        {"second test, monodirectional", 1, 40000, "That means that this is a monodirectional mapping.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<OutgoingUdpRefusal> refusal;
        if (c.refusedFrom == 0)
            refusal = std::make_unique<OutgoingUdpRefusal>(3478);
        const Verdict verdict = Decide([&](const Request &r) {
            refusal = std::make_unique<OutgoingUdpRefusal>(3478);
            return std::vector<Reply>{{ScriptedStunServer::Primary, BindingResponse(r, c.mappedPort)}};
        });
        ASSERT_TRUE(refusal && refusal->Active());
        EXPECT_EQ(verdict.keyword, "FAILED");
        EXPECT_EQ(verdict.requests.size(), static_cast<size_t>(c.refusedFrom));
        const auto sendtoError = verdict.log.find(kSendtoError);
        ASSERT_NE(sendtoError, std::string::npos) << verdict.log;
        EXPECT_EQ(verdict.log.find(kSendtoError, sendtoError + 1), std::string::npos) << "one failed send, no re-send";
        EXPECT_NE(verdict.log.find(c.line), std::string::npos);
        EXPECT_EQ(verdict.log.find("Port forwarding is apparently not working"), std::string::npos);
        EXPECT_EQ(verdict.log.find("Time out occured"), std::string::npos);
    }
}

} // namespace
