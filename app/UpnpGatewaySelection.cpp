#include "UpnpGatewaySelection.h"

#include <miniupnpc/upnpcommands.h>

#include <cstdio>

#if MINIUPNPC_API_VERSION >= 18

int SelectUpnpGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data,
                      char *lanAddress, int lanAddressLength,
                      char *wanAddress, int wanAddressLength)
{
    return UPNP_GetValidIGD(devices, urls, data, lanAddress, lanAddressLength,
                            wanAddress, wanAddressLength);
}

#else

// Older miniupnpc answers 1 only for a connected gateway with a public WAN
// address, 2 for any other gateway (connected with a reserved address, or not
// connected) and 3 for a device that is no gateway, and reports no WAN
// address. The connection state tells the two kinds of 2 apart.
int SelectUpnpGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data,
                      char *lanAddress, int lanAddressLength,
                      char *wanAddress, int wanAddressLength)
{
    if (wanAddressLength > 0)
        wanAddress[0] = '\0';
    int result = UPNP_GetValidIGD(devices, urls, data, lanAddress, lanAddressLength);
    switch (result) {
    case 1:
        result = UpnpGatewaySelection::ConnectedGateway;
        break;
    case 2:
        result = UPNPIGD_IsConnected(urls, data) ? UpnpGatewaySelection::PrivateAddressGateway
                                                 : UpnpGatewaySelection::DisconnectedGateway;
        break;
    case 3:
        return UpnpGatewaySelection::OtherDevice;
    default:
        return result;
    }
    if (result == UpnpGatewaySelection::DisconnectedGateway)
        return result;
    // UPNP_GetExternalIPAddress writes at most 16 bytes.
    char external[16] = {};
    if (UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, external) == 0
        && wanAddressLength > 0)
        std::snprintf(wanAddress, static_cast<size_t>(wanAddressLength), "%s", external);
    return result;
}

#endif
