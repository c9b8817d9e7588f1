#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>

// What one UPnP call may read, and the stop of a call that was given up.
//
// miniupnpc reads each HTTP answer (a description, a SOAP answer) to its end
// into a buffer that it enlarges as bytes come, and it cannot be told to stop
// a call. Its connections, waits and reads go through the C library's
// connect, poll and recvfrom; this program puts its own versions of these
// three in front of the C library's (UpnpCallGuard.cpp). For a thread inside
// a Scope they
//   - count the bytes of each answer (one answer per connection, as miniupnpc
//     opens one for each request) and fail the read that takes an answer past
//     kAnswerLimit: the guard is then cut;
//   - once the guard is cut or stopped, fail every further connect, wait and
//     read at once, and end a wait in progress within kStopLatencyMs of the
//     stop;
// so that the call sees its connection fail and returns. (A connection
// attempt in progress is not cut short: miniupnpc gives it up itself within
// some 6 s.) Every other thread's calls go straight to the C library: a guard
// acts only on its own thread's sockets, never on a descriptor number another
// thread may reuse.
class UpnpCallGuard
{
public:
    // Descriptions and SOAP answers of a gateway are a few KiB.
    static constexpr std::size_t kAnswerLimit = std::size_t(1) << 20;
    static constexpr int kStopLatencyMs = 100;

    // Puts the calling thread's socket calls under the guard until the scope
    // ends. The guard must outlive the scope.
    class Scope
    {
    public:
        explicit Scope(UpnpCallGuard &guard);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

    // From any thread: the call is given up.
    void stop();
    // From any thread: an answer passed kAnswerLimit.
    bool cut() const;
    // "address:port" of the device whose answer was cut, once cut() is true.
    std::string cutPeer() const;

    // For the interposed socket functions, on the guarded thread.
    static UpnpCallGuard *active();
    bool halted() const;                                       // cut or stopped
    bool beginAnswer(const sockaddr *peer, socklen_t length);  // false: halted
    bool countAnswerBytes(std::size_t received);               // false: the answer is cut

private:
    std::atomic<bool> stopped{false};
    std::atomic<bool> answerCut{false};
    // Written by the guarded thread only, never once the guard is cut; read
    // by others only once they saw it cut.
    std::size_t answerBytes = 0;
    std::string peer;
};
