#pragma once

#include "StunTestBytes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

// A scripted STUN server on four loopback endpoints, the layout of an
// RFC 3489 server with two addresses and two ports:
//   0 127.0.0.1:3478 (primary)   1 127.0.0.1:3479
//   2 127.0.0.2:3478             3 127.0.0.2:3479 (the changed address)
// Each received datagram is handed to the script, which answers with any
// number of datagrams from any endpoint. Runs in a private network
// namespace only (fixed ports).
class ScriptedStunServer
{
public:
    enum Endpoint { Primary = 0, PrimaryOtherPort = 1, Alternate = 2, AlternateOtherPort = 3, EndpointCount = 4 };

    struct Request
    {
        int endpoint;
        sockaddr_in from;
        Bytes bytes;
        int number;  // 0 for the first datagram the server received
        const uint8_t* TransactionId() const { return bytes.data() + 4; }
        // Flags of CHANGE-REQUEST, 0 without one.
        uint32_t ChangeFlags() const;
        // RESPONSE-ADDRESS as (port, address text); false without one.
        bool ResponseAddress(uint16_t* port, std::string* address) const;
    };

    struct Reply
    {
        int fromEndpoint;
        Bytes bytes;
        sockaddr_in to{};  // port 0: back to the request's sender
    };

    using Script = std::function<std::vector<Reply>(const Request&)>;

    explicit ScriptedStunServer(Script script);
    ~ScriptedStunServer();

    ScriptedStunServer(const ScriptedStunServer&) = delete;
    ScriptedStunServer& operator=(const ScriptedStunServer&) = delete;

    std::vector<Request> Requests() const;
    static sockaddr_in Address(int endpoint);

private:
    void Run();

    Script script;
    int sockets[EndpointCount];
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::thread thread;
};
