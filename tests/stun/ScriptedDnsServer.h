#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

// A scripted DNS name server on port 53 of one IPv4 address, over UDP and
// TCP, served by one thread. It knows a few names, each with its A records
// (in this order) and the way queries for it are answered; any other name
// gets NXDOMAIN at once. A query for a known name of another type than A
// gets an answer without records. Every query is reported to the log
// function as one line, "udp NAME" or "tcp NAME" (" type N" added for types
// other than A), and the end of a TCP connection by the client as
// "tcp closed" (from the server's thread).
class ScriptedDnsServer
{
public:
    enum class Way
    {
        Answer,       // after delay; a UDP answer over 512 bytes is sent truncated (TC set), the full one over TCP
        Silent,       // no answer over UDP
        HeldTcp,      // UDP: truncated; the TCP retry is accepted and answered only after Release()
        TrickledTcp,  // UDP: truncated; the TCP answer is sent one byte per trickle interval
    };

    struct Name
    {
        std::vector<std::string> addresses;
        Way way = Way::Answer;
        std::chrono::milliseconds delay{0};
        // The largest answer a DNS message carries: the A records come after
        // as many CNAME records as fit in 64 KiB, the first naming the alias
        // (of 253 characters), each further one the alias as its own alias.
        bool filledWithAliases = false;
    };

    ScriptedDnsServer(const std::string& address, std::map<std::string, Name> names,
                      std::chrono::milliseconds trickleInterval, std::function<void(const std::string&)> log);
    // Ends every exchange (held and trickled ones included) and waits for
    // the server's thread.
    ~ScriptedDnsServer();

    ScriptedDnsServer(const ScriptedDnsServer&) = delete;
    ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

    bool Listening() const;
    // Answers the held TCP queries, those waiting and those to come.
    void Release();

    static constexpr uint16_t kPort = 53;

private:
    using Clock = std::chrono::steady_clock;

    struct DelayedAnswer
    {
        Clock::time_point due;
        std::string answer;
        sockaddr_in to;
    };

    // A TCP connection of a client: one query, two bytes of length and the
    // message, as the resolver's retry after a truncated answer sends it.
    struct Connection
    {
        int socket;
        std::string received;
        std::string framed;  // the answer with its length, once the query is in
        size_t sent = 0;
        Way way = Way::Answer;
        Clock::time_point due;  // of the next trickled byte
    };

    void Run();
    void ReceiveDatagram(std::vector<DelayedAnswer>* delayed);
    // False once the client has closed its end.
    bool Receive(Connection* connection);
    void SendDue(std::vector<DelayedAnswer>* delayed, std::vector<Connection>* connections, bool released) const;
    // The answer to a query (over UDP: truncated unless the name is
    // answered and its answer fits), the known name it asks for (null for
    // others); false for bytes that are no query. Logs the query.
    bool Answer(const std::string& query, bool overTcp, std::string* answer, const Name** name) const;

    const std::map<std::string, Name> names;
    const std::chrono::milliseconds trickleInterval;
    const std::function<void(const std::string&)> log;
    int udp = -1;
    int listener = -1;
    int stopPipe[2] = {-1, -1};     // readable once the server stops
    int releasePipe[2] = {-1, -1};  // readable once Release() was called
    std::thread thread;
};
