// The worker's status reports and its log sink for the PCP library.
#include "CapturedLog.h"
#include "WorkerThreadController.h"

#include <QSignalSpy>
#include <QtTest>

class TestWorkerThreadController : public QObject
{
    Q_OBJECT

private slots:
    void statusIsPublishedAndLogged();
    void pcpMessagesAreLoggedWithLevelName_data();
    void pcpMessagesAreLoggedWithLevelName();
};

void TestWorkerThreadController::statusIsPublishedAndLogged()
{
    WorkerThreadController worker;
    QSignalSpy spy(&worker, &WorkerThreadController::setCurrentProcessingStatus);
    // The last two characters are outside ASCII and take two and three bytes in UTF-8, so a
    // Latin-1 or local 8-bit conversion in the log would be noticed.
    const QString status = QStringLiteral("STUN identified external IP as 198.51.100.7 \u00fc\u2192");

    // Installed after the worker is constructed, so the text holds only what
    // reportProcessingStatus writes.
    CapturedLog log;
    worker.reportProcessingStatus(status);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), status);
    // First the exact UTF-8 bytes, then the same text decoded back to a QString.
    QCOMPARE(log.Text(), "\n*** " + status.toStdString() + "\n");
    QCOMPARE(QString::fromStdString(log.Text()), "\n*** " + status + "\n");
}

void TestWorkerThreadController::pcpMessagesAreLoggedWithLevelName_data()
{
    // Only 1, 2 and 5 have names of their own. Level 4 and values outside 1 to 5, such as 0, 6 and
    // -1, fall back to [LOG].
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("error") << 1 << QByteArray("[ERROR] flow 3 failed\r\n");
    QTest::newRow("warning") << 2 << QByteArray("[WARN] flow 3 failed\r\n");
    QTest::newRow("info") << 3 << QByteArray("[LOG] flow 3 failed\r\n");
    QTest::newRow("level 4") << 4 << QByteArray("[LOG] flow 3 failed\r\n");
    QTest::newRow("debug") << 5 << QByteArray("[DEBUG] flow 3 failed\r\n");
    QTest::newRow("zero") << 0 << QByteArray("[LOG] flow 3 failed\r\n");
    QTest::newRow("above debug") << 6 << QByteArray("[LOG] flow 3 failed\r\n");
    QTest::newRow("negative") << -1 << QByteArray("[LOG] flow 3 failed\r\n");
}

void TestWorkerThreadController::pcpMessagesAreLoggedWithLevelName()
{
    QFETCH(int, level);
    QFETCH(QByteArray, line);
    CapturedLog log;
    // A static call, so no worker is needed. The message has no line end; the sink must add the
    // "\r\n" that the expected lines carry.
    WorkerThreadController::logPcpMessage(level, "flow 3 failed");
    QCOMPARE(QByteArray::fromStdString(log.Text()), line);
}

QTEST_GUILESS_MAIN(TestWorkerThreadController)
#include "tst_WorkerThreadController.moc"
