// Runs one analysis headless, in the calling thread, against the STUN server
// given as the argument, and prints every result it received, in order, one
// line each: the property name, the milliseconds since the start, and the
// value with backslash, newline, carriage return and tab escaped.
#include "WorkerThreadController.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STUN_SERVER\n", argv[0]);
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
    worker.DoNATAnalysis();
    return 0;
}
