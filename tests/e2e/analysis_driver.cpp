// Runs analyses headless, in the calling thread, against the STUN server
// given as the argument (one, or RUNS one after the other), and prints every
// result it received, in order, one line each: the property name, the
// milliseconds since the start, and the value with backslash, newline,
// carriage return and tab escaped. Given RUNS, it prints the process's
// "threads" and "descriptors" a second after each run; at the end it prints
// its peak resident memory ("peakResidentKiB"), in the same form.
#include "WorkerThreadController.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

QElapsedTimer sinceStart;

void print(const char *property, const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\t'), QLatin1String("\\t"));
    std::printf("%s\t%lld\t%s\n", property, static_cast<long long>(sinceStart.elapsed()), escaped.toUtf8().constData());
    std::fflush(stdout);
}

// The entries of a directory of /proc/self, "." and ".." aside.
QString entries(const char *directory)
{
    return QString::number(QDir(QString::fromLatin1(directory)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

QString peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return QString::fromLatin1(line.mid(6).trimmed().split(' ').value(0));
    }
    return QString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc == 3 ? std::atoi(argv[2]) : 1;
    if ((argc != 2 && argc != 3) || runs < 1) {
        std::fprintf(stderr, "usage: %s STUN_SERVER [RUNS]\n", argv[0]);
        return 2;
    }
    using W = WorkerThreadController;
    W worker;
    QObject::connect(&worker, &W::setIsProcessingNow,
                     [](bool value) { print("isProcessingNow", value ? "true" : "false"); });
    QObject::connect(&worker, &W::setCurrentProcessingStatus,
                     [](const QString &value) { print("currentProcessingStatus", value); });
    QObject::connect(&worker, &W::setExternalIP, [](QString value) { print("externalIP", value); });
    QObject::connect(&worker, &W::setRouterReportedExternalIP,
                     [](QString value) { print("routerReportedExternalIP", value); });
    QObject::connect(&worker, &W::setInternalIP, [](QString value) { print("internalIP", value); });
    QObject::connect(&worker, &W::setNatType, [](const QString &value) { print("natType", value); });
    QObject::connect(&worker, &W::setPortForwardType, [](const QString &value) { print("portForwardType", value); });
    QObject::connect(&worker, &W::setUpnpRouterInformation,
                     [](const QString &value) { print("upnpRouterInformation", value); });
    QObject::connect(&worker, &W::setNatTestLog, [](const QString &value) { print("natTestLog", value); });

    worker.setStunServer(QString::fromLocal8Bit(argv[1]));
    sinceStart.start();
    for (int run = 0; run < runs; ++run) {
        worker.DoNATAnalysis();
        if (argc == 3) {
            QThread::sleep(1);
            print("threads", entries("/proc/self/task"));
            print("descriptors", entries("/proc/self/fd"));
        }
    }
    print("peakResidentKiB", peakResidentKiB());
    return 0;
}
