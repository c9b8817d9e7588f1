// Runs the real quillmoor binary: it exits with -1 when its window cannot be
// created, and it keeps the Fusion style whatever the environment says.
#include <QDir>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestStartup : public QObject
{
    Q_OBJECT

private:
    static QProcessEnvironment offscreen()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

private slots:
    void exitsWithMinusOneWhenTheWindowCannotLoad();
    void keepsFusionWhateverStyleTheEnvironmentNames();
};

// A copy of the binary beside a qt.conf that points the QML import path at an
// empty directory: Main's imports cannot be resolved, so Main cannot be created.
void TestStartup::exitsWithMinusOneWhenTheWindowCannotLoad()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("no-qml")));
    const QString binary = dir.filePath(QStringLiteral("quillmoor"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLMOOR_BINARY), binary));
    QFile conf(dir.filePath(QStringLiteral("qt.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Text));
    conf.write("[Paths]\n");
    conf.write("Prefix=" + QLibraryInfo::path(QLibraryInfo::PrefixPath).toUtf8() + "\n");
    conf.write("Plugins=" + QLibraryInfo::path(QLibraryInfo::PluginsPath).toUtf8() + "\n");
    conf.write("QmlImports=" + dir.filePath(QStringLiteral("no-qml")).toUtf8() + "\n");
    conf.close();

    QProcess program;
    program.setProcessEnvironment(offscreen());
    program.start(binary, {});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 255);
    QVERIFY(program.readAllStandardError().contains("failed to load component"));
}

// An unknown style in the environment would make the window fail to load
// (and the program end with -1); the program replaces it with Fusion.
void TestStartup::keepsFusionWhateverStyleTheEnvironmentNames()
{
    QProcessEnvironment environment = offscreen();
    environment.insert(QStringLiteral("QT_QUICK_CONTROLS_STYLE"), QStringLiteral("NoSuchStyle"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QUILLMOOR_BINARY), {});
    QVERIFY(program.waitForStarted());
    const bool ended = program.waitForFinished(5000);
    const QByteArray errors = program.readAllStandardError();
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY2(!ended, errors.constData());
    QVERIFY(!errors.contains("NoSuchStyle"));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_Startup.moc"
