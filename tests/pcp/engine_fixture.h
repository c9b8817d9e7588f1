// A client with one server registered on 127.0.0.2, the scripted responder
// that plays the server, and helpers to drive the engine: poll steps until a
// condition holds, and timers made due at once so that a case that waits
// seconds on the real clock runs in milliseconds.
#ifndef QUILLMOOR_TESTS_PCP_ENGINE_FIXTURE_H
#define QUILLMOOR_TESTS_PCP_ENGINE_FIXTURE_H

#include "bytes.h"
#include "events.h"
#include "log_capture.h"
#include "responder.h"
#include "tables.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <string>

inline struct sockaddr_in ipv4_socket_address(const char *ip, uint16_t port)
{
    struct sockaddr_in result = {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, ip, &result.sin_addr);
    return result;
}

inline int64_t ms_between(struct timeval earlier, struct timeval later)
{
    return ((int64_t)later.tv_sec - earlier.tv_sec) * 1000 +
           ((int64_t)later.tv_usec - earlier.tv_usec) / 1000;
}

// Whether the library logged a line with exactly this text.
inline bool was_logged(const std::string &text)
{
    const auto &lines = LogCapture::lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine &line) { return line.text == text; });
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(responder.bound());
        client = pcp_client_create(0, nullptr);
        ASSERT_NE(client, nullptr);
        server_index = add_server("127.0.0.2", 2);
        ASSERT_GE(server_index, 0);
    }

    void TearDown() override
    {
        if (client)
            pcp_client_destroy(client, 0);
    }

    int add_server(const char *ip, uint8_t version)
    {
        struct sockaddr_in address = ipv4_socket_address(ip, 5351);
        return pcp_server_add(client, (struct sockaddr *)&address, version);
    }

    pcp_server *server() { return pcp_server_at(client, server_index); }

    // A UDP MAP list from 0.0.0.0:internal_port.
    pcp_flow *open_map(uint16_t internal_port = 5000, uint32_t lifetime = 300)
    {
        struct sockaddr_in source = ipv4_socket_address("0.0.0.0", internal_port);
        return pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, lifetime,
                             nullptr);
    }

    // Poll steps, blocking on the client socket in between, until the
    // condition holds or the time is up.
    bool run_until(const std::function<bool()> &condition, int timeout_ms = 2000)
    {
        struct timeval deadline = pcp_timer_add_ms(pcp_timer_now(), timeout_ms);
        for (;;) {
            pcp_poll_step(client, nullptr);
            if (condition())
                return true;
            if (pcp_timer_compare(pcp_timer_now(), deadline) >= 0)
                return false;
            struct pollfd readable = {pcp_client_socket(client), POLLIN, 0};
            poll(&readable, 1, 10);
        }
    }

    // One poll step, then waits for the responder's request number `count`
    // and the client's handling of whatever the script answered.
    void exchange(size_t count)
    {
        pcp_poll_step(client, nullptr);
        ASSERT_TRUE(responder.wait_for(count)) << "request " << count << " never arrived";
        // The answer is on its way over loopback: give it a few poll steps.
        run_until([] { return false; }, 50);
    }

    // Makes the flow's timer and its server's timer due now.
    void expire(pcp_flow *flow)
    {
        struct timeval past = pcp_timer_add_ms(pcp_timer_now(), -1);
        flow->timer = past;
        server()->timer = past;
    }

    bool logged(const std::string &text) const { return was_logged(text); }

    // Internal port of a MAP or PEER request (version 2).
    static uint16_t internal_port(const Request &request)
    {
        return request.bytes.size() < 42 ? 0 : (uint16_t)(request.bytes[40] << 8 | request.bytes[41]);
    }

    LogCapture log{5};
    Responder responder{"127.0.0.2", 5351};
    pcp_client *client = nullptr;
    int server_index = -1;
};

#endif
