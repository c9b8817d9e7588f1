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

std::vector<std::string> Lines(size_t count, size_t length)
{
    return std::vector<std::string>(count, std::string(length - 1, 'y') + "\n");
}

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

// Each case writes its pieces in order; once the text would pass the limit
// it is cut back to its last complete line and ends with the cut line, and
// what follows is dropped.
TEST(AnalysisLogCapture, TextIsCutAtTheLimit)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> writes;
        std::string expected;
    };
    const size_t fittingLines = kLimit / 100;
    const Case cases[] = {
        {"exactly the limit", {std::string(kLimit - 1, 'x') + "\n"}, std::string(kLimit - 1, 'x') + "\n"},
        {"lines past the limit", Lines(2 * fittingLines, 100),
         [&] {
             std::string kept;
             for (const std::string &line : Lines(fittingLines, 100))
                 kept += line;
             return kept + kCut;
         }()},
        {"one byte past the limit, then more", {std::string(kLimit - 1, 'x') + "\n", "z", "dropped\n"},
         std::string(kLimit - 1, 'x') + "\n" + kCut},
        {"a line longer than the limit", {"head\n", std::string(kLimit + 10, 'z')}, "head\n" + kCut},
        {"no line end at all", {std::string(kLimit + 1, 'z')}, std::string(kLimit, 'z') + kCut},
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
// the log, which stops at about 1 MiB with the cut line, and the run goes on
// with its schedule.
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
    ASSERT_GE(log.size(), kCut.size());
    EXPECT_EQ(log.substr(log.size() - kCut.size()), kCut);
    EXPECT_EQ(log.find(kCut), log.size() - kCut.size()) << "one cut line";
    EXPECT_EQ(log.rfind("\n*** Getting Internal IP\n", 0), 0u);
    EXPECT_NE(log.find("Invalid message received, discarding the response."), std::string::npos);
    EXPECT_EQ(outside.Text(), "\n*** Testing Completed\n");
}
