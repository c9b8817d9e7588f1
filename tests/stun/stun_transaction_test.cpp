// The transaction against a scripted responder on loopback: retransmission
// schedule, stale and foreign datagrams (also a stream of them), oversized
// replies, sends that fail and sockets that cannot be used.
#include "CapturedLog.h"
#include "OutgoingUdpRefusal.h"
#include "ScriptedStunServer.h"
#include "StrayDatagramStream.h"
#include "StunBindingMessage.h"
#include "StunClientTransaction.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <streambuf>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Reply = ScriptedStunServer::Reply;
using Request = ScriptedStunServer::Request;

Reply Answer(const Request& request, std::initializer_list<Bytes> attributes = {AddressTlv(1, "192.0.2.10", 4000)})
{
    return {ScriptedStunServer::Primary, Message(0x0101, request.TransactionId(), attributes)};
}

// The steady clock keeps the measured time right when the wall clock is adjusted during a wait.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the place of std::clog's buffer while it lives, keeping the number
// of bytes written and only the last kTail of them: a stream of dumped stray
// datagrams would otherwise fill the memory.
class LogTail : public std::streambuf
{
public:
    static constexpr size_t kTail = 4096;

    // rdbuf(this) installs this buffer and returns the one it displaces, which the destructor puts
    // back. Nested replacements must therefore end in reverse order, as they do when each is a
    // local of an inner scope.
    LogTail() : saved(std::clog.rdbuf(this)) {}
    ~LogTail() override { std::clog.rdbuf(saved); }

    size_t Written() const { return written; }
    const std::string& Tail() const { return tail; }

protected:
    // No put area is ever set, so each single character written to the stream arrives here.
    // Passing it to xsputn keeps the counting and trimming in one place. not_eof turns an eof
    // argument into a value that does not signal failure.
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            const char byte = traits_type::to_char_type(character);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(character);
    }

    // Trimming waits until the tail exceeds 8192 bytes and then cuts it back to 4096, so the erase
    // does not run on every write. Tail() can thus return up to twice kTail. The full count is
    // returned because a smaller one would make std::clog set its bad bit.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        written += static_cast<size_t>(count);
        tail.append(bytes, static_cast<size_t>(count));
        if (tail.size() > 2 * kTail)
            tail.erase(0, tail.size() - kTail);
        return count;
    }

private:
    std::streambuf* saved;
    size_t written = 0;
    std::string tail;
};

// The transactions are given a pointer to request, which as a fixture member outlives those that a
// test body creates. Tests that loop over cases put a log of their own on top, so that counts
// start at zero for each case.
class StunTransactionTest : public ::testing::Test
{
protected:
    CStunBindingRequestMessage request;
    CapturedLog log;
};

}  // namespace

TEST_F(StunTransactionTest, RetransmissionSchedule)
{
    struct Case
    {
        const char* name;
        // It is compared with the server's request number, so -1 matches no request and leaves the
        // server silent. The retransmission numbers in the log start at 1, hence answeredSend 2
        // goes with three sends and two retransmission lines.
        int answeredSend;  // 0-based number of the send that is answered, -1: none
        bool started;
        int sends;
        int retransmissionLines;
    };
    const Case cases[] = {
        {"answer to the first send", 0, true, 1, 0},
        {"answer to the second retransmission", 2, true, 3, 2},
        {"no answer", -1, false, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        // A fresh request per case is needed because encoding fills in the message length: a
        // reused one would already show a nonzero length in its first dump.
        CStunBindingRequestMessage caseRequest;
        // The attribute makes the encoded length nonzero. Without it the length would stay 0 in
        // each dump, and the count of "Message Length = 0," below would equal the number of sends
        // instead of 1.
        caseRequest.AddChangeRequest(2);
        ScriptedStunServer server([&](const Request& r) {
            return r.number == c.answeredSend ? std::vector<Reply>{Answer(r)} : std::vector<Reply>{};
        });
        CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &caseRequest);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transaction.Start(), c.started);
        const double elapsed = SecondsSince(start);

        EXPECT_EQ(static_cast<int>(server.Requests().size()), c.sends);
        EXPECT_EQ(caseLog.Count("\nSending request: \n"), c.sends);
        EXPECT_EQ(caseLog.Count("Message Length = 0,"), 1) << "only the first dump precedes an encoding";
        EXPECT_EQ(caseLog.Count("Time out occured waiting for response, doing a re-transmission number: "),
                  c.retransmissionLines);
        for (int n = 1; n <= c.retransmissionLines; ++n) {
            EXPECT_TRUE(caseLog.Has("re-transmission number: " + std::to_string(n) + "\n"));
        }
        EXPECT_EQ(caseLog.Count("\nReceived response: \n"), c.started ? 1 : 0);
        EXPECT_EQ(caseLog.Has("Failed to receive a response after maximum re-transmissions. Transaction aborted."),
                  !c.started);
        if (c.answeredSend == 2) {
            EXPECT_GT(elapsed, 0.9);  // 300 + 700 ms of waits
        }
        if (!c.started) {
            // The whole schedule takes 5.6 s, so the lower bound shows that no wait was cut short,
            // and the upper one leaves room for a slow machine.
            EXPECT_GT(elapsed, 5.0);
            EXPECT_LT(elapsed, 15.0);
        }
        // -1 is the type reported while no response is held; 0x0101 is a binding response.
        EXPECT_EQ(transaction.GetResponseType(), c.started ? 0x0101 : -1);
        EXPECT_TRUE(transaction.RequestSent()) << "every send went out";
    }
}

// A send that fails, the first one or a re-send, ends the exchange at once
// and says so: the request did not go out, which is not a silent peer.
TEST_F(StunTransactionTest, FailedSendEndsTheExchangeAsNotSent)
{
    struct Case
    {
        const char* name;
        uint16_t peerPort;
        int sends;  // dumps of "Sending request: "
        int received;  // datagrams that reached the server
        bool retransmitLine;
    };
    // Port 0 is no valid destination, so the first sendto fails and the server sees nothing. In
    // the second case the first datagram arrives, and its arrival sets up the refusal that the
    // re-send then meets.
    const Case cases[] = {
        {"first send to port 0", 0, 1, 0, false},
        {"re-send to a port refused after the first send", 3478, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        std::unique_ptr<OutgoingUdpRefusal> refusal;  // outlives the server, whose thread makes it
        ScriptedStunServer server([&](const Request&) {
            // Made inside the handler so that it takes effect after the first send has been
            // received and before the first wait of 300 ms runs out. Made any earlier, it would
            // already stop the first send.
            refusal = std::make_unique<OutgoingUdpRefusal>(3478);
            EXPECT_TRUE(refusal->Active());
            return std::vector<Reply>{};
        });
        sockaddr_in peer = ScriptedStunServer::Address(ScriptedStunServer::Primary);
        peer.sin_port = htons(c.peerPort);
        CStunClientTransaction transaction(peer, &request);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(transaction.Start());
        // The re-send case spends one wait of 300 ms before its failure. Going on to the next wait
        // of 700 ms would bring it to 1.0 s and fail this check.
        EXPECT_LT(SecondsSince(start), 1.0) << "no wait after a failed send";
        EXPECT_FALSE(transaction.RequestSent());
        EXPECT_EQ(static_cast<int>(server.Requests().size()), c.received);
        EXPECT_EQ(caseLog.Count("\nSending request: \n"), c.sends);
        EXPECT_EQ(caseLog.Count("\nAn error occured in sendto operation: WSAGetLastError () = 0\n"), 1);
        EXPECT_EQ(caseLog.Has("\nFailed to re-transmit the message. Aborting the transaction.\n"), c.retransmitLine);
        // This line belongs to a peer that stays silent through the whole schedule, and neither
        // case may be reported as that.
        EXPECT_FALSE(caseLog.Has("Failed to receive a response"));
    }
}

// Each datagram comes ahead of the real answer, on the request's socket.
TEST_F(StunTransactionTest, DatagramsThatDoNotAnswerAreDroppedAndTheWaitGoesOn)
{
    struct Case
    {
        const char* name;
        // A plain function pointer, to which only lambdas without captures convert; each therefore
        // builds its own id or takes what it needs from the request.
        Bytes (*foreign)(const Request&);
        // Counts dumps of received messages, the real answer included. A datagram of unknown type
        // never becomes a message, so it is not dumped and that case expects 1 instead of 2.
        int receivedEntries;
        const char* line;
    };
    const Case cases[] = {
        {"late answer of an earlier request",
         [](const Request&) {
             const uint8_t otherId[16] = {0xEE};
             return Message(0x0101, otherId, {});
         },
         2, "\nInvalid message received, discarding the response.\n"},
        {"unknown message type",
         [](const Request&) {
             const uint8_t otherId[16] = {0xEE};
             return Message(0x0003, otherId, {});
         },
         1, "\nCStunMessage::CreateMessage (): Unknown message type.\n"},
        // What a UDP echo service sends back.
        {"the request reflected", [](const Request& r) { return r.bytes; }, 2,
         "\nReceived a message of type 0x1 that is no response, discarding it.\n"},
        {"shared secret response with the request's id",
         [](const Request& r) { return Message(0x0102, r.TransactionId(), {AddressTlv(1, "192.0.2.66", 66)}); }, 2,
         "\nReceived a message of type 0x102 that is no response, discarding it.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        ScriptedStunServer server([&](const Request& r) {
            // Both datagrams answer the same send, so the client has to drop the first and read on
            // within the same wait to find the second.
            return std::vector<Reply>{{ScriptedStunServer::Primary, c.foreign(r)}, Answer(r)};
        });
        CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
        EXPECT_TRUE(transaction.Start());
        EXPECT_EQ(server.Requests().size(), 1u) << "no retransmission for a dropped datagram";
        EXPECT_EQ(caseLog.Count("\nReceived response: \n"), c.receivedEntries);
        EXPECT_EQ(caseLog.Count(c.line), 1);
        ASSERT_NE(transaction.GetBindingResponse(), nullptr);
        // The id is fixed when the request is built, so it can still be compared here although the
        // same request serves all the cases.
        EXPECT_EQ(0, std::memcmp(transaction.GetBindingResponse()->GetHeader().GetTransactionId(),
                                 request.GetHeader().GetTransactionId(), 16));
    }
}

// Stray datagrams streamed at the client's port for longer than the
// exchange's schedule: each wait still ends at its deadline, so the request
// is sent four times and the exchange gives up after its 5.6 s.
TEST_F(StunTransactionTest, StreamOfStrayDatagramsDoesNotHoldTheExchange)
{
    const uint8_t otherId[16] = {0xEE};
    struct Case
    {
        const char* name;
        Bytes stray;
    };
    const Case cases[] = {
        {"binding responses to another transaction", Message(0x0101, otherId, {AddressTlv(1, "192.0.2.66", 66)})},
        {"junk of an unknown message type", Message(0x0003, otherId, {Tlv(0x8001, Bytes(40, 0x55))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StrayDatagramStream> stream;  // outlives the server, whose thread starts it
        LogTail caseLog;
        ScriptedStunServer server([&](const Request& r) {
            // Started by the first request alone, because a later one would replace the stream and
            // reset its count. r.from is the address the request came from, so the stray datagrams
            // land on the socket the client is waiting on.
            if (r.number == 0)
                stream = std::make_unique<StrayDatagramStream>(r.from, c.stray, std::chrono::seconds(15));
            return std::vector<Reply>{};
        });
        CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(transaction.Start());
        const double elapsed = SecondsSince(start);

        // Were each stray datagram to restart the wait, the exchange would last as long as the
        // stream, 15 s, and break the upper bound.
        EXPECT_GT(elapsed, 5.5);
        EXPECT_LT(elapsed, 7.5) << "5.6 s of schedule plus slack, while the stream goes on for 15 s";
        EXPECT_EQ(server.Requests().size(), 4u);
        ASSERT_TRUE(stream);
        EXPECT_GT(stream->Sent(), 1000);
        // The running total is needed here, since the tail never keeps more than 8192 bytes.
        EXPECT_GT(caseLog.Written(), 100u * 1024) << "the stray datagrams reached the client and were dumped";
        const std::string aborted =
            "\nFailed to receive a response after maximum re-transmissions. Transaction aborted.\n";
        // The abort line must be the very last output. With more than 100 KB written the tail
        // holds at least 4096 bytes, so the subtraction cannot drop below zero.
        EXPECT_EQ(caseLog.Tail().substr(caseLog.Tail().size() - aborted.size()), aborted);
        EXPECT_EQ(transaction.GetResponseType(), -1);
    }
}

// Types below 0x8000 are mandatory to understand, and 0x0020 stands ahead of the address, so the
// parser has to step over it. IsValid reports the unknown type, yet Start succeeds and the address
// stays readable.
TEST_F(StunTransactionTest, ResponseWithUnknownMandatoryTypeIsAccepted)
{
    ScriptedStunServer server([](const Request& r) {
        return std::vector<Reply>{Answer(r, {Tlv(0x0020, {0, 1, 2, 3}), AddressTlv(1, "192.0.2.10", 4000)})};
    });
    CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
    ASSERT_TRUE(transaction.Start());
    auto* response = static_cast<CStunBindingResponseMessage*>(transaction.GetBindingResponse());
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(response->IsValid());
    sockaddr_in mapped{};
    EXPECT_TRUE(response->GetMappedAddress(&mapped));
    EXPECT_EQ(mapped.sin_port, htons(4000));
}

// 3000 bytes: MAPPED-ADDRESS, a large optional attribute that ends past byte
// 2400, then a second MAPPED-ADDRESS that only a reader of the whole
// datagram would see.
TEST_F(StunTransactionTest, OnlyTheFirst2400BytesReachTheParser)
{
    ScriptedStunServer server([](const Request& r) {
        // Header 20, first address 12, attribute header 4 and filler 2464 end at byte 2500, so the
        // cut at 2400 falls inside the filler. The second address ends at 2512, and the last
        // attribute of 488 bytes brings the total to 3000.
        const Bytes filler(2500 - 20 - 12 - 4, 0x55);
        return std::vector<Reply>{
            Answer(r, {AddressTlv(1, "192.0.2.10", 4000), Tlv(0x8001, filler), AddressTlv(1, "198.51.100.9", 9),
                       Tlv(0x8002, Bytes(488 - 4, 0))})};
    });
    CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
    ASSERT_TRUE(transaction.Start());
    auto* response = static_cast<CStunBindingResponseMessage*>(transaction.GetBindingResponse());
    ASSERT_NE(response, nullptr);
    sockaddr_in mapped{};
    ASSERT_TRUE(response->GetMappedAddress(&mapped));
    EXPECT_EQ(mapped.sin_addr.s_addr, inet_addr("192.0.2.10"));
    // The length field counts what follows the 20-byte header, 3000 - 20, and is logged as sent
    // although fewer bytes were read.
    EXPECT_TRUE(log.Has("Message Length = 2980,"));
}

TEST_F(StunTransactionTest, FailedBindIsLoggedAndTheExchangeStillRuns)
{
    ScriptedStunServer server([](const Request& r) { return std::vector<Reply>{Answer(r)}; });
    CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
    sockaddr_in foreign{};
    foreign.sin_family = AF_INET;
    foreign.sin_addr.s_addr = inet_addr("192.0.2.1");  // not an address of this namespace
    // After the failed bind the socket has no local address of its own choosing, and the system
    // assigns one at the first send, which is why Start can still succeed.
    EXPECT_FALSE(transaction.Bind(foreign));
    // The text up to "in " and the file name are checked separately, so the directory printed
    // between them may differ from build to build.
    EXPECT_TRUE(log.Has("\nAn error occured in bind operation: WSAGetLastError () = 0, line number = 140, in "));
    EXPECT_TRUE(log.Has("StunTransaction.cpp\n"));
    EXPECT_TRUE(transaction.Start());
}

// No server is needed, as the transaction is never started. Callers can query it at this stage and
// get -1 and null pointers.
TEST_F(StunTransactionTest, AccessorsBeforeAnyResponse)
{
    CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
    EXPECT_EQ(transaction.GetResponseType(), -1);
    EXPECT_EQ(transaction.GetBindingResponse(), nullptr);
    EXPECT_EQ(transaction.GetErrorResponse(), nullptr);
}

TEST_F(StunTransactionTest, ErrorResponseIsHandedOutAsSuch)
{
    ScriptedStunServer server([](const Request& r) {
        return std::vector<Reply>{{ScriptedStunServer::Primary, Message(0x0111, r.TransactionId(), {ErrorCodeTlv(420, "")})}};
    });
    CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
    // An error response also completes the exchange, so a true result from Start does not promise
    // a binding response. The caller has to look at the type or test the pointers.
    ASSERT_TRUE(transaction.Start());
    EXPECT_EQ(transaction.GetResponseType(), 0x0111);
    EXPECT_EQ(transaction.GetBindingResponse(), nullptr);
    EXPECT_NE(transaction.GetErrorResponse(), nullptr);
}

// A socket that cannot be opened, or one whose descriptor select cannot
// watch: Start fails at once without sending.
TEST_F(StunTransactionTest, UnusableSocketFailsWithoutSending)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case
    {
        const char* name;
        bool aboveSelectLimit;
    };
    for (const Case& c : {Case{"descriptor at FD_SETSIZE or above", true}, Case{"no descriptor left", false}}) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        std::vector<int> fillers;
        rlimit limit = saved;
        // The soft limit is one above the highest descriptor allowed, so the first case permits
        // numbers beyond FD_SETSIZE. A limit of 0 refuses new descriptors but leaves those already
        // open usable.
        limit.rlim_cur = c.aboveSelectLimit ? FD_SETSIZE + 64 : 0;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        if (c.aboveSelectLimit) {
            const int base = open("/dev/null", O_RDONLY);
            ASSERT_GE(base, 0);
            fillers.push_back(base);
            // Occupy every descriptor below FD_SETSIZE.
            for (int fd = base; fd >= 0 && fd < FD_SETSIZE - 1;) {
                // dup returns the lowest free number, so the loop fills the gaps between
                // descriptors already open and stops once FD_SETSIZE - 1 is taken. The next socket
                // then gets FD_SETSIZE or more, which does not fit in an fd_set.
                fd = dup(base);
                if (fd >= 0)
                    fillers.push_back(fd);
            }
        }
        {
            // Built after the limit is changed and the fillers are open, so that its socket meets
            // those conditions, and destroyed before either is undone.
            CStunClientTransaction transaction(ScriptedStunServer::Address(ScriptedStunServer::Primary), &request);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(transaction.Start());
            EXPECT_LT(SecondsSince(start), 1.0);
            EXPECT_FALSE(transaction.RequestSent());
        }
        for (int fd : fillers)
            close(fd);
        // The limit applies to the whole process, so it must be back before the next case and the
        // tests that follow.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(caseLog.Has("Sending request"));
        // Both cases end in the same log line, although in the first one the system did hand out a
        // descriptor.
        EXPECT_TRUE(caseLog.Has("\nAn error occured in socket operation: WSAGetLastError () = 0\n"));
    }
}
