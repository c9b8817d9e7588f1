#pragma once

#include <QString>

#include <cstddef>
#include <streambuf>
#include <string>

// Captures std::clog into memory for one analysis. The stream gets its
// previous buffer back from restore() or, at the latest, from the
// destructor, so it never keeps the buffer of a destroyed capture, also
// when the analysis is left by an exception.
//
// The capture keeps at most kLimit bytes of text: a normal run writes some
// tens of kilobytes, but a peer that keeps sending stray datagrams gets each
// of them dumped. A text that passes the limit keeps its first and its last
// kHalf bytes, each cut to complete lines where it holds a line end, with
// kCutLine between them: the lines that explain the run's verdict, written
// last, are always there. The stream stays usable.
class AnalysisLogCapture
{
public:
    static constexpr std::size_t kLimit = 1024 * 1024;
    static constexpr std::size_t kHalf = kLimit / 2;
    static const char kCutLine[];

    AnalysisLogCapture();
    ~AnalysisLogCapture();

    AnalysisLogCapture(const AnalysisLogCapture &) = delete;
    AnalysisLogCapture &operator=(const AnalysisLogCapture &) = delete;

    // Everything captured so far, read as UTF-8.
    QString text() const;
    void restore();

private:
    class BoundedBuffer : public std::streambuf
    {
    public:
        std::string captured() const;

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char *bytes, std::streamsize count) override;

    private:
        void trimTail();

        // All of the text until it passes the limit, then its head.
        std::string text;
        // Once cut: the latest bytes written, more than kHalf of them.
        std::string tail;
        bool cut = false;
    };

    BoundedBuffer testLog;
    std::streambuf *savedBuffer;
};
