#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Stand-in for the desktop's web browser in the QML tests: while it exists it
// receives the web addresses that Qt.openUrlExternally would hand to the
// desktop, and lists them, so a test can follow a link without opening one.
class BrowserDouble : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)

public:
    BrowserDouble()
    {
        for (const QString &scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "openUrl");
    }

    ~BrowserDouble() override
    {
        for (const QString &scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QStringList openedUrls() const { return m_openedUrls; }

public slots:
    void openUrl(const QUrl &url)
    {
        m_openedUrls << url.toString();
        emit openedUrlsChanged();
    }

signals:
    void openedUrlsChanged();

private:
    static QStringList schemes() { return {QStringLiteral("http"), QStringLiteral("https")}; }

    QStringList m_openedUrls;
};
