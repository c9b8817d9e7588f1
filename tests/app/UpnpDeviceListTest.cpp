// The bound of the device list handed to the gateway selection.
#include "DiscoveredUpnpDevice.h"
#include "UpnpDeviceList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// An entry by its description URL and scope.
using Entry = std::pair<std::string, unsigned>;

struct ListCase
{
    const char *name;
    std::vector<Entry> discovered;
    std::size_t limit;
    std::vector<Entry> kept;
    // Entries dropped because the limit was already reached; repeats of a kept entry are not
    // counted here.
    std::size_t leftOut;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ListCase &listCase, std::ostream *out)
{
    *out << listCase.name;
}

class UpnpDeviceListTest : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(UpnpDeviceListTest, KeepsTheFirstEntryOfEachDescriptionUpToTheLimit)
{
    const ListCase &listCase = GetParam();
    UPNPDev *list = nullptr;
    // Each new entry is put in front of the list, so walking the case backwards leaves the list in
    // the order of discovered.
    for (auto entry = listCase.discovered.rbegin(); entry != listCase.discovered.rend(); ++entry) {
        UPNPDev *const first = DiscoveredUpnpDevice(entry->first, entry->second);
        first->pNext = list;
        list = first;
    }
    UpnpDeviceListBound bound;
    // The list belongs to the call from here on: entries may be gone, so only the returned head is
    // walked and freed below.
    UPNPDev *const kept = BoundUpnpDeviceList(list, listCase.limit, &bound);
    std::vector<Entry> seen;
    for (const UPNPDev *device = kept; device; device = device->pNext)
        seen.emplace_back(device->descURL, device->scope_id);
    EXPECT_EQ(seen, listCase.kept);
    // Repeats count as listed: for BeyondTheLimit that is 6, although only a, b and c differ.
    EXPECT_EQ(bound.listed, listCase.discovered.size());
    EXPECT_EQ(bound.leftOut, listCase.leftOut);
    // Under the sanitizer: every entry dropped was freed, and the rest is one list.
    freeUPNPDevlist(kept);
}

const Entry a{"http://192.168.1.1:5000/rootDesc.xml", 0};
const Entry b{"http://192.168.1.2:49152/desc.xml", 0};
const Entry c{"http://192.168.1.3:80/igd.xml", 0};
// Same URL as a, so only the scope can keep the two apart.
const Entry aOnLink{"http://192.168.1.1:5000/rootDesc.xml", 2};

// In BeyondTheLimit a and b fill the limit of 2, their repeats vanish uncounted, and c is left out
// at both its places, hence 2.
INSTANTIATE_TEST_SUITE_P(
    Lists, UpnpDeviceListTest,
    ::testing::Values(ListCase{"Empty", {}, 16, {}, 0},
                      ListCase{"OneGatewayUnderThreeSearchTypes", {a, a, a}, 16, {a}, 0},
                      ListCase{"SeveralDevicesInTheirOrder", {b, a, b, c, a}, 16, {b, a, c}, 0},
                      ListCase{"ScopeTellsEntriesApart", {a, aOnLink, a}, 16, {a, aOnLink}, 0},
                      ListCase{"BeyondTheLimit", {a, b, a, c, c, b}, 2, {a, b}, 2}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

} // namespace
