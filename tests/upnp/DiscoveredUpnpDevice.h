#pragma once

#include <miniupnpc/miniupnpc.h>

#include <cstdlib>
#include <cstring>
#include <string>

// One device entry as upnpDiscover lists it: one heap block with its texts,
// released with freeUPNPDevlist.
inline UPNPDev *DiscoveredUpnpDevice(const std::string &descriptionUrl, unsigned scope = 0)
{
    const std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const std::string usn = "uuid:6c3f0a52-1d2e-4b7a-9c8d-2e4f6a8b0c1d::" + st;
    auto *device = static_cast<UPNPDev *>(
        std::calloc(1, sizeof(UPNPDev) + descriptionUrl.size() + st.size() + usn.size() + 3));
    device->descURL = std::strcpy(device->buffer, descriptionUrl.c_str());
    device->st = std::strcpy(device->descURL + descriptionUrl.size() + 1, st.c_str());
    device->usn = std::strcpy(device->st + st.size() + 1, usn.c_str());
    device->scope_id = scope;
    return device;
}
