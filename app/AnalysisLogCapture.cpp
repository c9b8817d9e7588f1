#include "AnalysisLogCapture.h"

#include <iostream>

const char AnalysisLogCapture::kCutLine[] = "\n*** The log of this run passed 1 MiB here; the rest of it was cut\n";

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
    if (cut || count <= 0)
        return count;
    const std::size_t room = kLimit - text.size();
    const auto size = static_cast<std::size_t>(count);
    if (size <= room) {
        text.append(bytes, size);
        return count;
    }
    text.append(bytes, room);
    const std::size_t lineEnd = text.rfind('\n');
    if (lineEnd != std::string::npos)
        text.resize(lineEnd + 1);
    text += kCutLine;
    cut = true;
    return count;
}
