#pragma once

#include <miniupnpc/miniupnpc.h>

// What miniupnpc knows of the UPnP devices of one run: the list the
// discovery found and, once a gateway is selected, its URL set, its IGD data
// and the LAN and WAN address texts. Calls into miniupnpc that may be given
// up (UpnpCallBudget) hold the records in shared ownership, so that the URL
// set and the device list are released only when the last call using them
// has ended.
struct UpnpDeviceRecords
{
    // Takes over the device list (null when nothing answered).
    explicit UpnpDeviceRecords(UPNPDev *discovered);
    ~UpnpDeviceRecords();

    UpnpDeviceRecords(const UpnpDeviceRecords &) = delete;
    UpnpDeviceRecords &operator=(const UpnpDeviceRecords &) = delete;

    UPNPDev *const devices;
    UPNPUrls urls;
    IGDdatas data;
    char lanAddress[64] = {};
    char wanAddress[64] = {};
};
