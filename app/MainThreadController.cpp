/*
 * Connects a GUI-side object to one worker object that lives on its own thread. Requests leave as
 * signals that call the worker; results come back as worker signals connected to the setters,
 * which store a value and then announce it if it differed. Qt picks queued delivery when a signal
 * is emitted outside the receiver's thread, so the fields are written in the controller's thread
 * and need no lock while other code keeps to that thread too.
 */
#include "MainThreadController.h"

#include "AppVersion.h"
#include "WorkerThreadController.h"

#include <QThread>

namespace {

// Stores value in field when they differ; tells the caller whether it did.
// QString compares by its UTF-16 code units, so null equals empty.
template <typename T>
bool assignIfChanged(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

MainThreadController::MainThreadController()
    : QObject(nullptr)
    , workerThread(nullptr)
    , worker(new WorkerThreadController())
{
    workerThread = new QThread(this);
    // moveToThread refuses an object that has a parent, so the worker is given none and the
    // destructor has to delete it.
    worker->moveToThread(workerThread);

    connect(this, &MainThreadController::doFullAnalysis, worker, &WorkerThreadController::DoNATAnalysis);
    // Calls queued from one thread to one receiver keep their order: a server set just before
    // doFullAnalysis reaches the worker before the analysis starts.
    connect(this, &MainThreadController::currentStunServerChanged, worker, &WorkerThreadController::setStunServer);
    connect(worker, &WorkerThreadController::setIsProcessingNow, this, &MainThreadController::setIsProcessingNow);
    connect(worker, &WorkerThreadController::setCurrentProcessingStatus, this, &MainThreadController::setCurrentProcessingStatus);
    connect(worker, &WorkerThreadController::setExternalIP, this, &MainThreadController::setExternalIP);
    connect(worker, &WorkerThreadController::setRouterReportedExternalIP, this, &MainThreadController::setRouterReportedExternalIP);
    connect(worker, &WorkerThreadController::setInternalIP, this, &MainThreadController::setInternalIP);
    connect(worker, &WorkerThreadController::setNatType, this, &MainThreadController::setNatType);
    connect(worker, &WorkerThreadController::setPortForwardType, this, &MainThreadController::setPortForwardType);
    connect(worker, &WorkerThreadController::setUpnpRouterInformation, this, &MainThreadController::setUpnpRouterInformation);
    connect(worker, &WorkerThreadController::setNatTestLog, this, &MainThreadController::setNatTestLog);

    workerThread->start(QThread::InheritPriority);
}

// A running analysis is not interrupted (it never polls the request): the wait
// lasts until it has ended and the thread's event loop has returned.
MainThreadController::~MainThreadController()
{
    workerThread->quit();
    workerThread->requestInterruption();
    workerThread->wait();
    // Only after wait() can no worker slot still be running, so the worker may be deleted from
    // this thread.
    delete worker;
    // Deleting a child takes it off its parent's list, so ~QObject does not delete the thread a
    // second time.
    delete workerThread;
}

QString MainThreadController::applicationVersion() const
{
    return QString::fromUtf8(APP_VERSION_STRING);
}

QString MainThreadController::applicationBuildTimestamp() const
{
    return QString::fromUtf8(APP_BUILD_TIMESTAMP_STRING);
}

QString MainThreadController::currentStunServer() const { return m_currentStunServer; }
bool MainThreadController::isProcessingNow() const { return m_isProcessingNow; }
QString MainThreadController::currentProcessingStatus() const { return m_currentProcessingStatus; }
QString MainThreadController::internalIP() const { return m_internalIP; }
QString MainThreadController::externalIP() const { return m_externalIP; }
QString MainThreadController::routerReportedExternalIP() const { return m_routerReportedExternalIP; }
QString MainThreadController::natType() const { return m_natType; }
QString MainThreadController::portForwardType() const { return m_portForwardType; }
QString MainThreadController::upnpRouterInformation() const { return m_upnpRouterInformation; }
QString MainThreadController::natTestLog() const { return m_natTestLog; }

void MainThreadController::setCurrentStunServer(const QString &value)
{
    // The field is stored before the signal goes out, so a handler that calls the getter sees the
    // new value. Setting the same server twice calls the worker once.
    if (assignIfChanged(m_currentStunServer, value))
        emit currentStunServerChanged(m_currentStunServer);
}

void MainThreadController::setIsProcessingNow(bool value)
{
    // The field starts as false, so the calls false, true, true, false emit two signals: one for
    // true, one for the last false.
    if (assignIfChanged(m_isProcessingNow, value))
        emit isProcessingNowStatusChanged(m_isProcessingNow);
}

void MainThreadController::setCurrentProcessingStatus(const QString &value)
{
    if (assignIfChanged(m_currentProcessingStatus, value))
        emit currentProcessingStatusChanged(m_currentProcessingStatus);
}

void MainThreadController::setInternalIP(const QString &value)
{
    if (assignIfChanged(m_internalIP, value))
        emit internalIPChanged(m_internalIP);
}

void MainThreadController::setExternalIP(const QString &value)
{
    if (assignIfChanged(m_externalIP, value))
        emit externalIPChanged(m_externalIP);
}

void MainThreadController::setRouterReportedExternalIP(const QString &value)
{
    // DecideForwardingVerdict emits the router's address before it returns "DOUBLE_NAT", so the
    // address is stored here before that verdict reaches setPortForwardType.
    if (assignIfChanged(m_routerReportedExternalIP, value))
        emit routerReportedExternalIPChanged();
}

void MainThreadController::setNatType(const QString &value)
{
    if (assignIfChanged(m_natType, value))
        emit natTypeChanged();
}

void MainThreadController::setPortForwardType(const QString &value)
{
    if (assignIfChanged(m_portForwardType, value))
        emit portForwardTypeChanged();
}

void MainThreadController::setUpnpRouterInformation(const QString &value)
{
    // RunPortMapping sends a report only when a connected gateway answered its queries; otherwise
    // it leaves the previous text in place.
    if (assignIfChanged(m_upnpRouterInformation, value))
        emit upnpRouterInformationChanged();
}

void MainThreadController::setNatTestLog(const QString &value)
{
    if (assignIfChanged(m_natTestLog, value))
        emit natTestLogChanged();
}
