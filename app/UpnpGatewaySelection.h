#pragma once

#include <miniupnpc/miniupnpc.h>

// Results of SelectUpnpGateway, as miniupnpc 2.2.8 and later define them for
// UPNP_GetValidIGD. With 1 to 4 the URL set and the IGD data are filled and
// must be released with FreeUPNPUrls.
namespace UpnpGatewaySelection {
enum : int {
    OutOfMemory = -1,
    NoDevice = 0,
    ConnectedGateway = 1,      // connected, with a public WAN address
    PrivateAddressGateway = 2, // connected, with a private or reserved WAN address
    DisconnectedGateway = 3,   // an Internet gateway device, not connected
    OtherDevice = 4            // a UPnP device that is no Internet gateway device
};
}

// Picks a gateway from the discovered devices the way UPNP_GetValidIGD of
// miniupnpc 2.2.8 and later does: the LAN address towards it goes into
// lanAddress, its WAN address (read with UPNP_GetExternalIPAddress, connected
// gateways only; empty otherwise) into wanAddress.
int SelectUpnpGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data,
                      char *lanAddress, int lanAddressLength,
                      char *wanAddress, int wanAddressLength);
