#include "AnalysisLogCapture.h"

#include <iostream>

const char AnalysisLogCapture::kCutLine[] =
    "\n*** The log of this run passed 1 MiB: its middle was cut here, its first and last 512 KiB are kept\n";

AnalysisLogCapture::AnalysisLogCapture()
    : savedBuffer(std::clog.rdbuf(&testLog))
{
}

AnalysisLogCapture::~AnalysisLogCapture()
{
    restore();
}

QString AnalysisLogCapture::text() const
{
    return QString::fromStdString(testLog.captured());
}

void AnalysisLogCapture::restore()
{
    if (!savedBuffer)
        return;
    std::clog.rdbuf(savedBuffer);
    savedBuffer = nullptr;
}

// The head, the cut line and the last kHalf bytes of the tail, from the
// start of their first complete line when they hold one.
std::string AnalysisLogCapture::BoundedBuffer::captured() const
{
    if (!cut)
        return text;
    std::size_t from = tail.size() - kHalf;
    const std::size_t lineEnd = tail.find('\n', from - 1);
    if (lineEnd != std::string::npos && lineEnd + 1 < tail.size())
        from = lineEnd + 1;
    return text + kCutLine + tail.substr(from);
}

// Keeps the last kHalf bytes and the one before them, which tells whether
// they begin a line. Drops in steps of at least kHalf bytes, so that each
// byte is moved only a few times.
void AnalysisLogCapture::BoundedBuffer::trimTail()
{
    if (tail.size() > 2 * kHalf)
        tail.erase(0, tail.size() - kHalf - 1);
}

AnalysisLogCapture::BoundedBuffer::int_type AnalysisLogCapture::BoundedBuffer::overflow(int_type character)
{
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    const char byte = traits_type::to_char_type(character);
    xsputn(&byte, 1);
    return character;
}

// Reports every byte as written, also the dropped ones, so that the stream
// never turns bad and still works once its own buffer is given back.
std::streamsize AnalysisLogCapture::BoundedBuffer::xsputn(const char *bytes, std::streamsize count)
{
    if (count <= 0)
        return count;
    const auto size = static_cast<std::size_t>(count);
    if (cut) {
        tail.append(bytes, size);
        trimTail();
        return count;
    }
    text.append(bytes, size);
    if (text.size() <= kLimit)
        return count;
    // The head keeps the complete lines of its first kHalf bytes (all of
    // them when they hold no line end); the rest begins the tail.
    std::size_t headSize = kHalf;
    const std::size_t lineEnd = text.rfind('\n', kHalf - 1);
    if (lineEnd != std::string::npos)
        headSize = lineEnd + 1;
    // The tail holds more than kHalf bytes: the text passed 2 * kHalf.
    tail = text.substr(headSize);
    text.resize(headSize);
    cut = true;
    trimTail();
    return count;
}
