#include "ForwardingVerdict.h"

#include "WorkerThreadController.h"

#include <StunBindingMessage.h>
#include <StunClientHelper.h>

#include <arpa/inet.h>

#include <iostream>

namespace {

// The MAPPED-ADDRESS of a Binding Response sent through the mapping (test I).
bool mappedAddressThroughMapping(CStunClientHelper &stun, const sockaddr_in &source, sockaddr_in *mapped)
{
    CStunMessage *reply = nullptr;
    if (!stun.DoBindingTest(stun.serverAddress, source, &reply))
        return false;
    const auto *response = dynamic_cast<const CStunBindingResponseMessage *>(reply);
    return response && response->GetMappedAddress(mapped);
}

} // namespace

QString DecideForwardingVerdict(WorkerThreadController &worker, CStunClientHelper &stun,
                                const QString &stunAddressText, const QString &routerAddressText,
                                const sockaddr_in &source, int externalPort)
{
    if (stunAddressText.isEmpty()) {
        if (routerAddressText.isEmpty())
            return QStringLiteral("NONE");
        std::clog << "*** Port forwarding works but cant test without a STUN server" << std::endl;
        return QStringLiteral("FAILED");
    }
    if (routerAddressText.isEmpty())
        return QStringLiteral("NONE");
    if (stunAddressText != routerAddressText) {
        std::clog << "*** The STUN server is reporting IP " << stunAddressText.toStdString()
                  << " but the router is reporting that its port forwarding from " << routerAddressText.toStdString()
                  << ". This indicates the presence of a double NAT!" << std::endl;
        emit worker.setRouterReportedExternalIP(routerAddressText);
        return QStringLiteral("DOUBLE_NAT");
    }

    std::clog << "*** We are forwarding traffic that is sent to " << stunAddressText.toStdString() << ":"
              << externalPort << std::endl;
    std::clog << "*** Running NAT test I" << std::endl;
    sockaddr_in mapped = {};
    if (!mappedAddressThroughMapping(stun, source, &mapped)) {
        std::clog << "*** NAT test I returned failure" << std::endl;
        return QStringLiteral("FAILED");
    }
    char mappedText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &mapped.sin_addr, mappedText, sizeof mappedText);
    const int mappedPort = ntohs(mapped.sin_port);
    std::clog << "\n*** The STUN server reports that traffic originated from " << mappedText << ":" << mappedPort
              << std::endl;

    QString keyword;
    CStunMessage *reply = nullptr;
    bool answered = false;
    if (mappedPort == externalPort) {
        std::clog << "*** The forwarded port matches the port that the STUN server sees. That means that this is a "
                     "bidirectional mapping."
                  << std::endl;
        keyword = QStringLiteral("BIDIRECTIONAL");
        answered = stun.DoChangeIpAndPortTest(stun.serverAddress, source, &reply);
    } else {
        std::clog << "*** The forwarded port does not match the port that the STUN server sees. That means that this "
                     "is a monodirectional mapping."
                  << std::endl;
        keyword = QStringLiteral("MONODIRECTIONAL");
        // The server is asked to answer, from its other address and port, to
        // the external port on the address it saw. The port is a plain number
        // here; the family is not read.
        sockaddr_in responseAddress = {};
        responseAddress.sin_port = static_cast<in_port_t>(externalPort);
        responseAddress.sin_addr = mapped.sin_addr;
        answered = stun.DoChangeIpAndPortTestWithResponseAddress(stun.serverAddress, source, &reply, responseAddress);
    }

    // A second test that sent nothing from the host port (the port cannot be
    // bound, a send failed) says nothing about the mapping.
    if (!stun.RequestSent())
        return QStringLiteral("FAILED");
    // Only a Binding Response from the server's other IP and port shows that
    // traffic from a third party comes in: an error response, or an answer
    // from serverAddress, comes back the way the request went out.
    if (stun.RepliedFromOtherIpAndPort()) {
        std::clog << "\n*** The STUN server sent a packet to the forwarding port using a different IP and we received "
                     "it! This confirms that port forwarding is working as expected!"
                  << std::endl;
        return keyword;
    }
    if (answered)
        std::clog << "\n*** The STUN server answered, but not with a Binding Response from a different IP and port, so "
                     "its answer cannot confirm that port forwarding works for 3rd parties."
                  << std::endl;
    else
        std::clog << "\n*** The STUN server sent a packet to the forwarded port using a different IP and we didn't "
                     "receive it. Port forwarding is apparently not working for 3rd parties."
                  << std::endl;
    return keyword + QStringLiteral("_UNCONFIRMED");
}
