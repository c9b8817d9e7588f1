#pragma once

#include <cstdint>

// While it lives, every UDP datagram this network namespace sends to the
// port (any address) is dropped on output, so its sendto fails with EPERM:
// a destination that our side refuses. A netfilter rule, for tests that run
// in a private namespace.
class OutgoingUdpRefusal
{
public:
    explicit OutgoingUdpRefusal(uint16_t port);
    ~OutgoingUdpRefusal();

    OutgoingUdpRefusal(const OutgoingUdpRefusal&) = delete;
    OutgoingUdpRefusal& operator=(const OutgoingUdpRefusal&) = delete;

    // Whether the rule is in place.
    bool Active() const;

private:
    bool active;
};
