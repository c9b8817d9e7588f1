/*
 * Runs one NAT analysis in a single blocking call and emits each result as soon as it is known.
 * DoNATAnalysis clears the previous results, then goes through local addresses, STUN mapping, NAT
 * type and port mapping, using one STUN client for the last three. Status texts go both to a
 * signal and to std::clog, and the log text gathered during the run is emitted near the end. The
 * server text is read when the STUN client is made, so it must be set before the run.
 */
#include "WorkerThreadController.h"

#include "AnalysisLogCapture.h"
#include "NatTypeKeyword.h"
#include "PortMapping.h"
#include "StunClientHelper.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QStringList>

#include <arpa/inet.h>
#include <iostream>

WorkerThreadController::WorkerThreadController(QObject *parent)
    : QObject(parent)
{
}

void WorkerThreadController::setStunServer(QString inStunServer)
{
    stunServer = inStunServer;
}

void WorkerThreadController::reportProcessingStatus(QString status)
{
    emit setCurrentProcessingStatus(status);
    std::clog << "\n*** " << status.toStdString() << "\n";
}

void WorkerThreadController::logPcpMessage(int level, const char *message)
{
    // Levels other than 1, 2 and 5 keep this label.
    const char *levelName = "LOG";
    switch (level) {
    case 1: levelName = "ERROR"; break;
    case 2: levelName = "WARN"; break;
    case 5: levelName = "DEBUG"; break;
    default: break;
    }
    std::clog << "[" << levelName << "] " << message << "\r\n";
}

// The machine's IPv4 addresses other than loopback, in Qt's order.
static QString localIPv4Addresses()
{
    QStringList addresses;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses << address.toString();
    }
    return addresses.join(QStringLiteral("\r\n"));
}

void WorkerThreadController::DoNATAnalysis()
{
    // Raised before the results are cleared and lowered as the last signal, so the whole run,
    // clearing included, lies between the two.
    emit setIsProcessingNow(true);
    emit setInternalIP(QString());
    emit setNatType(QString());
    emit setPortForwardType(QString());
    emit setExternalIP(QString());
    emit setRouterReportedExternalIP(QString());
    emit setUpnpRouterInformation(QString());
    emit setNatTestLog(QString());

    AnalysisLogCapture testLog;

    reportProcessingStatus(QStringLiteral("Getting Internal IP"));
    const QString internalIP = localIPv4Addresses();
    emit setInternalIP(internalIP);
    std::clog << internalIP.toStdString() << "\n";

    reportProcessingStatus(QStringLiteral("Requesting external IP"));
    CStunClientHelper stunClient(stunServer.toUtf8().constData());
    // Stays empty when STUN gives no mapping. RunPortMapping then gets the address as unknown, and
    // the external IP keeps the empty text emitted at the start.
    QString stunAddress;
    sockaddr_in mappedAddress{};
    if (stunClient.GetMappedAddress(&mappedAddress)) {
        // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied
        // into a QString at once.
        stunAddress = QString::fromLatin1(inet_ntoa(mappedAddress.sin_addr));
        emit setExternalIP(stunAddress);
        reportProcessingStatus(QStringLiteral("STUN identified external IP as ") + stunAddress);
    }

    reportProcessingStatus(QStringLiteral("Running STUN test"));
    const QString natType = natTypeKeyword(stunClient.DetectNatType());
    emit setNatType(natType);
    std::clog << "\n*** NAT type identified as " << natType.toStdString() << std::endl;

    reportProcessingStatus(QStringLiteral("Initializing PCP/PMP"));
    const int hostPort = CStunClientHelper::GetRandomPort();
    const int externalPort = CStunClientHelper::GetRandomPort();
    std::clog << "*** Picked host port " << hostPort << std::endl;
    std::clog << "*** Picked external port " << externalPort << std::endl;

    // Port mapping, forwarding verdict and closing of the mappings.
    RunPortMapping(*this, stunClient, stunAddress, hostPort, externalPort);

    // The text is taken before the capture is restored and before the closing status is written,
    // so "Testing Completed" is not part of the emitted log.
    emit setNatTestLog(testLog.text());
    testLog.restore();
    reportProcessingStatus(QStringLiteral("Testing Completed"));
    emit setIsProcessingNow(false);
}
