// The time budget of the UPnP device calls and the guard of what they read,
// against the scripted UPnP device on loopback. A call that is given up runs
// on in its own thread until its guard stops it; under AddressSanitizer these
// tests also show that it uses nothing that was freed under it: the device
// records stay with it until it ends.
#include "DiscoveredUpnpDevice.h"
#include "HoldsWithin.h"
#include "ProcessReadings.h"
#include "ScriptedUpnpDevice.h"
#include "UpnpCallBudget.h"
#include "UpnpCallGuard.h"
#include "UpnpDeviceRecords.h"
#include "UpnpGatewaySelection.h"
#include "UpnpRouterReport.h"

#include <miniupnpc/upnpcommands.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Thread creation that fails while threadsRefused is set, as in a process
// that has run out of threads: it stands before the C library's for every
// caller in this program, std::thread included.
static std::atomic<bool> threadsRefused{false};

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attributes,
                              void *(*start)(void *), void *__restrict argument) noexcept
{
    using Create = int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto realCreate = reinterpret_cast<Create *>(dlsym(RTLD_NEXT, "pthread_create"));
    if (threadsRefused)
        return EAGAIN;
    return realCreate(thread, attributes, start, argument);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// AddressSanitizer keeps freed blocks resident for a while: the peak then
// tells nothing about what a call holds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kPeakMemoryMeasured = false;
#else
constexpr bool kPeakMemoryMeasured = true;
#endif

struct ProcessResources
{
    int threads = threadCount();
    int descriptors = descriptorCount();
    bool operator==(const ProcessResources &other) const
    {
        return threads == other.threads && descriptors == other.descriptors;
    }
};

auto selection(std::shared_ptr<UpnpDeviceRecords> records)
{
    return [records] {
        return SelectUpnpGateway(records->devices, &records->urls, &records->data, records->lanAddress,
                                 sizeof records->lanAddress, records->wanAddress, sizeof records->wanAddress);
    };
}

auto portMappingAdd(std::shared_ptr<UpnpDeviceRecords> records)
{
    return [records] {
        return UPNP_AddPortMapping(records->urls.controlURL, records->data.first.servicetype, "23456", "12345",
                                   records->lanAddress, "Quillmoor", "UDP", nullptr, "300");
    };
}

auto portMappingDeletion(std::shared_ptr<UpnpDeviceRecords> records)
{
    return [records] {
        return UPNP_DeletePortMapping(records->urls.controlURL, records->data.first.servicetype, "23456", "UDP",
                                      nullptr);
    };
}

bool expiresWithin(const std::weak_ptr<UpnpDeviceRecords> &watched, Clock::duration limit)
{
    return holdsWithin([&watched] { return watched.expired(); }, limit);
}

ScriptedUpnpDevice::Behaviour withholding(const char *answer)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.withheld = answer;
    return behaviour;
}

// Whether the process is back to the threads and descriptors it had.
bool returnsWithin(const ProcessResources &before, Clock::duration limit)
{
    return holdsWithin([&before] { return ProcessResources() == before; }, limit);
}

// The call, and a mark of whether run() handed it on. The budget hands a call
// to the thread that makes it, which holds it (and the mark) until the call
// has ended, and the call starts by noting that it began. So once run() has
// returned, "never begun and held by no one" means that no thread has it and
// none ever will: that is known at once, with nothing to wait for.
struct CallMark
{
    std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);

    template <typename Call>
    auto watching(Call call) const
    {
        return [call, begun = begun] {
            begun->store(true);
            return call();
        };
    }

    bool handedOn() const { return begun->load() || begun.use_count() > 1; }
};

class UpnpCallBudgetTest : public ::testing::Test
{
protected:
    void startDevice(ScriptedUpnpDevice::Behaviour behaviour)
    {
        device = std::make_unique<ScriptedUpnpDevice>("127.0.0.1", 0, behaviour, [this](const std::string &request) {
            std::lock_guard<std::mutex> hold(lock);
            received.push_back(request);
        });
        ASSERT_TRUE(device->listening());
        records = std::make_shared<UpnpDeviceRecords>(DiscoveredUpnpDevice(device->url("/rootDesc.xml")));
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }

    // How many of the device's answers ended, by the lines that begin with prefix.
    int endedAnswers(const std::string &prefix)
    {
        int ended = 0;
        for (const std::string &request : requests())
            ended += request.rfind(prefix, 0) == 0;
        return ended;
    }

    std::mutex lock;
    std::vector<std::string> received;
    std::shared_ptr<UpnpDeviceRecords> records;
    std::unique_ptr<ScriptedUpnpDevice> device; // ends first: its log writes to received
};

TEST_F(UpnpCallBudgetTest, AnsweredCallsGiveTheirResults)
{
    startDevice({});
    UpnpCallBudget budget(5s);
    const auto start = Clock::now();
    // 192.0.2.1 is a documentation address: connected, with a reserved WAN address.
    EXPECT_EQ(budget.run(selection(records)), UpnpGatewaySelection::PrivateAddressGateway);
    EXPECT_STREQ(records->lanAddress, "127.0.0.1");
    EXPECT_STREQ(records->wanAddress, "192.0.2.1");
    EXPECT_EQ(budget.run(portMappingAdd(records)), UPNPCOMMAND_SUCCESS);
    EXPECT_FALSE(budget.spent());
    EXPECT_LT(milliseconds(Clock::now() - start), 2000);
    EXPECT_EQ(requests().back(), "AddPortMapping 23456");
}

// The scripted description is some 1.4 KB: trickled, it would take minutes.
TEST_F(UpnpCallBudgetTest, TrickledDescriptionIsGivenUpAtTheBoundWithoutSpinning)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.trickled = "description";
    behaviour.trickleInterval = 100ms;
    startDevice(behaviour);
    const long long cpuBefore = cpuMilliseconds();
    const auto start = Clock::now();
    UpnpCallBudget budget(1000ms);
    EXPECT_EQ(budget.run(selection(records)), std::nullopt);
    const long long waited = milliseconds(Clock::now() - start);
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 1300);
    EXPECT_LT(cpuMilliseconds() - cpuBefore, 100);
    EXPECT_TRUE(budget.spent());

    // A spent budget makes no further call.
    const CallMark add;
    const auto later = Clock::now();
    EXPECT_EQ(budget.run(add.watching(portMappingAdd(records))), std::nullopt);
    EXPECT_LT(milliseconds(Clock::now() - later), 50);
    EXPECT_FALSE(add.handedOn());
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /rootDesc.xml"});
}

TEST_F(UpnpCallBudgetTest, CallsShareOneBudget)
{
    const auto ran = std::make_shared<std::atomic<int>>(0);
    const auto slowCall = [ran] {
        std::this_thread::sleep_for(600ms);
        return ++*ran;
    };
    const auto start = Clock::now();
    UpnpCallBudget budget(1000ms);
    EXPECT_EQ(budget.run(slowCall), 1);
    EXPECT_EQ(budget.run(slowCall), std::nullopt);
    const long long waited = milliseconds(Clock::now() - start);
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 1150);
    // The third is never made ...
    const CallMark third;
    EXPECT_EQ(budget.run(third.watching(slowCall)), std::nullopt);
    EXPECT_FALSE(third.handedOn());
    // ... and the one given up ends on its own, some 200 ms later.
    EXPECT_TRUE(holdsWithin([&] { return *ran >= 2; }, 2s));
    EXPECT_EQ(*ran, 2);
}

// A call whose time is up before it begins is not made: no request goes out,
// so none can be left unanswered.
TEST_F(UpnpCallBudgetTest, NoCallIsBegunOnceTheTimeIsUp)
{
    startDevice({});
    UpnpCallBudget budget(50ms);
    std::this_thread::sleep_for(60ms);
    const CallMark add;
    EXPECT_EQ(budget.run(add.watching(portMappingAdd(records))), std::nullopt);
    EXPECT_FALSE(add.handedOn());
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::NoTimeLeft);
    EXPECT_FALSE(budget.requestSent());
    EXPECT_EQ(device->connections(), 0);
}

TEST_F(UpnpCallBudgetTest, CallWithoutAThreadCountsAsNotAnswered)
{
    startDevice({});
    UpnpCallBudget budget(5s);
    const CallMark add;
    threadsRefused = true;
    const auto result = budget.run(add.watching(portMappingAdd(records)));
    threadsRefused = false;
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(add.handedOn());
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::NoThread);
    EXPECT_FALSE(budget.requestSent());
    // The budget is spent: no later call, even with threads to be had.
    EXPECT_EQ(budget.run(portMappingAdd(records)), std::nullopt);
    EXPECT_EQ(device->connections(), 0);
}

TEST_F(UpnpCallBudgetTest, GivenUpCallKeepsTheRecordsUntilItEnds)
{
    auto held = std::make_shared<UpnpDeviceRecords>(nullptr);
    const std::weak_ptr<UpnpDeviceRecords> watched = held;
    EXPECT_EQ(UpnpCallBudget(100ms).run([held] {
                  std::this_thread::sleep_for(400ms);
                  return held->lanAddress[0];
              }),
              std::nullopt);
    held.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_TRUE(expiresWithin(watched, 2s));
}

// A given-up call's socket waits and reads fail: it ends within a fraction of
// a second, not when the device lets it.
TEST_F(UpnpCallBudgetTest, GivenUpSelectionIsStoppedAndReleasesTheRecords)
{
    startDevice(withholding("description"));
    const std::weak_ptr<UpnpDeviceRecords> watched = records;
    EXPECT_EQ(UpnpCallBudget(300ms).run(selection(records)), std::nullopt);
    records.reset();
    EXPECT_TRUE(expiresWithin(watched, 500ms));
}

// The status report is eight requests, one connection each. Given up while
// the device withholds the answer to the first, the call fails every later
// one at once: none of them reaches the device, not even as a connection.
TEST_F(UpnpCallBudgetTest, StoppedCallMakesNoFurtherRequest)
{
    startDevice(withholding("GetConnectionTypeInfo"));
    UpnpCallBudget budget(1000ms);
    ASSERT_EQ(budget.run(selection(records)), UpnpGatewaySelection::PrivateAddressGateway);
    EXPECT_EQ(budget.run([held = records] { return QueryUpnpRouter(held->urls, held->data).statusAnswered; }),
              std::nullopt);
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::NotAnswered);
    const int connections = device->connections();
    const std::weak_ptr<UpnpDeviceRecords> watched = records;
    records.reset();
    ASSERT_TRUE(expiresWithin(watched, 1s)); // the call has ended
    EXPECT_EQ(device->connections(), connections);
    EXPECT_EQ(requests().back(), "GetConnectionTypeInfo");
}

// The sequence of a run whose add gets no answer in time: the deletion goes
// out at once, over the same control URL, and is not stopped with the add.
TEST_F(UpnpCallBudgetTest, DeletionIsNotStoppedWithTheGivenUpAdd)
{
    startDevice(withholding("AddPortMapping"));
    UpnpCallBudget budget(1000ms);
    ASSERT_EQ(budget.run(selection(records)), UpnpGatewaySelection::PrivateAddressGateway);
    EXPECT_EQ(budget.run(portMappingAdd(records)), std::nullopt);
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::NotAnswered);
    EXPECT_TRUE(budget.requestSent());
    UpnpCallBudget deletion(2s);
    EXPECT_EQ(deletion.run(portMappingDeletion(records)), UPNPCOMMAND_SUCCESS);
    EXPECT_FALSE(deletion.spent());
    EXPECT_EQ(requests().back(), "DeletePortMapping 23456");
}

// Answers that never end, sent as fast as loopback carries them.
struct EndlessAnswer
{
    const char *name;
    std::string answer; // "description" or "AddPortMapping"
    ScriptedUpnpDevice::Endless form;
};

void PrintTo(const EndlessAnswer &answer, std::ostream *out)
{
    *out << answer.name;
}

class EndlessAnswerTest : public UpnpCallBudgetTest, public ::testing::WithParamInterface<EndlessAnswer>
{
};

TEST_P(EndlessAnswerTest, IsCutAtItsBoundAndCountsAsNoAnswer)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.endless = GetParam().answer;
    behaviour.endlessForm = GetParam().form;
    startDevice(behaviour);
    UpnpCallBudget budget(10s);
    const bool add = GetParam().answer == "AddPortMapping";
    if (add) {
        ASSERT_EQ(budget.run(selection(records)), UpnpGatewaySelection::PrivateAddressGateway);
    }
    const ProcessResources before;
    const long long peakBefore = peakResidentKiB();
    const long long cpuBefore = cpuMilliseconds();
    const auto start = Clock::now();
    const auto result = add ? budget.run(portMappingAdd(records)) : budget.run(selection(records));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_LT(milliseconds(Clock::now() - start), 3000);
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::AnswerCut);
    EXPECT_EQ("http://" + budget.cutPeer() + "/rootDesc.xml", device->url("/rootDesc.xml"));
    EXPECT_LT(cpuMilliseconds() - cpuBefore, 2000);
    if (kPeakMemoryMeasured) {
        EXPECT_LT(peakResidentKiB() - peakBefore, 32 * 1024);
    }
    EXPECT_TRUE(returnsWithin(before, 1s));

    // The device saw the connection end soon after the bound, and no
    // further request came: the call's thread has ended, so none can.
    const std::string prefix = GetParam().answer + " ended after ";
    ASSERT_TRUE(holdsWithin([&] { return endedAnswers(prefix) == 1; }, 1s));
    const std::vector<std::string> seen = requests();
    ASSERT_GE(seen.size(), 2u);
    ASSERT_EQ(seen.back().rfind(prefix, 0), 0u) << seen.back();
    const unsigned long long sent = std::stoull(seen.back().substr(prefix.size()));
    EXPECT_GT(sent, UpnpCallGuard::kAnswerLimit);
    EXPECT_LT(sent, 16 * UpnpCallGuard::kAnswerLimit); // the limit and what the kernel buffers held
    EXPECT_EQ(seen[seen.size() - 2], add ? "AddPortMapping 23456" : "GET /rootDesc.xml");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EndlessAnswerTest,
    ::testing::Values(EndlessAnswer{"ChunkedDescription", "description", ScriptedUpnpDevice::Endless::ChunkedBody},
                      EndlessAnswer{"LongDescription", "description", ScriptedUpnpDevice::Endless::LongBody},
                      EndlessAnswer{"DescriptionHeader", "description", ScriptedUpnpDevice::Endless::Header},
                      EndlessAnswer{"ChunkedAddAnswer", "AddPortMapping", ScriptedUpnpDevice::Endless::ChunkedBody}),
    [](const ::testing::TestParamInfo<EndlessAnswer> &info) { return std::string(info.param.name); });

// The selection holds every description it fetched until it has chosen:
// answers of less than the limit each are cut once they pass the limit of
// all answers together, and the descriptions after that are not fetched.
TEST_F(UpnpCallBudgetTest, LargeDescriptionsAreCutTogether)
{
    constexpr unsigned kEntries = 8;
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.descriptionPadding = UpnpCallGuard::kAnswerLimit - 64 * 1024;
    startDevice(behaviour);
    UPNPDev *list = nullptr;
    for (unsigned entry = kEntries; entry > 0; --entry) {
        UPNPDev *const first = DiscoveredUpnpDevice(device->url(ScriptedUpnpDevice::descriptionPath(entry)));
        first->pNext = list;
        list = first;
    }
    records = std::make_shared<UpnpDeviceRecords>(list);
    const long long peakBefore = peakResidentKiB();
    const auto start = Clock::now();
    UpnpCallBudget budget(10s);
    EXPECT_EQ(budget.run(selection(records)), std::nullopt);
    EXPECT_LT(milliseconds(Clock::now() - start), 3000);
    EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::AnswersCut);
    EXPECT_EQ("http://" + budget.cutPeer() + "/rootDesc-5.xml", device->url("/rootDesc-5.xml"));
    if (kPeakMemoryMeasured) {
        EXPECT_LT(peakResidentKiB() - peakBefore, 16 * 1024);
    }
    std::vector<std::string> fetched;
    for (unsigned entry = 1; entry <= 5; ++entry)
        fetched.push_back("GET " + ScriptedUpnpDevice::descriptionPath(entry));
    EXPECT_TRUE(holdsWithin([&] { return device->connections() == 5; }, 1s));
    EXPECT_EQ(requests(), fetched);
}

// A description trickled without end, in several runs of one process: each
// run's call is given up at its bound and ends, leaving nothing behind.
TEST_F(UpnpCallBudgetTest, EndlessTrickleLeavesNothingBehindAfterSeveralRuns)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.endless = "description";
    behaviour.trickled = "description";
    behaviour.trickleInterval = 50ms;
    startDevice(behaviour);
    const ProcessResources before;
    const long long cpuBefore = cpuMilliseconds();
    for (int run = 1; run <= 3; ++run) {
        const auto start = Clock::now();
        UpnpCallBudget budget(500ms);
        EXPECT_EQ(budget.run(selection(records)), std::nullopt) << "run " << run;
        EXPECT_LT(milliseconds(Clock::now() - start), 700) << "run " << run;
        EXPECT_EQ(budget.outcome(), UpnpCallBudget::Outcome::NotAnswered) << "run " << run;
        EXPECT_TRUE(returnsWithin(before, 1s)) << "run " << run;
    }
    EXPECT_LT(cpuMilliseconds() - cpuBefore, 300);
    EXPECT_TRUE(holdsWithin([&] { return endedAnswers("description ended after ") == 3; }, 1s));
}

} // namespace
