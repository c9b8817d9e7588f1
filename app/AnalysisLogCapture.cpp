#include "AnalysisLogCapture.h"

#include <iostream>

AnalysisLogCapture::AnalysisLogCapture()
    : savedBuffer(std::clog.rdbuf(testLog.rdbuf()))
{
}

AnalysisLogCapture::~AnalysisLogCapture()
{
    restore();
}

QString AnalysisLogCapture::text() const
{
    return QString::fromStdString(testLog.str());
}

void AnalysisLogCapture::restore()
{
    if (!savedBuffer)
        return;
    std::clog.rdbuf(savedBuffer);
    savedBuffer = nullptr;
}
