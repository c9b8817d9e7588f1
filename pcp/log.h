// Logging inside the library: every message goes through pcp_log, which drops
// it above pcp_log_threshold, formats it and hands it to the installed sink.
#ifndef QUILLMOOR_PCP_LOG_H
#define QUILLMOOR_PCP_LOG_H

#include "pcp.h"

#include <cstddef>

enum pcp_log_level {
    PCP_LOG_ERROR = 1,
    PCP_LOG_WARNING = 2,
    PCP_LOG_INFO = 3,
    PCP_LOG_DEBUG = 5
};

void pcp_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The default sink: elapsed time since its first message, level name, text.
void pcp_log_to_stderr(int level, const char *text);
// Applies PCP_LOG_LEVEL when its whole text is a number from 0 to 3.
void pcp_read_log_level_env();
// The system's text of an error number, written into the buffer; gives it.
const char *pcp_strerror(int error, char *buffer, size_t length);

#endif
