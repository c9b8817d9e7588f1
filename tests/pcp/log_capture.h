// Collects what the library logs, for tests that look at log lines.
#ifndef QUILLMOOR_TESTS_PCP_LOG_CAPTURE_H
#define QUILLMOOR_TESTS_PCP_LOG_CAPTURE_H

#include "pcp.h"

#include <string>
#include <utility>
#include <vector>

struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine &other) const
    {
        return level == other.level && text == other.text;
    }
};

// Installs a capturing sink with the given threshold for its lifetime, then
// restores the default threshold and discards further messages.
class LogCapture {
public:
    explicit LogCapture(uint32_t threshold = 5)
    {
        lines().clear();
        pcp_log_threshold = threshold;
        pcp_set_log_sink(&LogCapture::sink);
    }
    ~LogCapture()
    {
        pcp_set_log_sink(nullptr);
        pcp_log_threshold = 3;
    }
    static std::vector<LogLine> &lines()
    {
        static std::vector<LogLine> captured;
        return captured;
    }

private:
    static void sink(int level, const char *text) { lines().push_back({level, text}); }
};

#endif
