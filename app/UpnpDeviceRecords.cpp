/*
 * Zeroes the URL set at the start, so that the destructor can free it even when no gateway was
 * selected.
 */
#include "UpnpDeviceRecords.h"

#include <cstring>

UpnpDeviceRecords::UpnpDeviceRecords(UPNPDev *discovered)
    : devices(discovered)
{
    std::memset(&urls, 0, sizeof urls);
    std::memset(&data, 0, sizeof data);
}

UpnpDeviceRecords::~UpnpDeviceRecords()
{
    FreeUPNPUrls(&urls);
    freeUPNPDevlist(devices);
}
