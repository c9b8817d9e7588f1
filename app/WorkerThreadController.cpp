#include "WorkerThreadController.h"

#include <iostream>

WorkerThreadController::WorkerThreadController(QObject *parent)
    : QObject(parent)
{
}

void WorkerThreadController::setStunServer(QString inStunServer)
{
    stunServer = inStunServer;
}

void WorkerThreadController::reportProcessingStatus(QString status)
{
    emit setCurrentProcessingStatus(status);
    std::clog << "\n*** " << status.toStdString() << "\n";
}

void WorkerThreadController::logPcpMessage(int level, const char *message)
{
    const char *levelName = "LOG";
    switch (level) {
    case 1: levelName = "ERROR"; break;
    case 2: levelName = "WARN"; break;
    case 5: levelName = "DEBUG"; break;
    default: break;
    }
    std::clog << "[" << levelName << "] " << message << "\r\n";
}

void WorkerThreadController::DoNATAnalysis()
{
    emit setIsProcessingNow(true);
    emit setIsProcessingNow(false);
}
