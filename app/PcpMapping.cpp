#include "PcpMapping.h"

#include "RouterAddress.h"
#include "WorkerThreadController.h"

#include <QElapsedTimer>

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {

constexpr int kPcpWaitMs = 2000;
constexpr char kIpv4MappedPrefix[] = "::ffff:";

// The library's wait ends as soon as one more flow has finished, so with two
// gateways a refusal from one would end it before the other's grant came.
// Waits again with the time left while no flow is granted and some flow is
// still working, and stops once a wait ran out its time.
void waitForFlows(pcp_flow *flows)
{
    QElapsedTimer elapsed;
    elapsed.start();
    int finished = pcp_flow_list_state(flows, nullptr);
    for (int left = kPcpWaitMs; left > 0; left = kPcpWaitMs - static_cast<int>(elapsed.elapsed())) {
        pcp_flow_wait(flows, left, 0);
        pcp_result_state state = PCP_RESULT_PROCESSING;
        const int finishedNow = pcp_flow_list_state(flows, &state);
        if (state != PCP_RESULT_PROCESSING || finishedNow == finished)
            return;
        finished = finishedNow;
    }
}

// The text of a library address; IPv4 in the mapped form keeps its prefix.
QString addressText(const in6_addr &address)
{
    char text[46] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

QString withoutMappedPrefix(QString text)
{
    return text.remove(QLatin1String(kIpv4MappedPrefix));
}

// Why a granted record with the dotted IPv4 address can carry no traffic,
// or empty when it can. lifetime_end is the answer's receive time plus the
// lifetime the gateway granted, so a grant of 0 seconds has already ended.
QString unusableBecause(const pcp_flow_result &record, const QString &address, std::time_t now)
{
    if (UsableRouterAddress(address).isEmpty())
        return QStringLiteral("its external address ") + address + QStringLiteral(" is not a usable IPv4 address");
    if (record.external_port == 0)
        return QStringLiteral("its external port is 0");
    if (record.lifetime_end <= now)
        return QStringLiteral("its granted lifetime has already run out");
    return QString();
}

} // namespace

PcpGrant AwaitPcpGrant(WorkerThreadController &worker, pcp_flow *flows)
{
    waitForFlows(flows);
    size_t count = 0;
    pcp_flow_result *results = pcp_flow_results(flows, &count);
    const std::time_t now = std::time(nullptr);
    PcpGrant grant;
    for (size_t i = 0; results && i < count; ++i) {
        const pcp_flow_result &record = results[i];
        if (record.result_state != PCP_RESULT_SUCCEEDED)
            continue;
        const QString external = addressText(record.external_address);
        if (!external.startsWith(QLatin1String(kIpv4MappedPrefix))) {
            std::clog << "Ignoring IPv6 PCP map for " << external.toStdString();
            continue;
        }
        const QString address = withoutMappedPrefix(external);
        const QString reason = unusableBecause(record, address, now);
        if (!reason.isEmpty()) {
            std::clog << "*** Passing over the port mapping granted by "
                      << withoutMappedPrefix(addressText(record.server_address)).toStdString() << ": "
                      << reason.toStdString() << std::endl;
            continue;
        }
        worker.reportProcessingStatus(
            QStringLiteral("PCP library is forwarding port and has identified external IP as ") + address);
        grant.addressText = address;
        grant.externalPort = ntohs(record.external_port);
    }
    std::free(results);
    return grant;
}
