// The time budget of the UPnP device calls, against the scripted UPnP device
// on loopback. A call that is given up runs on in its own thread; under
// AddressSanitizer these tests also show that it uses nothing that was
// freed under it: the device records stay with it until it ends.
#include "ScriptedUpnpDevice.h"
#include "UpnpCallBudget.h"
#include "UpnpDeviceRecords.h"
#include "UpnpGatewaySelection.h"

#include <miniupnpc/upnpcommands.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// User and system time of the whole process.
long long cpuMilliseconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// One device as upnpDiscover lists it, in one heap block with its texts.
UPNPDev *discovered(const std::string &descriptionUrl)
{
    const std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const std::string usn = "uuid:6c3f0a52-1d2e-4b7a-9c8d-2e4f6a8b0c1d::" + st;
    auto *device = static_cast<UPNPDev *>(
        std::calloc(1, sizeof(UPNPDev) + descriptionUrl.size() + st.size() + usn.size() + 3));
    device->descURL = std::strcpy(device->buffer, descriptionUrl.c_str());
    device->st = std::strcpy(device->descURL + descriptionUrl.size() + 1, st.c_str());
    device->usn = std::strcpy(device->st + st.size() + 1, usn.c_str());
    return device;
}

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
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
        if (watched.expired())
            return true;
    }
    return watched.expired();
}

// Whether the condition holds within the time, checked every 10 ms.
template <typename Condition>
bool holdsWithin(Condition condition, Clock::duration limit)
{
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
        if (condition())
            return true;
    }
    return condition();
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
        records = std::make_shared<UpnpDeviceRecords>(discovered(device->url("/rootDesc.xml")));
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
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

TEST_F(UpnpCallBudgetTest, GivenUpSelectionKeepsTheRecordsUntilItEnds)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.withheld = "description";
    startDevice(behaviour);
    const std::weak_ptr<UpnpDeviceRecords> watched = records;
    EXPECT_EQ(UpnpCallBudget(300ms).run(selection(records)), std::nullopt);
    records.reset();
    EXPECT_FALSE(watched.expired());
    // The description arrives: the selection fills the records and ends,
    // and the last owner releases them.
    device->release();
    EXPECT_TRUE(expiresWithin(watched, 5s));
}

// The sequence of a run whose add gets no answer in time: the deletion is
// sent while the add still waits, both using the same records.
TEST_F(UpnpCallBudgetTest, DeletionGoesOutWhileTheGivenUpAddWaits)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    behaviour.withheld = "AddPortMapping";
    startDevice(behaviour);
    UpnpCallBudget budget(1000ms);
    ASSERT_EQ(budget.run(selection(records)), UpnpGatewaySelection::PrivateAddressGateway);
    EXPECT_EQ(budget.run(portMappingAdd(records)), std::nullopt);
    EXPECT_EQ(UpnpCallBudget(2s).run(portMappingDeletion(records)), UPNPCOMMAND_SUCCESS);
    EXPECT_EQ(requests().back(), "DeletePortMapping 23456");

    const std::weak_ptr<UpnpDeviceRecords> watched = records;
    records.reset();
    EXPECT_FALSE(watched.expired());
    device->release();
    EXPECT_TRUE(expiresWithin(watched, 5s));
}

} // namespace
