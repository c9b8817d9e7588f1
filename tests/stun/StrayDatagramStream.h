#pragma once

#include "StunTestBytes.h"

#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <thread>

// Sends one datagram at a target over and over, as fast as its own loopback
// socket takes it: the stray traffic that anyone who can reach a client's
// port may send. Stops when destroyed or after the given time, whichever
// comes first.
class StrayDatagramStream
{
public:
    StrayDatagramStream(const sockaddr_in& target, Bytes datagram, std::chrono::milliseconds duration);
    ~StrayDatagramStream();

    StrayDatagramStream(const StrayDatagramStream&) = delete;
    StrayDatagramStream& operator=(const StrayDatagramStream&) = delete;

    // Datagrams sent so far.
    long Sent() const;

private:
    int udpSocket;
    std::atomic<bool> stopping{false};
    std::atomic<long> sent{0};
    std::thread thread;
};
