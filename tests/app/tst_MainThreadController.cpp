// Contract of the Controller singleton: the texts of the build, the change
// rule, and the wiring to the worker on its own thread. Its properties' names,
// types and notify signals are held to what the QML tests use by
// tst_ControllerDouble.cpp.
#include "MainThreadController.h"
#include "WorkerThreadController.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

// Qt Test runs the private slots in the order they are declared and calls changeRule() once for
// each row that changeRule_data() adds. Every test function that needs a controller creates its
// own, so no property value or worker thread is carried over from one to the next.
class TestMainThreadController : public QObject
{
    Q_OBJECT

private:
    // The tests reach the controller's worker and thread members only through these two functions.
    static WorkerThreadController *workerOf(MainThreadController &c) { return c.worker; }
    static QThread *workerThreadOf(MainThreadController &c) { return c.workerThread; }

    // Runs fn in the worker thread and returns once it has run there.
    template <typename Fn>
    static void runInWorker(MainThreadController &c, Fn fn)
    {
        // The calling thread sleeps until fn has returned, so fn may capture the caller's locals
        // by reference. Calls queued to the worker earlier run before fn. Calling this from the
        // worker thread itself would deadlock.
        QMetaObject::invokeMethod(workerOf(c), fn, Qt::BlockingQueuedConnection);
    }

private slots:
    void versionTexts();
    void changeRule_data();
    void changeRule();
    void handlersReadTheNewValue();
    void workerLivesOnItsOwnRunningThread();
    void serverTextReachesWorkerOncePerChange();
    void workerSignalsArriveQueuedInEmissionOrder();
    void queuedAnalysesRunOneAfterTheOther();
    void destructorWaitsForRunningWork();
};

// The two texts of the build are read-only.
void TestMainThreadController::versionTexts()
{
    MainThreadController controller;
    QCOMPARE(controller.applicationVersion(), QStringLiteral("1.0.1.0"));
    // Only the shape is checked, since the value depends on the build.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$"));
    const QString built = controller.applicationBuildTimestamp();
    QVERIFY2(stamp.match(built).hasMatch(), qPrintable(built));
    // setProperty() returns false for a read-only property, but also for a name that is not
    // declared, so the getter is read again afterwards.
    QVERIFY(!controller.setProperty("applicationVersion", QStringLiteral("2")));
    QCOMPARE(controller.applicationVersion(), QStringLiteral("1.0.1.0"));
    QVERIFY(!controller.setProperty("applicationBuildTimestamp", QStringLiteral("01/01/2000 00:00:00")));
    QCOMPARE(controller.applicationBuildTimestamp(), built);
}

// Every writable text property of the class.
void TestMainThreadController::changeRule_data()
{
    QTest::addColumn<QString>("property");
    const QMetaObject &meta = MainThreadController::staticMetaObject;
    int rows = 0;
    // Starting at propertyOffset() leaves out what QObject declares; its objectName is a writable
    // text too and would otherwise become a row.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        if (property.isWritable() && property.typeId() == QMetaType::QString) {
            QTest::newRow(property.name()) << QString::fromLatin1(property.name());
            ++rows;
        }
    }
    // A lower bound, so that a new text property is covered without a change here, while a filter
    // that finds too little still fails.
    QVERIFY(rows >= 9);
}

// Equal values (null and empty included) emit nothing; a new value is stored
// and announced once, with the value when the signal carries one.
void TestMainThreadController::changeRule()
{
    QFETCH(QString, property);
    MainThreadController controller;
    const QByteArray name = property.toLatin1();
    const QMetaProperty metaProperty =
        controller.metaObject()->property(controller.metaObject()->indexOfProperty(name.constData()));
    QSignalSpy spy(&controller, metaProperty.notifySignal());
    // Fails for a property that has no notify signal, where the counts below would mean nothing.
    QVERIFY(spy.isValid());

    QVERIFY(controller.property(name.constData()).toString().isNull());
    // The property starts as a null string and this one is empty but not null. QString compares
    // the two as equal, so the setter must see no change.
    controller.setProperty(name.constData(), QString(""));
    QCOMPARE(spy.count(), 0);

    // The last character lies outside Latin-1, so a conversion to 8-bit Latin-1 text on the way
    // would show.
    const QString text = QStringLiteral("192.0.2.1 \u00e4\u6f22");
    controller.setProperty(name.constData(), text);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(controller.property(name.constData()).toString(), text);
    // Some notify signals carry no argument; for those the getter check above has to do.
    if (metaProperty.notifySignal().parameterCount() == 1)
        QCOMPARE(spy.at(0).at(0).toString(), text);

    controller.setProperty(name.constData(), QString(text));
    QCOMPARE(spy.count(), 1);

    // Going from a text to null is a change like any other and brings the second signal.
    controller.setProperty(name.constData(), QString());
    QCOMPARE(spy.count(), 2);
    QVERIFY(controller.property(name.constData()).toString().isEmpty());
}

void TestMainThreadController::handlersReadTheNewValue()
{
    MainThreadController controller;
    QStringList seen;
    // Sender and receiver live in the same thread, so the handler runs inside the setter, before
    // it returns. It sees the new text only if the setter stores the value before it emits.
    connect(&controller, &MainThreadController::natTypeChanged, this,
            [&] { seen << controller.natType(); });
    connect(&controller, &MainThreadController::isProcessingNowStatusChanged, this,
            [&](bool value) { seen << QString::number(controller.isProcessingNow()) + QString::number(value); });

    controller.setNatType(QStringLiteral("FULL_CONE_NAT"));
    // The flag is already false, so this emits nothing, and neither does the second true below.
    // The one entry "11" is the getter's value followed by the signal's argument; emitting before
    // storing would give "01".
    controller.setIsProcessingNow(false);
    controller.setIsProcessingNow(true);
    controller.setIsProcessingNow(true);
    QCOMPARE(seen, QStringList({ "FULL_CONE_NAT", "11" }));
}

void TestMainThreadController::workerLivesOnItsOwnRunningThread()
{
    MainThreadController controller;
    QThread *thread = workerThreadOf(controller);
    QVERIFY(thread != QThread::currentThread());
    QVERIFY(thread->isRunning());
    QCOMPARE(thread->parent(), &controller);
    QCOMPARE(workerOf(controller)->thread(), thread);
    // QObject::moveToThread() refuses an object that has a parent, so the worker has none, unlike
    // the thread, which is a child of the controller.
    QCOMPARE(workerOf(controller)->parent(), nullptr);
}

void TestMainThreadController::serverTextReachesWorkerOncePerChange()
{
    MainThreadController controller;
    QSignalSpy spy(&controller, &MainThreadController::currentStunServerChanged);
    controller.setCurrentStunServer(QStringLiteral("stun.example.org:3478"));
    controller.setCurrentStunServer(QStringLiteral("stun.example.org:3478"));
    QCOMPARE(spy.count(), 1);

    QString seenByWorker;
    // The member is read in the worker's own thread, after whatever the setter queued there, so
    // the read neither races with the write nor comes too early.
    runInWorker(controller, [&] { seenByWorker = workerOf(controller)->stunServer; });
    QCOMPARE(seenByWorker, QStringLiteral("stun.example.org:3478"));
}

// Every worker signal crosses to the GUI thread as a queued call, and the
// calls run there in the order the worker emitted them.
void TestMainThreadController::workerSignalsArriveQueuedInEmissionOrder()
{
    MainThreadController controller;
    QStringList arrived;
    bool allOnGuiThread = true;
    // Runs once for each delivered change. A single delivery on another thread leaves
    // allOnGuiThread false for good.
    const auto record = [&](const QString &what) {
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == thread();
        arrived << what;
    };
    connect(&controller, &MainThreadController::isProcessingNowStatusChanged, this,
            [&](bool on) { record(on ? "processing" : "idle"); });
    // This handler and those below read the getter at delivery, so each entry shows the property
    // as it stood at that moment, not as it was when the worker emitted.
    connect(&controller, &MainThreadController::currentProcessingStatusChanged, this, [&] { record("status " + controller.currentProcessingStatus()); });
    connect(&controller, &MainThreadController::internalIPChanged, this, [&] { record("internal " + controller.internalIP()); });
    connect(&controller, &MainThreadController::externalIPChanged, this, [&] { record("external " + controller.externalIP()); });
    connect(&controller, &MainThreadController::natTypeChanged, this, [&] { record("nat " + controller.natType()); });
    connect(&controller, &MainThreadController::routerReportedExternalIPChanged, this, [&] { record("router " + controller.routerReportedExternalIP()); });
    connect(&controller, &MainThreadController::portForwardTypeChanged, this, [&] { record("forward " + controller.portForwardType()); });
    connect(&controller, &MainThreadController::upnpRouterInformationChanged, this, [&] { record("upnp " + controller.upnpRouterInformation()); });
    connect(&controller, &MainThreadController::natTestLogChanged, this, [&] { record("log " + controller.natTestLog()); });

    WorkerThreadController *worker = workerOf(controller);
    // The signals have to be emitted from the worker's thread, as in a real run. This thread is
    // blocked meanwhile and handles no events.
    runInWorker(controller, [worker] {
        emit worker->setIsProcessingNow(true);
        emit worker->setCurrentProcessingStatus(QStringLiteral("Getting Internal IP"));
        emit worker->setInternalIP(QStringLiteral("10.0.0.2\r\n192.168.1.5"));
        emit worker->setExternalIP(QStringLiteral("198.51.100.7"));
        emit worker->setNatType(QStringLiteral("SYMMETRIC_NAT"));
        // The empty text between two NAT types must arrive as an entry of its own, "nat ". If the
        // three values were merged into the last one, two entries would be missing.
        emit worker->setNatType(QString());
        emit worker->setNatType(QStringLiteral("FULL_CONE_NAT"));
        emit worker->setRouterReportedExternalIP(QStringLiteral("203.0.113.9"));
        emit worker->setPortForwardType(QStringLiteral("DOUBLE_NAT"));
        emit worker->setUpnpRouterInformation(QStringLiteral("report"));
        emit worker->setNatTestLog(QStringLiteral("log text"));
        emit worker->setIsProcessingNow(false);
    });
    // All emitted, none delivered yet: the calls wait in the GUI thread's queue.
    QVERIFY(arrived.isEmpty());

    const QStringList expected = {
        "processing", "status Getting Internal IP", "internal 10.0.0.2\r\n192.168.1.5",
        "external 198.51.100.7", "nat SYMMETRIC_NAT", "nat ", "nat FULL_CONE_NAT",
        "router 203.0.113.9", "forward DOUBLE_NAT", "upnp report", "log log text", "idle",
    };
    // Runs the event loop until all twelve entries are there; the comparison after it then checks
    // their order and texts.
    QTRY_COMPARE(arrived.size(), expected.size());
    QCOMPARE(arrived, expected);
    QVERIFY(allOnGuiThread);
}

// Two requests before the first run reports itself queue two runs.
void TestMainThreadController::queuedAnalysesRunOneAfterTheOther()
{
    MainThreadController controller;
    QSignalSpy spy(&controller, &MainThreadController::isProcessingNowStatusChanged);
    emit controller.doFullAnalysis();
    emit controller.doFullAnalysis();
    // Two runs give two changes each, true and then false. The wait ends as soon as the fourth
    // arrives; the 120000 ms are only the upper limit for two complete analyses.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 4, 120000);
    QList<bool> states;
    for (const QList<QVariant> &arguments : spy)
        states << arguments.at(0).toBool();
    // A second run that started before the first had ended would set true again, which emits
    // nothing, so this alternation shows that the runs do not overlap.
    QCOMPARE(states, QList<bool>({ true, false, true, false }));
    QVERIFY(!controller.isProcessingNow());
}

// Nothing interrupts work in progress on the worker thread: destroying the
// controller blocks until that work has ended.
void TestMainThreadController::destructorWaitsForRunningWork()
{
    auto *controller = new MainThreadController;
    QSemaphore started;
    QAtomicInt finished = 0;
    // Queued, so this call returns at once and the work is still going on when the controller is
    // deleted. The lambda uses this function's locals by reference, which holds only as long as
    // the destructor waits for it.
    QMetaObject::invokeMethod(workerOf(*controller), [&] {
        started.release();
        QThread::msleep(300);
        finished.storeRelease(1);
    }, Qt::QueuedConnection);
    // Without this wait the thread could be told to stop before it had taken up the call, and the
    // test would not be about running work.
    started.acquire();

    QElapsedTimer timer;
    timer.start();
    delete controller;
    QCOMPARE(finished.loadAcquire(), 1);
    // The work sleeps for 300 ms, but part of that may have passed before the timer started, hence
    // the lower bound of 100 ms.
    QVERIFY(timer.elapsed() >= 100);
}

// Creates a QCoreApplication, which is enough to deliver queued calls and needs no display. The
// GUI thread of these tests is thus simply the main thread.
QTEST_GUILESS_MAIN(TestMainThreadController)
#include "tst_MainThreadController.moc"
