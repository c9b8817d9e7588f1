// The lookup of the server name against a scripted name server on loopback,
// the only one that /etc/resolv.conf names here, with one try of 1 s (see
// CMakeLists.txt): what an answer means, and the limit on a lookup that does
// not end.
#include "CapturedLog.h"
#include "HoldsWithin.h"
#include "ProcessReadings.h"
#include "ScriptedDnsServer.h"
#include "StunClientHelper.h"
#include "StunNameLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Way = ScriptedDnsServer::Way;
using Result = StunNameLookupResult;

long long Milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The queries among the server's lines, in the order they came, without the
// lines of closed TCP connections: a close and the query after it can reach
// the server in one wake, and the last close may come after the lookup has
// ended, so where those lines fall is not fixed.
std::vector<std::string> Queries(std::vector<std::string> lines)
{
    lines.erase(std::remove(lines.begin(), lines.end(), "tcp closed"), lines.end());
    return lines;
}

// 1,000 A records: far more than a UDP answer holds (512 bytes), and a
// work space of 12 KiB in the resolver.
std::vector<std::string> ManyAddresses()
{
    std::vector<std::string> addresses;
    for (int i = 1; i <= 1000; ++i)
        addresses.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return addresses;
}

class NameLookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::map<std::string, ScriptedDnsServer::Name> names = {
            {"stun.quillmoor.test", {{"192.0.2.7", "192.0.2.8"}}},
            {"late.quillmoor.test", {{"192.0.2.9"}, Way::Answer, 500ms}},
            {"many.quillmoor.test", {ManyAddresses()}},
            {"aliased.quillmoor.test", {{"192.0.2.14"}, Way::Answer, 0ms, true}},
            {"silent.quillmoor.test", {{"192.0.2.10"}, Way::Silent}},
            {"held.quillmoor.test", {{"192.0.2.11"}, Way::HeldTcp}},
            {"trickled.quillmoor.test", {{"192.0.2.12"}, Way::TrickledTcp}},
        };
        server = std::make_unique<ScriptedDnsServer>("127.0.0.1", names, 100ms, [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        });
        ASSERT_TRUE(server->Listening());
        threadsBefore = threadCount();
    }

    // A lookup given up runs on until the server lets it go; each must end
    // then, and before the process does, which would otherwise tear down
    // the resolver's state under a thread still using it.
    void TearDown() override { EXPECT_TRUE(ReleaseAndAwaitLookupsEnded()) << "a given-up lookup that did not end"; }

    // Lets the held and trickled answers go; whether every lookup given up
    // has ended then (the process is back to its threads) within 10 s.
    bool ReleaseAndAwaitLookupsEnded()
    {
        server->Release();
        return holdsWithin([this] { return threadCount() == threadsBefore; }, 10s);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }

    bool AwaitLine(const std::string& line, Clock::duration limit)
    {
        return holdsWithin(
            [&] {
                const std::vector<std::string> seen = Lines();
                return std::find(seen.begin(), seen.end(), line) != seen.end();
            },
            limit);
    }

    std::mutex lock;
    std::vector<std::string> lines;
    int threadsBefore = -1;
    std::unique_ptr<ScriptedDnsServer> server;  // ends first: its log writes to lines
};

TEST_F(NameLookupTest, AnswersAndTheirTimes)
{
    constexpr auto kLimit = 2000ms;
    struct Case
    {
        const char* host;
        Result result;
        const char* address;
        long long fromMs, toMs;
        std::vector<std::string> queries;  // what the server got, at the limit
    };
    const Case cases[] = {
        {"stun.quillmoor.test", Result::Resolved, "192.0.2.7", 0, 300, {"udp stun.quillmoor.test"}},
        {"late.quillmoor.test", Result::Resolved, "192.0.2.9", 500, 800, {"udp late.quillmoor.test"}},
        // Truncated over UDP, in full over TCP, asked once: the work space
        // holds any answer, the largest one too (64 KiB of 4,659 aliases of
        // 253 characters, 1.2 MiB in the work space).
        {"many.quillmoor.test", Result::Resolved, "10.0.0.1", 0, 300,
         {"udp many.quillmoor.test", "tcp many.quillmoor.test"}},
        {"aliased.quillmoor.test", Result::Resolved, "192.0.2.14", 0, 300,
         {"udp aliased.quillmoor.test", "tcp aliased.quillmoor.test"}},
        {"missing.quillmoor.test", Result::NotResolved, nullptr, 0, 300, {"udp missing.quillmoor.test"}},
        // Its own address, without a query.
        {"192.0.2.13", Result::Resolved, "192.0.2.13", 0, 100, {}},
        // The resolver's own time-out, inside the limit.
        {"silent.quillmoor.test", Result::NotResolved, nullptr, 1000, 1300, {"udp silent.quillmoor.test"}},
        {"held.quillmoor.test", Result::GivenUp, nullptr, 2000, 2200,
         {"udp held.quillmoor.test", "tcp held.quillmoor.test"}},
        {"trickled.quillmoor.test", Result::GivenUp, nullptr, 2000, 2200,
         {"udp trickled.quillmoor.test", "tcp trickled.quillmoor.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        {
            std::lock_guard<std::mutex> hold(lock);
            lines.clear();
        }
        in_addr address{};
        address.s_addr = inet_addr("198.51.100.1");
        const in_addr untouched = address;
        const auto start = Clock::now();
        EXPECT_EQ(StunLookUpName(c.host, kLimit, &address), c.result);
        const long long took = Milliseconds(Clock::now() - start);
        EXPECT_GE(took, c.fromMs);
        EXPECT_LE(took, c.toMs);
        EXPECT_EQ(address.s_addr, c.address ? inet_addr(c.address) : untouched.s_addr);
        EXPECT_EQ(Queries(Lines()), c.queries);
    }
}

// A lookup given up holds only what it was given by value: the caller's
// frame is gone, and new lookups go on while it still runs. When the answer
// comes at last, it ends without a trace in the log.
TEST_F(NameLookupTest, GivenUpLookupRunsOnByItself)
{
    CapturedLog log;
    {
        auto host = std::make_unique<std::string>("held.quillmoor.test");
        in_addr address{};
        EXPECT_EQ(StunLookUpName(*host, 300ms, &address), Result::GivenUp);
    }
    ASSERT_TRUE(AwaitLine("tcp held.quillmoor.test", 1s));
    in_addr address{};
    EXPECT_EQ(StunLookUpName("stun.quillmoor.test", 2s, &address), Result::Resolved);
    EXPECT_EQ(address.s_addr, inet_addr("192.0.2.7"));
    EXPECT_EQ(StunLookUpName("held.quillmoor.test", 300ms, &address), Result::GivenUp);

    // Let go, both given-up lookups end: only then has nothing written.
    ASSERT_TRUE(ReleaseAndAwaitLookupsEnded());
    EXPECT_EQ(log.Text(), "");
}

// The client takes the first address of the name; a name without one keeps
// its line.
TEST_F(NameLookupTest, ClientResolvesTheFirstAddressOfTheName)
{
    CapturedLog log;
    CStunClientHelper client("stun.quillmoor.test:3479");
    EXPECT_EQ(client.serverAddress.sin_addr.s_addr, inet_addr("192.0.2.7"));
    EXPECT_EQ(ntohs(client.serverAddress.sin_port), 3479);
    EXPECT_EQ(log.Text(), "");

    CStunClientHelper missing("missing.quillmoor.test");
    EXPECT_EQ(log.Text().rfind("\ngethostbyname returned an error: WSAGetLastError = 0, line number = 45, in ", 0), 0u);
    EXPECT_EQ(log.Count("\n\n"), 0) << "a single line";
}

// The limit of the client's lookup is 30 s.
TEST_F(NameLookupTest, ClientGivesUpAHeldLookupAfter30Seconds)
{
    CapturedLog log;
    const auto start = Clock::now();
    CStunClientHelper client("held.quillmoor.test:3478:\tjunk");
    const long long took = Milliseconds(Clock::now() - start);
    EXPECT_GE(took, 30000);
    EXPECT_LT(took, 30300);
    EXPECT_EQ(log.Text(),
              "\nThe name lookup of the STUN server held.quillmoor.test:3478:\\tjunk did not end within 30 s: "
              "giving up\n");
    sockaddr_in mapped{};
    EXPECT_FALSE(client.GetMappedAddress(&mapped));
    EXPECT_EQ(client.DetectNatType(), NatType::ErrorDetectingNat);
    EXPECT_FALSE(client.RequestSent());
    EXPECT_FALSE(log.Has("Sending request"));
}

}  // namespace
