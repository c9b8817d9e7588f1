// The guard, and the connect, send, poll and recvfrom of this program. They
// are defined here, with the guard they serve, so that every program that
// uses the guard has them: the dynamic linker then binds miniupnpc's (and
// every other library's) calls of these names to them, and they call on to
// the C library's own, which dlsym finds as the next definition.
#undef _FORTIFY_SOURCE // its inline poll and recvfrom wrappers would clash with the definitions below

#include "UpnpCallGuard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

thread_local UpnpCallGuard *activeGuard = nullptr;

template <typename Function>
Function *nextDefinition(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

std::string peerText(const sockaddr *peer, socklen_t length)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *address = reinterpret_cast<const sockaddr_in *>(peer);
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(address->sin_port));
    }
    if (peer->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *address = reinterpret_cast<const sockaddr_in6 *>(peer);
        inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(address->sin6_port));
    }
    return "an address of family " + std::to_string(peer->sa_family);
}

int failHalted()
{
    errno = ECONNABORTED;
    return -1;
}

// A wait of the guarded thread, in slices, so that a stop ends it.
int guardedPoll(int (*realPoll)(pollfd *, nfds_t, int), const UpnpCallGuard &guard, pollfd *fds, nfds_t count,
                int timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    for (;;) {
        if (guard.halted())
            return failHalted();
        int slice = UpnpCallGuard::kStopLatencyMs;
        if (timeout >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            slice = static_cast<int>(std::clamp<long long>(left, 0, slice));
        }
        const int ready = realPoll(fds, count, slice);
        if (ready != 0 || (timeout >= 0 && Clock::now() >= end))
            return ready;
    }
}

} // namespace

UpnpCallGuard::Scope::Scope(UpnpCallGuard &guard)
{
    activeGuard = &guard;
}

UpnpCallGuard::Scope::~Scope()
{
    activeGuard = nullptr;
}

UpnpCallGuard::UpnpCallGuard(std::size_t receivedBefore)
    : allBytes(receivedBefore)
{
}

void UpnpCallGuard::stop()
{
    stopped = true;
}

UpnpCallGuard::Cut UpnpCallGuard::cut() const
{
    return whatWasCut;
}

std::string UpnpCallGuard::cutPeer() const
{
    return cut() != Cut::None ? peer : std::string();
}

bool UpnpCallGuard::requestSent() const
{
    return requestGoingOut;
}

std::size_t UpnpCallGuard::received() const
{
    return allBytes;
}

UpnpCallGuard *UpnpCallGuard::active()
{
    return activeGuard;
}

bool UpnpCallGuard::halted() const
{
    return stopped || whatWasCut != Cut::None;
}

bool UpnpCallGuard::beginAnswer(const sockaddr *address, socklen_t length)
{
    if (halted())
        return false;
    answerBytes = 0;
    peer = peerText(address, length);
    return true;
}

// Noted before the stop is looked at, as stop() is before requestSent() is:
// either the request is not sent, or whoever stopped the call sees that it
// may have been.
bool UpnpCallGuard::beginRequest()
{
    requestGoingOut = true;
    return !halted();
}

bool UpnpCallGuard::countAnswerBytes(std::size_t received)
{
    answerBytes += received;
    allBytes += received;
    if (answerBytes > kAnswerLimit)
        whatWasCut = Cut::Answer;
    else if (allBytes > kAnswersLimit)
        whatWasCut = Cut::Answers;
    return whatWasCut == Cut::None;
}

extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
    static const auto realConnect = nextDefinition<int(int, const sockaddr *, socklen_t)>("connect");
    UpnpCallGuard *guard = UpnpCallGuard::active();
    if (guard && address && !guard->beginAnswer(address, length))
        return failHalted();
    return realConnect(fd, address, length);
}

extern "C" ssize_t send(int fd, const void *buffer, size_t size, int flags)
{
    static const auto realSend = nextDefinition<ssize_t(int, const void *, size_t, int)>("send");
    UpnpCallGuard *guard = UpnpCallGuard::active();
    if (guard && !guard->beginRequest())
        return failHalted();
    return realSend(fd, buffer, size, flags);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout)
{
    static const auto realPoll = nextDefinition<int(pollfd *, nfds_t, int)>("poll");
    const UpnpCallGuard *guard = UpnpCallGuard::active();
    return guard ? guardedPoll(realPoll, *guard, fds, count, timeout) : realPoll(fds, count, timeout);
}

extern "C" ssize_t recvfrom(int fd, void *__restrict buffer, size_t size, int flags, sockaddr *__restrict from,
                            socklen_t *__restrict fromLength)
{
    static const auto realRecvfrom =
        nextDefinition<ssize_t(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    UpnpCallGuard *guard = UpnpCallGuard::active();
    if (!guard)
        return realRecvfrom(fd, buffer, size, flags, from, fromLength);
    if (guard->halted())
        return failHalted();
    const ssize_t received = realRecvfrom(fd, buffer, size, flags, from, fromLength);
    if (received > 0 && !guard->countAnswerBytes(static_cast<std::size_t>(received)))
        return failHalted();
    return received;
}
