#include "PortMapping.h"

#include "ForwardingVerdict.h"
#include "PcpMapping.h"
#include "RouterAddress.h"
#include "UpnpCallBudget.h"
#include "UpnpCallGuard.h"
#include "UpnpDeviceRecords.h"
#include "UpnpGatewaySelection.h"
#include "UpnpRouterReport.h"
#include "WorkerThreadController.h"

#include <pcp.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr uint32_t kPcpLifetimeSeconds = 300;
constexpr int kUpnpDiscoveryMs = 2000;
constexpr unsigned char kUpnpMulticastTtl = 2;
constexpr char kUpnpLease[] = "300";
constexpr char kUpnpDescription[] = "Quillmoor";
// Every call that talks to the UPnP device after the discovery, the final
// deletion aside, takes at most this long together; the deletion has a bound
// of its own.
constexpr std::chrono::seconds kUpnpDeviceBudget{30};
constexpr std::chrono::seconds kUpnpDeletionBound{10};

// Family AF_INET, the unspecified address and the given port.
sockaddr_in anyAddressWithPort(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The line saying that the answer of the device to request was cut for its
// size, without its line end.
std::string cutAnswerLine(const UpnpCallBudget &budget, const char *request)
{
    return "*** The answer of the UPnP device at " + budget.cutPeer() + " to " + request + " passed "
           + std::to_string(UpnpCallGuard::kAnswerLimit / (1024 * 1024)) + " MiB and was cut";
}

// Makes a call that talks to the UPnP device within the run's budget. When
// the budget runs out in it, or its answer is cut, the run goes on as if the
// device had stopped answering; only call it while the budget is not spent.
template <typename Call>
auto askUpnpDevice(UpnpCallBudget &budget, const char *request, Call call)
{
    auto result = budget.run(std::move(call));
    if (!result)
        std::clog << (budget.answerCut() ? cutAnswerLine(budget, request) : "*** The UPnP device did not answer in time")
                  << ": no further UPnP requests" << std::endl;
    return result;
}

void publishRouterReport(WorkerThreadController &worker, const UpnpRouterAnswers &answers)
{
    const QString report = FormatUpnpRouterReport(answers);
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
    int discoveryError = 0;
    const auto upnp = std::make_shared<UpnpDeviceRecords>(
        upnpDiscover(kUpnpDiscoveryMs, nullptr, nullptr, 0, 0, kUpnpMulticastTtl, &discoveryError));
    UpnpCallBudget deviceBudget(kUpnpDeviceBudget);
    const int selection = askUpnpDevice(deviceBudget, "the gateway selection", [upnp] {
                              return SelectUpnpGateway(upnp->devices, &upnp->urls, &upnp->data, upnp->lanAddress,
                                                       sizeof upnp->lanAddress, upnp->wanAddress,
                                                       sizeof upnp->wanAddress);
                          }).value_or(UpnpGatewaySelection::NoDevice);
    if (selection == UpnpGatewaySelection::ConnectedGateway) {
        if (const auto answers =
                askUpnpDevice(deviceBudget, "the status report queries",
                              [upnp] { return QueryUpnpRouter(upnp->urls, upnp->data); }))
            publishRouterReport(worker, *answers);
    }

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
    // No answer to the add (given up, or a miniupnpc result below 0): the
    // device may have made the mapping all the same.
    bool upnpMayBeMapped = false;
    if (!pcpMapped) {
        worker.reportProcessingStatus(QStringLiteral("Attempting to forward a port with UPnP"));
        if (selection >= 1 && !deviceBudget.spent()) {
            const std::optional<int> added =
                askUpnpDevice(deviceBudget, "the port mapping request", [upnp, externalPortText, hostPortText] {
                return UPNP_AddPortMapping(upnp->urls.controlURL, upnp->data.first.servicetype,
                                           externalPortText.constData(), hostPortText.constData(), upnp->lanAddress,
                                           kUpnpDescription, "UDP", nullptr, kUpnpLease);
            });
            if (added == 0) {
                routerAddressText = UsableRouterAddress(QString::fromUtf8(upnp->wanAddress));
                worker.reportProcessingStatus(
                    QStringLiteral("UPnP library is forwarding port and identified external IP as ")
                    + routerAddressText);
                upnpMapped = true;
            } else {
                upnpMayBeMapped = !added || *added < 0;
            }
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
    if (upnpMapped)
        std::clog << "*** Closing UPnP connection for external port " << externalPortText.constData() << std::endl;
    else if (upnpMayBeMapped)
        std::clog << "*** No answer from the UPnP device to the port mapping request: deleting external port "
                  << externalPortText.constData() << " in case it was mapped" << std::endl;
    if (upnpMapped || upnpMayBeMapped) {
        UpnpCallBudget deletionBudget(kUpnpDeletionBound);
        deletionBudget.run([upnp, externalPortText] {
            return UPNP_DeletePortMapping(upnp->urls.controlURL, upnp->data.first.servicetype,
                                          externalPortText.constData(), "UDP", nullptr);
        });
        if (deletionBudget.answerCut())
            std::clog << cutAnswerLine(deletionBudget, "the deletion of the port mapping") << std::endl;
    }
    // The URL set and the device list are released with the last owner of
    // the records: here, or in a call that was given up, when it ends.
}
