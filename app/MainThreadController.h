/*
 * Declares the object through which the interface starts analyses and reads their results. Setters
 * serve both as property writers and as receivers of worker signals, and the change signals tell
 * bindings to read again. Results arrive one at a time, so during a run a getter may still give a
 * value from the run before.
 */
#pragma once

#include <QObject>
#include <QString>

// Pointers need only these declarations; the .cpp includes the full types because it creates and
// deletes both objects.
class QThread;
class WorkerThreadController;

// The QML singleton "Controller": holds every result of the last analysis as a
// property and owns the worker thread that runs the analyses. Lives in the GUI
// thread; the worker's results arrive as queued calls of the WRITE accessors.
class MainThreadController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString applicationVersion READ applicationVersion NOTIFY applicationVersionChanged)
    Q_PROPERTY(QString applicationBuildTimestamp READ applicationBuildTimestamp NOTIFY applicationBuildTimestampChanged)
    Q_PROPERTY(QString currentStunServer READ currentStunServer WRITE setCurrentStunServer NOTIFY currentStunServerChanged)
    Q_PROPERTY(bool isProcessingNow READ isProcessingNow WRITE setIsProcessingNow NOTIFY isProcessingNowStatusChanged)
    Q_PROPERTY(QString currentProcessingStatus READ currentProcessingStatus WRITE setCurrentProcessingStatus NOTIFY currentProcessingStatusChanged)
    Q_PROPERTY(QString internalIP READ internalIP WRITE setInternalIP NOTIFY internalIPChanged)
    Q_PROPERTY(QString externalIP READ externalIP WRITE setExternalIP NOTIFY externalIPChanged)
    Q_PROPERTY(QString routerReportedExternalIP READ routerReportedExternalIP WRITE setRouterReportedExternalIP NOTIFY routerReportedExternalIPChanged)
    Q_PROPERTY(QString natType READ natType WRITE setNatType NOTIFY natTypeChanged)
    Q_PROPERTY(QString portForwardType READ portForwardType WRITE setPortForwardType NOTIFY portForwardTypeChanged)
    Q_PROPERTY(QString upnpRouterInformation READ upnpRouterInformation WRITE setUpnpRouterInformation NOTIFY upnpRouterInformationChanged)
    Q_PROPERTY(QString natTestLog READ natTestLog WRITE setNatTestLog NOTIFY natTestLogChanged)

public:
    // Starts the worker thread at once, so create the controller in the thread that is to receive
    // the results.
    MainThreadController();
    ~MainThreadController() override;

    QString applicationVersion() const;
    QString applicationBuildTimestamp() const;
    QString currentStunServer() const;
    bool isProcessingNow() const;
    QString currentProcessingStatus() const;
    QString internalIP() const;
    QString externalIP() const;
    QString routerReportedExternalIP() const;
    QString natType() const;
    QString portForwardType() const;
    QString upnpRouterInformation() const;
    QString natTestLog() const;

    // Each setter stores and notifies only when the value differs.
    void setCurrentStunServer(const QString &value);
    // This setter and those below are connected to worker signals by member pointer, so a
    // parameter type that no longer fits the signal stops the build.
    void setIsProcessingNow(bool value);
    void setCurrentProcessingStatus(const QString &value);
    void setInternalIP(const QString &value);
    void setExternalIP(const QString &value);
    void setRouterReportedExternalIP(const QString &value);
    void setNatType(const QString &value);
    void setPortForwardType(const QString &value);
    void setUpnpRouterInformation(const QString &value);
    void setNatTestLog(const QString &value);

signals:
    // The new server travels as the argument, which a queued call copies, so the worker has no
    // need to read m_currentStunServer across threads.
    void currentStunServerChanged(QString inStunServer);
    void isProcessingNowStatusChanged(bool inIsProcessing);
    void currentProcessingStatusChanged(QString inStatus);
    void externalIPChanged(QString inIP);
    void internalIPChanged(QString inIP);
    // Carries no value: a listener reads the property again to get it.
    void natTypeChanged();
    // A request to the worker, not a change notice. Emitting it twice queues two calls, which the
    // worker's thread handles one after the other.
    void doFullAnalysis();
    void natTestLogChanged();
    void portForwardTypeChanged();
    void routerReportedExternalIPChanged();
    void upnpRouterInformationChanged();
    void applicationVersionChanged();
    void applicationBuildTimestampChanged();

private:
    // The tests reach the worker to emit its signals from the worker thread.
    friend class TestMainThreadController;

    QThread *workerThread;
    // Owned without a QObject parent. Once the thread runs, reach it through signals, since a
    // direct call would run in the caller's thread.
    WorkerThreadController *worker;
    // Null until first set, and null equals empty, so storing an empty string first emits nothing.
    QString m_currentStunServer;
    bool m_isProcessingNow = false;
    QString m_currentProcessingStatus;
    QString m_externalIP;
    QString m_internalIP;
    QString m_natType;
    QString m_natTestLog;
    QString m_portForwardType;
    QString m_routerReportedExternalIP;
    QString m_upnpRouterInformation;
};
