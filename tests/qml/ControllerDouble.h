#pragma once

#include <QObject>
#include <QString>

// Stand-in for the Controller singleton in the QML tests: the same properties
// (name, type, writable or not, notify signal) and the same signals as
// MainThreadController, which tests/app/tst_ControllerDouble.cpp holds it to.
// A test drives the pages by writing the writable properties; doFullAnalysis
// is only announced (a test watches it with a SignalSpy).
class ControllerDouble : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString applicationVersion READ applicationVersion NOTIFY applicationVersionChanged)
    Q_PROPERTY(QString applicationBuildTimestamp READ applicationBuildTimestamp NOTIFY applicationBuildTimestampChanged)
    Q_PROPERTY(QString currentStunServer MEMBER m_currentStunServer NOTIFY currentStunServerChanged)
    Q_PROPERTY(bool isProcessingNow MEMBER m_isProcessingNow NOTIFY isProcessingNowStatusChanged)
    Q_PROPERTY(QString currentProcessingStatus MEMBER m_currentProcessingStatus NOTIFY currentProcessingStatusChanged)
    Q_PROPERTY(QString internalIP MEMBER m_internalIP NOTIFY internalIPChanged)
    Q_PROPERTY(QString externalIP MEMBER m_externalIP NOTIFY externalIPChanged)
    Q_PROPERTY(QString routerReportedExternalIP MEMBER m_routerReportedExternalIP NOTIFY routerReportedExternalIPChanged)
    Q_PROPERTY(QString natType MEMBER m_natType NOTIFY natTypeChanged)
    Q_PROPERTY(QString portForwardType MEMBER m_portForwardType NOTIFY portForwardTypeChanged)
    Q_PROPERTY(QString upnpRouterInformation MEMBER m_upnpRouterInformation NOTIFY upnpRouterInformationChanged)
    Q_PROPERTY(QString natTestLog MEMBER m_natTestLog NOTIFY natTestLogChanged)

public:
    QString applicationVersion() const { return m_applicationVersion; }
    QString applicationBuildTimestamp() const { return m_applicationBuildTimestamp; }

signals:
    void currentStunServerChanged(QString inStunServer);
    void isProcessingNowStatusChanged(bool inIsProcessing);
    void currentProcessingStatusChanged(QString inStatus);
    void externalIPChanged(QString inIP);
    void internalIPChanged(QString inIP);
    void natTypeChanged();
    void doFullAnalysis();
    void natTestLogChanged();
    void portForwardTypeChanged();
    void routerReportedExternalIPChanged();
    void upnpRouterInformationChanged();
    void applicationVersionChanged();
    void applicationBuildTimestampChanged();

private:
    QString m_applicationVersion = QStringLiteral("1.0.1.0");
    QString m_applicationBuildTimestamp = QStringLiteral("06/08/2026 14:12:29");
    QString m_currentStunServer;
    bool m_isProcessingNow = false;
    QString m_currentProcessingStatus;
    QString m_internalIP;
    QString m_externalIP;
    QString m_routerReportedExternalIP;
    QString m_natType;
    QString m_portForwardType;
    QString m_upnpRouterInformation;
    QString m_natTestLog;
};
