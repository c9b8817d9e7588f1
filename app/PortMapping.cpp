#include "PortMapping.h"

#include "ForwardingVerdict.h"
#include "PcpMapping.h"
#include "RouterAddress.h"
#include "UpnpGatewaySelection.h"
#include "UpnpRouterReport.h"
#include "WorkerThreadController.h"

#include <pcp.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <iostream>

namespace {

constexpr uint32_t kPcpLifetimeSeconds = 300;
constexpr int kUpnpDiscoveryMs = 2000;
constexpr unsigned char kUpnpMulticastTtl = 2;
constexpr char kUpnpLease[] = "300";
constexpr char kUpnpDescription[] = "Quillmoor";

// Family AF_INET, the unspecified address and the given port.
sockaddr_in anyAddressWithPort(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

void publishRouterReport(WorkerThreadController &worker, const UPNPUrls &urls, const IGDdatas &data)
{
    const QString report = FormatUpnpRouterReport(QueryUpnpRouter(urls, data));
    emit worker.setUpnpRouterInformation(report);
    std::clog << "*** UPnP Router Status:\n" << report.toStdString() << "\n";
}

} // namespace

void RunPortMapping(WorkerThreadController &worker, CStunClientHelper &stun, const QString &stunAddressText,
                    int hostPort, int externalPort)
{
    const QByteArray hostPortText = QByteArray::number(hostPort);
    const QByteArray externalPortText = QByteArray::number(externalPort);

    pcp_set_log_sink(&WorkerThreadController::logPcpMessage);
    pcp_log_threshold = 5;
    pcp_client *client = pcp_client_create(1, nullptr);
    const sockaddr_in source = anyAddressWithPort(hostPort);
    const sockaddr_in external = anyAddressWithPort(externalPort);

    worker.reportProcessingStatus(QStringLiteral("Initializing UPnP"));
    UPNPUrls urls;
    IGDdatas data;
    std::memset(&urls, 0, sizeof urls);
    std::memset(&data, 0, sizeof data);
    int discoveryError = 0;
    UPNPDev *devices = upnpDiscover(kUpnpDiscoveryMs, nullptr, nullptr, 0, 0, kUpnpMulticastTtl, &discoveryError);
    char lanAddress[64] = {};
    char wanAddress[64] = {};
    const int selection =
        SelectUpnpGateway(devices, &urls, &data, lanAddress, sizeof lanAddress, wanAddress, sizeof wanAddress);
    if (selection == UpnpGatewaySelection::ConnectedGateway)
        publishRouterReport(worker, urls, data);

    worker.reportProcessingStatus(QStringLiteral("Attempting to forward a port with PCP/PMP"));
    pcp_flow *flows = pcp_flow_open(client, reinterpret_cast<const sockaddr *>(&source), nullptr,
                                    reinterpret_cast<const sockaddr *>(&external), IPPROTO_UDP, kPcpLifetimeSeconds,
                                    nullptr);
    const PcpGrant grant = AwaitPcpGrant(worker, flows);
    QString routerAddressText = grant.addressText;
    const bool pcpMapped = !routerAddressText.isEmpty();
    // UPNP_AddPortMapping grants the port asked for or nothing.
    const int forwardedPort = pcpMapped ? grant.externalPort : externalPort;

    bool upnpMapped = false;
    if (!pcpMapped) {
        worker.reportProcessingStatus(QStringLiteral("Attempting to forward a port with UPnP"));
        if (selection >= 1
            && UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, externalPortText.constData(),
                                   hostPortText.constData(), lanAddress, kUpnpDescription, "UDP", nullptr,
                                   kUpnpLease) == 0) {
            routerAddressText = UsableRouterAddress(QString::fromUtf8(wanAddress));
            worker.reportProcessingStatus(
                QStringLiteral("UPnP library is forwarding port and identified external IP as ") + routerAddressText);
            upnpMapped = true;
        }
    }

    emit worker.setPortForwardType(
        DecideForwardingVerdict(worker, stun, stunAddressText, routerAddressText, source, forwardedPort));

    worker.reportProcessingStatus(QStringLiteral("Closing forwarded ports"));
    if (client) {
        pcp_flow_close(flows);
        pcp_flow_free(flows);
        pcp_client_destroy(client, 0);
    }
    if (upnpMapped) {
        std::clog << "*** Closing UPnP connection for external port " << externalPortText.constData() << std::endl;
        UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, externalPortText.constData(), "UDP", nullptr);
    }
    FreeUPNPUrls(&urls);
    freeUPNPDevlist(devices);
}
