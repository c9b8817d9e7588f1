#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The HTTP side of a scripted UPnP device: its description at
// /rootDesc.xml (and at /rootDesc-N.xml, for a device listed as several
// entries) and, for a gateway, SOAP answers at /ctl/IPConn (the
// WANIPConnection service) and /ctl/CmnIfCfg (WANCommonInterfaceConfig).
// Every connection is served by a thread of its own, so that one trickled or
// withheld answer does not keep the next request waiting. Each request is
// reported to the log function as one line: "GET /rootDesc.xml", or the
// SOAP action with the NewExternalPort it names, e.g. "AddPortMapping 12345"
// (one call at a time, from the connection threads); an endless answer
// reports its end (the client ended the connection, or the device stopped)
// as one more line, e.g. "description ended after 1052672 bytes".
class ScriptedUpnpDevice
{
public:
    // How an endless answer goes on: a chunked body, a body under a
    // Content-Length of 2000000000, or a header section.
    enum class Endless { ChunkedBody, LongBody, Header };

    struct Behaviour
    {
        bool gateway = true;                 // false: a media server, no Internet gateway device
        std::string wanAddress = "192.0.2.1"; // the text GetExternalIPAddress answers
        int addPortMappingError = 0;         // a UPnP error code to refuse AddPortMapping with; 0 grants it
        // "description" or a SOAP action whose answer is withheld until
        // release() (for ever without it), or sent one byte per trickleInterval.
        std::string withheld;
        std::string trickled;
        std::chrono::milliseconds trickleInterval{1000};
        // When not zero: the trickled answer (unless endless) is spread
        // evenly over this span instead.
        std::chrono::milliseconds trickleSpan{0};
        // "description" or a SOAP action whose answer never ends, sent as
        // fast as the client reads it, or one byte per trickleInterval when
        // it is also the trickled answer.
        std::string endless;
        Endless endlessForm = Endless::ChunkedBody;
        // Bytes of filler in the description (an element no parser knows).
        size_t descriptionPadding = 0;
    };

    // Serves on address:port (port 0: any free one); check listening().
    ScriptedUpnpDevice(const std::string &address, uint16_t port, Behaviour behaviour,
                       std::function<void(const std::string &)> log);
    // Ends every connection (withheld and trickled answers included) and
    // waits for its threads.
    ~ScriptedUpnpDevice();

    ScriptedUpnpDevice(const ScriptedUpnpDevice &) = delete;
    ScriptedUpnpDevice &operator=(const ScriptedUpnpDevice &) = delete;

    // The value of a header of an HTTP or SSDP message (name without the
    // colon, any case), or "".
    static std::string header(const std::string &message, const char *name);

    // The path of the description of entry N: /rootDesc.xml for entry 0,
    // /rootDesc-N.xml for the others.
    static std::string descriptionPath(unsigned entry);

    bool listening() const;
    std::string url(const std::string &path) const; // "http://address:port" + path
    // The connections accepted so far.
    int connections() const;
    // Sends the withheld answers, those waiting and those to come.
    void release();

private:
    void acceptConnections();
    void serve(int connection);
    // Sleeps for timeout (for ever when negative) or until the device stops
    // (then true) or, with untilReleased, until release().
    bool pause(std::chrono::milliseconds timeout, bool untilReleased = false);
    // The reply to a request, and the name it goes by in Behaviour.
    std::string reply(const std::string &request, std::string *name) const;
    // Sends an endless answer until the client ends the connection or the
    // device stops; the number of bytes sent.
    size_t sendEndless(int connection, bool trickled);

    const Behaviour behaviour;
    const std::function<void(const std::string &)> log;
    std::string address;
    uint16_t port = 0;
    int listener = -1;
    int stopPipe[2] = {-1, -1};    // readable once the device stops
    int releasePipe[2] = {-1, -1}; // readable once release() was called
    std::atomic<int> accepted{0};
    std::mutex logLock;
    std::mutex threadsLock;
    std::vector<std::thread> threads;
    std::thread acceptor;
};
