// Runs analyses headless, in the calling thread, against the STUN server
// given as the argument (one, or RUNS one after the other), and prints every
// result it received, in order, one line each: the property name, the
// milliseconds since the start, and the value with backslash, newline,
// carriage return and tab escaped. Given RUNS, it prints the process's
// "threads" and "descriptors" a second after each run; at the end it prints
// its peak resident memory ("peakResidentKiB") and the processor time it
// used ("cpuMilliseconds"), in the same form.
#include "ProcessReadings.h"
#include "WorkerThreadController.h"

#include <QCoreApplication>
#include <QElapsedTimer>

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
            print("threads", QString::number(threadCount()));
            print("descriptors", QString::number(descriptorCount()));
        }
    }
    print("peakResidentKiB", QString::number(peakResidentKiB()));
    print("cpuMilliseconds", QString::number(cpuMilliseconds()));
    return 0;
}
