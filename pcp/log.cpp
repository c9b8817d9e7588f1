/*
 * Filters messages by level, formats them into a heap buffer and hands them to one sink for the
 * whole process, which starts as the writer to standard error. The threshold, the sink and the
 * time of the first message are plain globals without locking, so calls from several threads need
 * outside synchronisation.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

uint32_t pcp_log_threshold = PCP_LOG_INFO;

namespace {

pcp_log_sink installed_sink = pcp_log_to_stderr;
struct timeval first_message_time = {0, 0};

const char *level_name(int level)
{
    switch (level) {
    case 1:
    case 4:
        return "ERROR";
    case 2:
        return "WARNING";
    case 3:
        return "INFO";
    case 5:
        return "DEBUG";
    default:
        return "UNKNOWN";
    }
}

// glibc gives the GNU strerror_r to C++; these two take either form's result
// so the text always ends up in the caller's buffer.
[[maybe_unused]] void keep_strerror_text(int, char *, size_t) {}
[[maybe_unused]] void keep_strerror_text(const char *text, char *buffer, size_t length)
{
    if (text != buffer)
        std::snprintf(buffer, length, "%s", text);
}

} // namespace

void pcp_set_log_sink(pcp_log_sink sink)
{
    installed_sink = sink;
}

void pcp_log(int level, const char *format, ...)
{
    // The cast turns a negative level into a huge value, which is normally dropped.
    if (static_cast<uint32_t>(level) > pcp_log_threshold)
        return;

    size_t size = 256;
    char *text = static_cast<char *>(std::malloc(size));
    if (!text)
        return;
    for (;;) {
        // Started anew on each pass, because vsnprintf uses up the argument list.
        va_list arguments;
        va_start(arguments, format);
        const int written = std::vsnprintf(text, size, format, arguments);
        va_end(arguments);
        if (written >= 0 && static_cast<size_t>(written) < size)
            break;
        // A text of 300 characters does not fit in 256, so the second pass gets 301 bytes, one for
        // the terminator. A negative result gives no length, so the size doubles.
        size = written < 0 ? size * 2 : static_cast<size_t>(written) + 1;
        char *grown = static_cast<char *>(std::realloc(text, size));
        if (!grown) {
            // A failed realloc leaves the old block allocated.
            std::free(text);
            return;
        }
        text = grown;
    }
    if (installed_sink)
        installed_sink(level, text);
    std::free(text);
}

void pcp_log_to_stderr(int level, const char *text)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    unsigned long long elapsed_us = 0;
    // A zero time means no message has been written yet, so the first one shows zero elapsed time.
    if (first_message_time.tv_sec == 0 && first_message_time.tv_usec == 0)
        first_message_time = now;
    else
        elapsed_us = static_cast<unsigned long long>(
            (now.tv_sec - first_message_time.tv_sec) * 1000000LL +
            (now.tv_usec - first_message_time.tv_usec));
    // An elapsed 1234567 microseconds prints as 1s 234ms 567us.
    std::fprintf(stderr, "%3llus %03llums %03lluus %-7s: %s\n",
                 elapsed_us / 1000000, elapsed_us % 1000000 / 1000, elapsed_us % 1000,
                 level_name(level), text);
}

void pcp_read_log_level_env()
{
    const char *text = std::getenv("PCP_LOG_LEVEL");
    if (!text)
        return;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 0);
    // Trailing characters or a value outside 0 to 3 leave the threshold unchanged, so "2x" has no
    // effect.
    if (*end == '\0' && value >= 0 && value <= 3)
        pcp_log_threshold = static_cast<uint32_t>(value);
}

const char *pcp_strerror(int error, char *buffer, size_t length)
{
    std::memset(buffer, 0, length);
    keep_strerror_text(strerror_r(error, buffer, length), buffer, length);
    return buffer;
}
