#pragma once

#include <QObject>
#include <QString>

// Runs the analyses on the worker thread. Every result and status change is
// reported through a signal named like the MainThreadController setter it is
// connected to, so each reaches the GUI thread as a queued call.
class WorkerThreadController : public QObject
{
    Q_OBJECT

public:
    explicit WorkerThreadController(QObject *parent = nullptr);

    // Server text for the next analysis; called only through the queued
    // connection from MainThreadController::currentStunServerChanged.
    void setStunServer(QString inStunServer);

    // Publishes a status text and writes it to the log stream.
    void reportProcessingStatus(QString status);

    // Log sink for the PCP/NAT-PMP client library.
    static void logPcpMessage(int level, const char *message);

signals:
    void setIsProcessingNow(bool newIsProcessingNow);
    void setCurrentProcessingStatus(const QString &newCurrentProcessingStatus);
    void setExternalIP(QString inIP);
    void setRouterReportedExternalIP(QString inIP);
    void setInternalIP(QString inIP);
    void setNatType(const QString &newNatType);
    void setPortForwardType(const QString &newPortForwardType);
    void setUpnpRouterInformation(const QString &newUpnpRouterInformation);
    void setNatTestLog(const QString &newNatTestLog);

public slots:
    // One complete analysis, from start to end within this call.
    void DoNATAnalysis();

private:
    // The controller's tests read the server text the worker holds.
    friend class TestMainThreadController;

    QString stunServer;
};
