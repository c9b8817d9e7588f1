#pragma once

#include <QString>

#include <sstream>

// Captures std::clog into an in-memory stream for one analysis. The stream
// gets its previous buffer back from restore() or, at the latest, from the
// destructor, so it never keeps the buffer of a destroyed capture, also
// when the analysis is left by an exception.
class AnalysisLogCapture
{
public:
    AnalysisLogCapture();
    ~AnalysisLogCapture();

    AnalysisLogCapture(const AnalysisLogCapture &) = delete;
    AnalysisLogCapture &operator=(const AnalysisLogCapture &) = delete;

    // Everything captured so far, read as UTF-8.
    QString text() const;
    void restore();

private:
    std::stringstream testLog;
    std::streambuf *savedBuffer;
};
