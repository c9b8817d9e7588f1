#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>

// What one UPnP call may read, and the stop of a call that was given up.
//
// miniupnpc reads each HTTP answer (a description, a SOAP answer) to its end
// into a buffer that it enlarges as bytes come, its gateway selection keeps
// the description of every device it was given until it has chosen, and it
// cannot be told to stop a call. Its connections, requests, waits and reads
// go through the C library's connect, send, poll and recvfrom; this program
// puts its own versions of these four in front of the C library's
// (UpnpCallGuard.cpp). For a thread inside a Scope they
//   - count the bytes of each answer (one answer per connection, as miniupnpc
//     opens one for each request) and of all answers together, and fail the
//     read that takes an answer past kAnswerLimit, or all answers past
//     kAnswersLimit: the guard is then cut;
//   - note that a request may have gone out, before it is sent;
//   - once the guard is cut or stopped, fail every further connect, send,
//     wait and read at once, and end a wait in progress within
//     kStopLatencyMs of the stop;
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
    // What the calls of one time budget may read together: the selection
    // holds every description at once.
    static constexpr std::size_t kAnswersLimit = std::size_t(4) << 20;
    static constexpr int kStopLatencyMs = 100;

    // What was cut: one answer (past kAnswerLimit), or the answers together
    // (past kAnswersLimit).
    enum class Cut { None, Answer, Answers };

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

    // receivedBefore: what earlier calls of the same budget read.
    explicit UpnpCallGuard(std::size_t receivedBefore = 0);

    // From any thread: the call is given up. Once stop() has returned, no
    // request goes out that requestSent() does not show.
    void stop();
    // From any thread: what was cut, if anything.
    Cut cut() const;
    // "address:port" of the device whose answer was cut, once cut() is not None.
    std::string cutPeer() const;
    // From any thread: whether a request may have gone out.
    bool requestSent() const;
    // What the call and the earlier ones read, once the call has ended.
    std::size_t received() const;

    // For the interposed socket functions, on the guarded thread.
    static UpnpCallGuard *active();
    bool halted() const;                                       // cut or stopped
    bool beginAnswer(const sockaddr *peer, socklen_t length);  // false: halted
    bool beginRequest();                                       // false: halted
    bool countAnswerBytes(std::size_t received);               // false: the answer is cut

private:
    std::atomic<bool> stopped{false};
    std::atomic<Cut> whatWasCut{Cut::None};
    std::atomic<bool> requestGoingOut{false};
    // Written by the guarded thread only, never once the guard is cut; read
    // by others only once they saw it cut or the call ended.
    std::size_t answerBytes = 0;
    std::size_t allBytes;
    std::string peer;
};
