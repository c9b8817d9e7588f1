// The bound of a run's captured log: the capture itself, and a whole
// analysis while stray datagrams stream at its STUN client (in a private
// network namespace: the scripted server uses fixed loopback ports).
#include "AnalysisLogCapture.h"

#include "CapturedLog.h"
#include "ScriptedStunServer.h"
#include "StrayDatagramStream.h"
#include "WorkerThreadController.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kCut = AnalysisLogCapture::kCutLine;
constexpr size_t kLimit = AnalysisLogCapture::kLimit;

} // namespace

TEST(AnalysisLogCapture, NormalTextIsCapturedAsWritten)
{
    CapturedLog outside;
    AnalysisLogCapture capture;
    std::clog << "\n*** Getting Internal IP\n" << std::endl << "Sending request: " << std::endl << 42 << std::flush;
    EXPECT_EQ(capture.text().toStdString(), "\n*** Getting Internal IP\n\nSending request: \n42");
    capture.restore();
    EXPECT_EQ(outside.Text(), "");
}

// Each case writes its pieces in order; once the text passes the limit it
// keeps its first and last half, each cut to complete lines where it holds
// a line end, with the cut line between them.
TEST(AnalysisLogCapture, TextIsCutAtTheLimit)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> writes;
        std::string expected;
    };
    constexpr size_t kHalf = AnalysisLogCapture::kHalf;
    // Numbered 100-byte lines: 5242 of them fit into a half.
    const auto numbered = [](size_t from, size_t to) {
        std::string lines;
        for (size_t i = from; i < to; ++i) {
            const std::string number = std::to_string(i);
            lines += number + std::string(99 - number.size(), '.') + "\n";
        }
        return lines;
    };
    const size_t lineCount = 2 * (kLimit / 100);
    const size_t fittingLines = kHalf / 100;
    const Case cases[] = {
        {"exactly the limit", {std::string(kLimit - 1, 'x') + "\n"}, std::string(kLimit - 1, 'x') + "\n"},
        {"lines past the limit", {numbered(0, lineCount)},
         numbered(0, fittingLines) + kCut + numbered(lineCount - fittingLines, lineCount)},
        {"lines past the limit, one at a time",
         [&] {
             std::vector<std::string> writes;
             for (size_t i = 0; i < 3 * lineCount; ++i)
                 writes.push_back(numbered(i, i + 1));
             return writes;
         }(),
         numbered(0, fittingLines) + kCut + numbered(3 * lineCount - fittingLines, 3 * lineCount)},
        {"one byte past the limit, then the last line",
         {std::string(kLimit - 1, 'x') + "\n", "z", "last\n"},
         std::string(kHalf, 'x') + kCut + "zlast\n"},
        {"a line longer than the limit", {"head\n", std::string(kLimit + 10, 'z')},
         "head\n" + kCut + std::string(kHalf, 'z')},
        {"no line end at all", {std::string(kLimit + 1, 'z')}, std::string(kHalf, 'z') + kCut + std::string(kHalf, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog outside;
        AnalysisLogCapture capture;
        for (const std::string &piece : c.writes)
            std::clog << piece;
        const std::string text = capture.text().toStdString();
        EXPECT_EQ(text.size(), c.expected.size());
        EXPECT_TRUE(text == c.expected);
        EXPECT_TRUE(std::clog.good()) << "dropped bytes count as written";
        capture.restore();
        std::clog << "after";
        EXPECT_EQ(outside.Text(), "after");
    }
}

// Stray datagrams stream at the port of the run's first STUN exchange (the
// external address) until the next exchange starts: every one is dumped to
// the log, which keeps about 1 MiB, its middle cut, and the run goes on
// with its schedule. The lines that explain the verdict, written last, are
// kept.
TEST(AnalysisLogCapture, RunUnderAStreamOfStrayDatagramsIsBoundedInLogAndTime)
{
    using Request = ScriptedStunServer::Request;
    using Reply = ScriptedStunServer::Reply;
    const uint8_t otherId[16] = {0xEE};
    std::unique_ptr<StrayDatagramStream> stream; // outlives the server, whose thread runs it
    uint16_t streamedPort = 0;
    ScriptedStunServer server([&](const Request &r) {
        if (!streamedPort) {
            streamedPort = r.from.sin_port;
            stream = std::make_unique<StrayDatagramStream>(
                r.from, Message(0x0101, otherId, {AddressTlv(1, "192.0.2.66", 66)}), std::chrono::seconds(60));
        } else if (r.from.sin_port != streamedPort) {
            stream.reset();
        }
        return std::vector<Reply>{};
    });

    WorkerThreadController worker;
    worker.setStunServer(QStringLiteral("127.0.0.1"));
    QString published;
    QObject::connect(&worker, &WorkerThreadController::setNatTestLog, [&](const QString &log) {
        if (!log.isEmpty())
            published = log;
    });
    CapturedLog outside;
    const auto start = std::chrono::steady_clock::now();
    worker.DoNATAnalysis();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_LT(elapsed, 30.0) << "two STUN exchanges of 5.6 s and the port mapping, while the stream lasts 60 s";
    const std::string log = published.toStdString();
    EXPECT_GT(log.size(), kLimit - 4096);
    EXPECT_LE(log.size(), kLimit + kCut.size());
    const size_t cut = log.find(kCut);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(log.find(kCut, cut + 1), std::string::npos) << "one cut line";
    EXPECT_EQ(log.rfind("\n*** Getting Internal IP\n", 0), 0u);
    EXPECT_NE(log.find("Invalid message received, discarding the response."), std::string::npos);
    EXPECT_NE(log.find("Invalid message received, discarding the response.", cut), std::string::npos)
        << "the end of the stream is kept too";
    // The last lines of the run, in order, after the cut.
    size_t at = cut;
    for (const char *line : {"\n*** NAT type identified as FIREWALL_BLOCKS_UDP\n", "\n*** Initializing PCP/PMP\n",
                             "*** Picked host port ", "*** Picked external port ",
                             "\n*** Attempting to forward a port with UPnP\n", "\n*** Closing forwarded ports\n"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    EXPECT_EQ(outside.Text(), "\n*** Testing Completed\n");
}
