/*
 * Exercises the logger from the threshold check to the text that comes out, then the error text
 * helper. Messages are read back either through a LogCapture or from captured stderr when the sink
 * itself is under test. The threshold and the sink are process-wide, so the tests that assign the
 * threshold directly set it back to 3 when they are done.
 */
#include "log.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(Log, ThresholdPassesLevelsUpToItself)
{
    // The level is compared as unsigned: -1 becomes 4294967295, which is above 5 and is dropped,
    // while 0 passes even at threshold 0.
    const struct {
        uint32_t threshold;
        int level;
        bool passes;
    } cases[] = {
        {3, 1, true}, {3, 3, true}, {3, 4, false}, {5, 5, true},
        {0, 1, false}, {0, 0, true}, {5, -1, false},  // -1 is a huge level
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", level " << c.level);
        LogCapture log(c.threshold);
        pcp_log(c.level, "message %d", 7);
        EXPECT_EQ(log.lines().size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(log.lines()[0], (LogLine{c.level, "message 7"}));
        }
    }
}

TEST(Log, ALongMessageReachesTheSinkWhole)
{
    LogCapture log;
    const std::string long_text(1000, 'x');
    pcp_log(PCP_LOG_INFO, "%s", long_text.c_str());
    pcp_log(PCP_LOG_INFO, "[%300d]", 42);
    pcp_log(PCP_LOG_INFO, "%255s", "a");  // 255 characters: fits the first buffer exactly
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0].text, long_text);
    // The width of 300 counts the two digits of 42, which leaves 298 spaces; with the brackets the
    // message is 302 characters, too long for the first buffer.
    EXPECT_EQ(log.lines()[1].text, "[" + std::string(298, ' ') + "42]");
    EXPECT_EQ(log.lines()[2].text, std::string(254, ' ') + "a");
}

TEST(Log, ANullSinkDiscardsMessages)
{
    pcp_set_log_sink(nullptr);
    // At 5 the threshold lets an error through, so the silence checked below can only come from
    // the null sink.
    pcp_log_threshold = 5;
    testing::internal::CaptureStderr();
    pcp_log(PCP_LOG_ERROR, "%s", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    pcp_log_threshold = 3;
}

TEST(Log, DefaultSinkWritesElapsedTimeLevelNameAndText)
{
    const struct {
        int level;
        const char *name;
    } cases[] = {
        {0, "UNKNOWN"}, {1, "ERROR  "}, {2, "WARNING"}, {3, "INFO   "},
        {4, "ERROR  "}, {5, "DEBUG  "}, {6, "UNKNOWN"},
    };
    testing::internal::CaptureStderr();
    for (const auto &c : cases)
        pcp_log_to_stderr(c.level, "text");
    const std::string written = testing::internal::GetCapturedStderr();

    std::string expected;
    // Only the seconds are fixed, so the calls must come within the first second the sink counts.
    // regex_match covers the whole output, so any extra character fails.
    for (const auto &c : cases)
        expected += std::string("  0s [0-9]{3}ms [0-9]{3}us ") + c.name + ": text\n";
    EXPECT_TRUE(std::regex_match(written, std::regex(expected))) << written;
}

class LogLevelEnvironment : public testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("PCP_LOG_LEVEL");
        pcp_log_threshold = 3;
    }
};

TEST_F(LogLevelEnvironment, AWholeNumberFrom0To3BecomesTheThreshold)
{
    // Prefixes choose the base, as in C: "0x3" is hexadecimal and "08" fails because 8 is no octal
    // digit. A rejected value leaves the 5 untouched, whereas an empty one gives 0.
    const struct {
        const char *value;  // null: not set
        uint32_t threshold;
    } cases[] = {
        {"2", 2},   {"0x3", 3}, {"03", 3},  {" 1", 1}, {"+2", 2}, {"", 0},
        {"4", 5},   {"-1", 5},  {"2 ", 5},  {"abc", 5}, {"08", 5}, {"0x", 5},
        {nullptr, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
        if (c.value)
            setenv("PCP_LOG_LEVEL", c.value, 1);
        else
            unsetenv("PCP_LOG_LEVEL");
        pcp_log_threshold = 5;  // what the application sets before creating a client
        pcp_read_log_level_env();
        EXPECT_EQ(pcp_log_threshold, c.threshold);
    }
}

TEST(ErrorText, IsWrittenIntoTheCallersBuffer)
{
    char buffer[256];
    EXPECT_EQ(pcp_strerror(EINVAL, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, std::strerror(EINVAL));
}

} // namespace
