/*
 * Splits a device list in one pass by relinking its own nodes: each is detached, then either
 * appended behind the last kept one or freed.
 */
#include "UpnpDeviceList.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool sameDescription(const UPNPDev *one, const UPNPDev *other)
{
    return one->scope_id == other->scope_id && std::strcmp(one->descURL, other->descURL) == 0;
}

} // namespace

UPNPDev *BoundUpnpDeviceList(UPNPDev *list, std::size_t limit, UpnpDeviceListBound *bound)
{
    std::vector<UPNPDev *> kept;
    *bound = {};
    for (UPNPDev *device = list; device;) {
        UPNPDev *const next = device->pNext;
        // freeUPNPDevlist frees a whole chain, so a dropped entry must no longer lead to the
        // unvisited rest.
        device->pNext = nullptr;
        ++bound->listed;
        const bool repeated = std::any_of(kept.begin(), kept.end(),
                                          [device](const UPNPDev *other) { return sameDescription(device, other); });
        if (!repeated && kept.size() < limit) {
            if (!kept.empty())
                kept.back()->pNext = device;
            kept.push_back(device);
        } else {
            // Repeats are sought among the kept entries only: with limit 2 and one scope, URLs A,
            // A, B, C, C give leftOut 2.
            bound->leftOut += !repeated;
            freeUPNPDevlist(device);
        }
        device = next;
    }
    return kept.empty() ? nullptr : kept.front();
}
