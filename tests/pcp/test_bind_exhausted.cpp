// The client socket when every local port is taken. This executable replaces
// bind() with one that finds every port in use, so nothing is really bound.
#include "log_capture.h"
#include "udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Calls of the replaced bind; past the limit it fails otherwise, so that a
// search that never ends fails the test instead of hanging it.
unsigned bind_calls = 0;
constexpr unsigned RUNAWAY_LIMIT = 70000;

}  // namespace

extern "C" int bind(int, const struct sockaddr *, socklen_t)
{
    ++bind_calls;
    errno = bind_calls > RUNAWAY_LIMIT ? EACCES : EADDRINUSE;
    return -1;
}

namespace {

TEST(ClientSocket, EveryPortTakenEndsTheSearch)
{
    LogCapture log{5};
    const int next_descriptor = dup(0);
    ASSERT_GE(next_descriptor, 0);
    close(next_descriptor);

    EXPECT_EQ(pcp_udp_open(AF_INET, SOCK_DGRAM, 0), -1);
    // 5350 up to 65535, 0 (the system's choice), then 1 up to 5349: each once.
    EXPECT_EQ(bind_calls, 65536u);
    ASSERT_FALSE(LogCapture::lines().empty());
    EXPECT_EQ(LogCapture::lines().back(), (LogLine{1, "bind error"}));
    // The socket was closed: its descriptor is free again.
    EXPECT_EQ(fcntl(next_descriptor, F_GETFD), -1);

    bind_calls = 0;
    EXPECT_EQ(pcp_client_create(0, nullptr), nullptr);
    EXPECT_EQ(bind_calls, 65536u);
    EXPECT_EQ(LogCapture::lines().back(),
              (LogLine{2, "Error occurred while creating a PCP socket."}));
}

}  // namespace
