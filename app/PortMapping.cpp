#include "PortMapping.h"

#include "ForwardingVerdict.h"
#include "PcpMapping.h"
#include "RouterAddress.h"
#include "UpnpCallBudget.h"
#include "UpnpCallGuard.h"
#include "UpnpDeviceList.h"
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
#include <cstddef>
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
// deletion aside, takes at most this long together, counted from the end of
// the discovery (the PCP wait included); the deletion has a bound of its own.
constexpr std::chrono::seconds kUpnpDeviceBudget{30};
constexpr std::chrono::seconds kUpnpDeletionBound{10};
// The gateway selection looks at no more entries of the device list than this.
constexpr std::size_t kUpnpSelectionEntries = 16;

// Family AF_INET, the unspecified address and the given port.
sockaddr_in anyAddressWithPort(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Why a call of budget gave no result, as a log line without its end;
// unanswered: the words for a call given up when the time was up.
std::string noResultLine(const UpnpCallBudget &budget, const std::string &request, const std::string &unanswered)
{
    const auto mebibytes = [](std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
    switch (budget.outcome()) {
    case UpnpCallBudget::Outcome::NoTimeLeft:
        return "*** The time for the UPnP device was spent before " + request + " went out";
    case UpnpCallBudget::Outcome::NoThread:
        return "*** No thread could be started for " + request;
    case UpnpCallBudget::Outcome::AnswerCut:
        return "*** The answer of the UPnP device at " + budget.cutPeer() + " to " + request + " passed "
               + mebibytes(UpnpCallGuard::kAnswerLimit) + " and was cut";
    case UpnpCallBudget::Outcome::AnswersCut:
        return "*** The answers of the UPnP devices passed " + mebibytes(UpnpCallGuard::kAnswersLimit)
               + " in all during " + request + " and were cut";
    case UpnpCallBudget::Outcome::NotSpent:
    case UpnpCallBudget::Outcome::NotAnswered:
        break;
    }
    return unanswered;
}

// Makes a call that talks to the UPnP device within the run's budget. When
// it gives no result (the budget runs out before or in it, or its answer is
// cut), the run goes on as if the device had stopped answering; only call it
// while the budget is not spent.
template <typename Call>
auto askUpnpDevice(UpnpCallBudget &budget, const char *request, Call call)
{
    auto result = budget.run(std::move(call));
    if (!result)
        std::clog << noResultLine(budget, request, "*** The UPnP device did not answer in time")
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
    UpnpDeviceListBound listBound;
    const auto upnp = std::make_shared<UpnpDeviceRecords>(
        BoundUpnpDeviceList(upnpDiscover(kUpnpDiscoveryMs, nullptr, nullptr, 0, 0, kUpnpMulticastTtl, &discoveryError),
                            kUpnpSelectionEntries, &listBound));
    if (listBound.leftOut > 0)
        std::clog << "*** The UPnP discovery listed " << listBound.listed
                  << " entries: the gateway selection looks at " << kUpnpSelectionEntries
                  << " of them with different description URLs and leaves " << listBound.leftOut << " out"
                  << std::endl;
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
    // An add that went out and got no answer (given up, or a miniupnpc result
    // below 0): the device may have made the mapping all the same.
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
                upnpMayBeMapped = (!added || *added < 0) && deviceBudget.requestSent();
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
        const std::string deletion = "the deletion of external port " + externalPortText.toStdString();
        if (!deletionBudget.run([upnp, externalPortText] {
                return UPNP_DeletePortMapping(upnp->urls.controlURL, upnp->data.first.servicetype,
                                              externalPortText.constData(), "UDP", nullptr);
            }))
            std::clog << noResultLine(deletionBudget, deletion,
                                      "*** The UPnP device did not answer " + deletion + " within "
                                          + std::to_string(kUpnpDeletionBound.count()) + " s")
                      << ": the deletion was given up, and the mapping may stay on the device until its lease ends"
                      << std::endl;
    }
    // The URL set and the device list are released with the last owner of
    // the records: here, or in a call that was given up, when it ends.
}
