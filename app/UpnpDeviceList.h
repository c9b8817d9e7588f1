#pragma once

#include <miniupnpc/miniupnpc.h>

#include <cstddef>

// What BoundUpnpDeviceList made of a device list.
struct UpnpDeviceListBound
{
    std::size_t listed = 0;  // entries in the list as discovered
    std::size_t leftOut = 0; // entries dropped for the limit (not as repeats)
};

// miniupnpc's gateway selection fetches the description of every entry of
// the device list, and keeps them all until it has chosen; the discovery
// lists one entry for each answer that differs in any text. Keeps the first
// entry of each description URL (and scope), at most limit of them, in their
// order, and frees the others. A repeated URL has the same description: the
// selection makes the same choice without it.
UPNPDev *BoundUpnpDeviceList(UPNPDev *list, std::size_t limit, UpnpDeviceListBound *bound);
