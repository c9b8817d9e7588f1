/*
 * Floods one target from a thread that the constructor starts, until the duration is over or the
 * destructor sets the stop flag. The destructor joins the thread before it closes the socket the
 * thread sends on. The counter is atomic because Sent() may be read while the thread runs.
 */
#include "StrayDatagramStream.h"

#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

StrayDatagramStream::StrayDatagramStream(const sockaddr_in& target, Bytes datagram,
                                         std::chrono::milliseconds duration)
    : udpSocket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
{
    if (udpSocket < 0)
        throw std::runtime_error("stray datagram stream has no socket");
    thread = std::thread([this, target, datagram = std::move(datagram), duration] {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (!stopping && std::chrono::steady_clock::now() < end) {
            // Failed sends are not counted and do not end the stream.
            if (sendto(udpSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof(target)) >= 0)
                ++sent;
        }
    });
}

StrayDatagramStream::~StrayDatagramStream()
{
    stopping = true;
    thread.join();
    close(udpSocket);
}

long StrayDatagramStream::Sent() const
{
    return sent;
}
