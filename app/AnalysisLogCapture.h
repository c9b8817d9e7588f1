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
// of them dumped. At the first write that would pass the limit the text is
// cut back to its last complete line and ends with kCutLine; everything
// written after that is dropped, and the stream stays usable.
class AnalysisLogCapture
{
public:
    static constexpr std::size_t kLimit = 1024 * 1024;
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
        const std::string &captured() const { return text; }

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char *bytes, std::streamsize count) override;

    private:
        std::string text;
        bool cut = false;
    };

    BoundedBuffer testLog;
    std::streambuf *savedBuffer;
};
