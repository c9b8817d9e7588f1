// The analysis frame: the order of the worker's signals and status texts,
// the captured log and the restored log stream, against Debian's stund on
// loopback (inside a private network namespace).
#include "AnalysisLogCapture.h"
#include "CapturedLog.h"
#include "NatTypeKeyword.h"
#include "RealStunServer.h"
#include "WorkerThreadController.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QtTest>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace {

// Every signal of the worker, in the order of emission, as "name value".
class SignalRecorder
{
public:
    // The functor connections have no context object, so each lambda runs directly inside the
    // emit, which makes the order of events the order of emission. They last as long as the worker
    // and hold this, so a recorder must not be copied, moved or destroyed while the worker may
    // still emit.
    explicit SignalRecorder(WorkerThreadController &worker)
    {
        using W = WorkerThreadController;
        QObject::connect(&worker, &W::setIsProcessingNow,
                         [this](bool value) { events << QStringLiteral("processing ") + (value ? "true" : "false"); });
        record(worker, &W::setCurrentProcessingStatus, "status");
        record(worker, &W::setInternalIP, "internal");
        record(worker, &W::setNatType, "nat");
        record(worker, &W::setPortForwardType, "forward");
        record(worker, &W::setExternalIP, "external");
        record(worker, &W::setRouterReportedExternalIP, "router");
        record(worker, &W::setUpnpRouterInformation, "upnp");
        // The log's text varies from run to run, so events notes only whether it was empty. The
        // empty log that clears the results does not overwrite natTestLog, which keeps the last
        // captured text.
        QObject::connect(&worker, &W::setNatTestLog, [this](const QString &log) {
            events << (log.isEmpty() ? QStringLiteral("log ") : QStringLiteral("log captured"));
            if (!log.isEmpty())
                natTestLog = log;
        });
    }

    QStringList statuses() const
    {
        QStringList result;
        // "status " is seven characters long, so mid(7) leaves the bare text: "status Running STUN
        // test" gives "Running STUN test".
        for (const QString &event : events)
            if (event.startsWith(QLatin1String("status ")))
                result << event.mid(7);
        return result;
    }

    QStringList events;
    QString natTestLog;

private:
    // The signal's type is deduced, so this fits a signal whose argument converts to QString; the
    // bool one needs its own lambda. Only the pointer name is kept, so pass a string literal.
    template <typename Signal>
    void record(WorkerThreadController &worker, Signal signal, const char *name)
    {
        QObject::connect(&worker, signal, [this, name](const QString &value) { events << QString(name) + ' ' + value; });
    }
};

// What a run emits first, in this order. An empty value still leaves the space after the name, so
// the trailing spaces here matter.
const QStringList kClearedResults = {
    "processing true", "internal ", "nat ", "forward ", "external ", "router ", "upnp ", "log ",
};

// Two IPv4 addresses and IPv6 link-local ones on a veth pair of this
// private namespace.
bool addLocalAddresses()
{
    // The && chain stops at the first command that fails, so 0 means that all of them worked. A
    // second call in the same namespace would fail because qmveth0 exists by then.
    return std::system("ip link add qmveth0 type veth peer name qmveth1 && "
                       "ip addr add 192.0.2.5/24 dev qmveth0 && ip addr add 198.51.100.5/24 dev qmveth0 && "
                       "ip link set qmveth0 up && ip link set qmveth1 up") == 0;
}

} // namespace

// Qt Test runs initTestCase first and then the slots in declaration order. The interface check
// therefore comes before runAgainstRealServer adds the veth pair, which stays in place for the
// later tests.
class TestNatAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runAgainstRealServer();
    void emptyServerText();
    void natTypeKeywords_data();
    void natTypeKeywords();
    void captureIsGivenBackWhenARunThrows();
};

void TestNatAnalysis::initTestCase()
{
    // The tests add interfaces and start servers: only inside the private
    // namespace that CTest gives them, where loopback is the only interface.
    if (QNetworkInterface::allInterfaces().size() != 1)
        QSKIP("needs a private network namespace with loopback only (run through CTest)");
}

void TestNatAnalysis::runAgainstRealServer()
{
    QVERIFY(addLocalAddresses());
    RealStunServer stund;
    QVERIFY(stund.IsAnswering());

    WorkerThreadController worker;
    worker.setStunServer(QStringLiteral("127.0.0.1"));
    SignalRecorder recorder(worker);
    // Installed before the run, so it stands for the log stream the worker finds, and must get
    // back. It receives only what is written while the worker's own capture is not in place.
    CapturedLog outside;
    worker.DoNATAnalysis();

    QCOMPARE(std::clog.rdbuf(), outside.Buffer());
    // The last status is reported after the captured log has been taken and the stream restored,
    // so it appears here and must be missing from natTestLog, as the last check confirms.
    QCOMPARE(outside.Text(), std::string("\n*** Testing Completed\n"));

    // The IPv6 link-local addresses must not show up in the internal value, and the IPv4 ones are
    // joined by "\r\n". Events between frameStart and frameEnd are not compared.
    const QStringList frameStart = kClearedResults + QStringList{
        "status Getting Internal IP",
        "internal 192.0.2.5\r\n198.51.100.5",
        "status Requesting external IP",
        "external 127.0.0.1",
        "status STUN identified external IP as 127.0.0.1",
        "status Running STUN test",
        "nat OPEN_INTERNET",
        "status Initializing PCP/PMP",
    };
    const QStringList frameEnd = { "log captured", "status Testing Completed", "processing false" };
    // Without this minimum, 16 + 3 = 19 events, the two slices compared below could overlap.
    QVERIFY2(recorder.events.size() >= frameStart.size() + frameEnd.size(), qPrintable(recorder.events.join('|')));
    QCOMPARE(recorder.events.mid(0, frameStart.size()), frameStart);
    QCOMPARE(recorder.events.mid(recorder.events.size() - frameEnd.size()), frameEnd);

    const QString &log = recorder.natTestLog;
    QVERIFY2(log.startsWith("\n*** Getting Internal IP\n192.0.2.5\r\n198.51.100.5\n\n*** Requesting external IP\n"),
             qPrintable(log));
    QVERIFY(log.contains("\nGetting STUN mapped IP\n"));
    QVERIFY(log.contains("\n*** STUN identified external IP as 127.0.0.1\n"));
    QVERIFY(log.contains("\n*** NAT type identified as OPEN_INTERNET\n"));
    const QRegularExpressionMatch ports =
        QRegularExpression("\n\\*\\*\\* Initializing PCP/PMP\n\\*\\*\\* Picked host port (\\d+)\n"
                           "\\*\\*\\* Picked external port (\\d+)\n")
            .match(log);
    QVERIFY2(ports.hasMatch(), qPrintable(log));
    // captured(0) is the whole match, so the two ports are groups 1 and 2.
    for (int i = 1; i <= 2; ++i) {
        const int port = ports.captured(i).toInt();
        QVERIFY(port >= 10000 && port <= 39999);
    }
    QVERIFY(!log.contains("Testing Completed"));
}

void TestNatAnalysis::emptyServerText()
{
    // No server is set here, so the run uses the text the worker starts with.
    WorkerThreadController worker;
    SignalRecorder recorder(worker);
    CapturedLog outside;
    worker.DoNATAnalysis();

    QCOMPARE(std::clog.rdbuf(), outside.Buffer());
    QCOMPARE(recorder.events.mid(0, kClearedResults.size()), kClearedResults);
    // The one from clearing the results; the failed lookup must not publish a second empty
    // address.
    QCOMPARE(recorder.events.count("external "), 1);
    QVERIFY(recorder.events.contains("nat ERROR_DETECTING_NAT"));
    const QStringList statuses = recorder.statuses();
    // No "STUN identified" status comes between these, and the failed NAT test does not stop the
    // run from going on to PCP/PMP.
    QCOMPARE(statuses.mid(0, 4), QStringList({ "Getting Internal IP", "Requesting external IP", "Running STUN test",
                                               "Initializing PCP/PMP" }));
    QCOMPARE(statuses.last(), QString("Testing Completed"));
    QCOMPARE(recorder.events.last(), QString("processing false"));
    QVERIFY(recorder.natTestLog.contains("\ngethostbyname returned an error: WSAGetLastError = 0, line number = 45, in "));
    QVERIFY(recorder.natTestLog.contains("\nThere was an error in initialization\n"));
    QVERIFY(!recorder.natTestLog.contains("Sending request"));
}

void TestNatAnalysis::natTypeKeywords_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("keyword");
    QTest::newRow("-1") << -1 << "ERROR_DETECTING_NAT";
    QTest::newRow("0") << 0 << "OPEN_INTERNET";
    QTest::newRow("1") << 1 << "FIREWALL_BLOCKS_UDP";
    QTest::newRow("2") << 2 << "SYMMETRIC_UDP_FIREWALL";
    QTest::newRow("3") << 3 << "FULL_CONE_NAT";
    QTest::newRow("4") << 4 << "SYMMETRIC_NAT";
    QTest::newRow("5") << 5 << "RESTRICTED_CONE_NAT";
    QTest::newRow("6") << 6 << "RESTRICTED_PORT_CONE_NAT";
    // 7 and -2 lie just outside the known codes -1 to 6 and must give an empty keyword.
    QTest::newRow("7") << 7 << "";
    QTest::newRow("-2") << -2 << "";
}

void TestNatAnalysis::natTypeKeywords()
{
    QFETCH(int, code);
    QFETCH(QString, keyword);
    QCOMPARE(natTypeKeyword(code), keyword);
}

void TestNatAnalysis::captureIsGivenBackWhenARunThrows()
{
    std::streambuf *const before = std::clog.rdbuf();
    try {
        // Declared inside the try block, so unwinding destroys it before the handler is entered;
        // its destructor is what puts the old buffer back.
        AnalysisLogCapture capture;
        std::clog << "inside";
        QCOMPARE(capture.text(), QString("inside"));
        QVERIFY(std::clog.rdbuf() != before);
        throw std::runtime_error("out of memory");
    } catch (const std::runtime_error &) {
    }
    QCOMPARE(std::clog.rdbuf(), before);

    // Restoring by hand must work as well, and a repeated restore() must leave the stream's buffer
    // alone.
    AnalysisLogCapture capture;
    capture.restore();
    QCOMPARE(std::clog.rdbuf(), before);
    std::streambuf *const replaced = std::clog.rdbuf();
    capture.restore();
    QCOMPARE(std::clog.rdbuf(), replaced);
}

// Needs no display: it creates a QCoreApplication. The .moc include has to follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestNatAnalysis)
#include "tst_NatAnalysis.moc"
