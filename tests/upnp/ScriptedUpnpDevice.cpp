/*
 * Plays a UPnP device over plain sockets, with canned XML and SOAP answers built by the free
 * functions at the top. The constructor opens the listener and starts the accept thread, which
 * hands each connection to a thread running serve(). There the request is read, reply() picks the
 * answer and a name for it, and that name decides whether the answer goes out at once, late, byte
 * by byte or without end. Two pipes carry the stop and release signals: their bytes are written
 * but not read, so a signal once given stays visible to all threads that poll for it.
 */
#include "ScriptedUpnpDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr char kIpConnection[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kCommonInterface[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// The control URL is put under /ctl/, the prefix that reply() demands of a SOAP request.
std::string service(const char *type, const char *id, const char *name)
{
    return std::string("<service><serviceType>") + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id
           + "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name
           + "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
}

std::string device(const char *type, const char *name, const std::string &services, const std::string &devices = "")
{
    // The deviceList element is left out when there are no embedded devices; nesting calls of this
    // function builds the device tree.
    return std::string("<device><deviceType>urn:schemas-upnp-org:device:") + type + "</deviceType><friendlyName>"
           + name + "</friendlyName><UDN>uuid:6c3f0a52-1d2e-4b7a-9c8d-2e4f6a8b0c1d</UDN><serviceList>" + services
           + "</serviceList>" + (devices.empty() ? "" : "<deviceList>" + devices + "</deviceList>") + "</device>";
}

// An IGDv1 description: the gateway, its WAN device (common interface
// configuration) and its WAN connection device (IP connection), with padding
// bytes of filler.
std::string description(bool gateway, size_t padding)
{
    const std::string root = gateway
        ? device("InternetGatewayDevice:1", "Scripted gateway",
                 service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "L3Forwarding1", "L3F"),
                 device("WANDevice:1", "WAN device", service(kCommonInterface, "WANCommonIFC1", "CmnIfCfg"),
                        device("WANConnectionDevice:1", "WAN connection",
                               service(kIpConnection, "WANIPConn1", "IPConn"))))
        : device("MediaServer:1", "Media server",
                 service("urn:schemas-upnp-org:service:ContentDirectory:1", "ContentDirectory", "ContentDir"));
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>"
           + root + (padding ? "<filler>" + std::string(padding, 'x') + "</filler>" : "") + "</root>\r\n";
}

std::string envelope(const std::string &body)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           + body + "</s:Body></s:Envelope>\r\n";
}

std::string actionAnswer(const std::string &action, const char *serviceType, const std::string &arguments = "")
{
    return envelope("<u:" + action + "Response xmlns:u=\"" + serviceType + "\">" + arguments + "</u:" + action
                    + "Response>");
}

// The UPnP error code sits in the detail of a SOAP fault; reply() sends it with HTTP status 500.
std::string fault(int code, const char *text)
{
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                    + std::to_string(code) + "</errorCode><errorDescription>" + text
                    + "</errorDescription></UPnPError></detail></s:Fault>");
}

std::string http(const char *status, const std::string &body)
{
    // Content-Length is taken from the finished body, and Connection: close matches serve(), which
    // answers one request and then closes.
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The head of an endless answer and the unit it repeats for ever.
std::string endlessHead(ScriptedUpnpDevice::Endless form)
{
    switch (form) {
    case ScriptedUpnpDevice::Endless::ChunkedBody:
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    case ScriptedUpnpDevice::Endless::LongBody:
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2000000000\r\nConnection: close\r\n\r\n";
    case ScriptedUpnpDevice::Endless::Header:
        break;
    }
    // Only the status line is sent for the Header form. Without a blank line the header section
    // stays open, and each repeated unit reads as one more header line.
    return "HTTP/1.1 200 OK\r\n";
}

std::string endlessUnit(ScriptedUpnpDevice::Endless form)
{
    constexpr size_t kUnitSize = 65536;
    switch (form) {
    case ScriptedUpnpDevice::Endless::ChunkedBody:
        // The chunk size is hexadecimal: 10000 is 65536, so it must change together with
        // kUnitSize. No chunk of size 0 follows, and that is what would end the body.
        return "10000\r\n" + std::string(kUnitSize, ' ') + "\r\n";
    case ScriptedUpnpDevice::Endless::LongBody:
        break;
    case ScriptedUpnpDevice::Endless::Header:
        // The 12 bytes taken off are the 10 of the field name with its colon and blank, and the 2
        // of the line end, so the unit is 65536 bytes long.
        return "X-Filler: " + std::string(kUnitSize - 12, 'x') + "\r\n";
    }
    return std::string(kUnitSize, ' ');
}

// The text of the first <name> element, or "".
std::string element(const std::string &text, const std::string &name)
{
    const size_t start = text.find("<" + name + ">");
    if (start == std::string::npos)
        return std::string();
    // The 2 stands for the angle brackets: for NewExternalPort, 15 letters long, the text starts
    // 17 bytes after the tag does. It runs to the next '<', or to the end of the text if there is
    // none.
    const size_t from = start + name.size() + 2;
    return text.substr(from, text.find('<', from) - from);
}

// A whole request: the header and as much body as Content-Length gives.
std::string readRequest(int connection)
{
    std::string request;
    char buffer[4096];
    size_t headerEnd;
    // Until the blank line is found the length is unknown, so the loop just reads on. With the
    // header end at 200 and a Content-Length of 300 it then reads until 504 bytes are there. A
    // missing Content-Length gives an empty text, which strtoul turns into 0.
    while ((headerEnd = request.find("\r\n\r\n")) == std::string::npos
           || request.size() < headerEnd + 4
                                   + std::strtoul(ScriptedUpnpDevice::header(request, "Content-Length").c_str(),
                                                  nullptr, 10)) {
        const ssize_t received = recv(connection, buffer, sizeof buffer, 0);
        // Ends on a closed connection, an error or the receive timeout, and caps what a client can
        // make the device store. The caller then gets the part read so far.
        if (received <= 0 || request.size() > 65536)
            break;
        request.append(buffer, static_cast<size_t>(received));
    }
    return request;
}

// The entry whose description the request asks for, or -1.
long descriptionEntry(const std::string &request)
{
    if (request.rfind("GET /rootDesc.xml ", 0) == 0)
        return 0;
    constexpr char kPrefix[] = "GET /rootDesc-";
    if (request.rfind(kPrefix, 0) != 0)
        return -1;
    char *end = nullptr;
    const unsigned long entry = std::strtoul(request.c_str() + sizeof kPrefix - 1, &end, 10);
    // "GET /rootDesc-12.xml " gives 12. Number 0 is refused, since entry 0 goes by /rootDesc.xml,
    // and the blank after .xml makes sure the path ends there.
    return entry > 0 && entry < 1000000 && std::strncmp(end, ".xml ", 5) == 0 ? static_cast<long>(entry) : -1;
}

} // namespace

ScriptedUpnpDevice::ScriptedUpnpDevice(const std::string &address_, uint16_t port_, Behaviour behaviour_,
                                       std::function<void(const std::string &)> log_)
    : behaviour(std::move(behaviour_))
    , log(std::move(log_))
    , address(address_)
{
    // The pipes come first because the threads poll them. If this fails, listener is still -1 and
    // no thread is started; the destructor closes whatever was opened.
    if (pipe(stopPipe) != 0 || pipe(releasePipe) != 0)
        return;
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port_);
    socklen_t length = sizeof bound;
    const int on = 1;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1
        || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(listener, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 || listen(listener, 16) != 0
        || getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        if (listener >= 0)
            close(listener);
        // listening() goes by this value, and the destructor skips it, so the socket is not closed
        // twice.
        listener = -1;
        return;
    }
    // getsockname has replaced a requested port 0 with the one the system chose; url() needs the
    // real number.
    port = ntohs(bound.sin_port);
    acceptor = std::thread(&ScriptedUpnpDevice::acceptConnections, this);
}

ScriptedUpnpDevice::~ScriptedUpnpDevice()
{
    // One byte wakes the accept thread and all connection threads that wait in a poll.
    if (stopPipe[1] >= 0 && write(stopPipe[1], "x", 1) != 1)
        std::abort();
    // The accept thread is joined first because it is the one that adds to threads; afterwards the
    // vector no longer changes and can be walked without the lock.
    if (acceptor.joinable())
        acceptor.join();
    for (std::thread &thread : threads)
        thread.join();
    // Closed only after the joins, as the threads use these descriptors until they end.
    for (int fd : {listener, stopPipe[0], stopPipe[1], releasePipe[0], releasePipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

std::string ScriptedUpnpDevice::header(const std::string &message, const char *name)
{
    // Starting with the line break ties the match to the start of a line, so the name is not found
    // inside another value, nor in the request line.
    const std::string wanted = std::string("\r\n") + name + ":";
    for (size_t at = 0; (at = message.find("\r\n", at)) != std::string::npos; at += 2) {
        if (strncasecmp(message.c_str() + at, wanted.c_str(), wanted.size()) != 0)
            continue;
        size_t start = at + wanted.size();
        while (start < message.size() && message[start] == ' ')
            ++start;
        return message.substr(start, message.find("\r\n", start) - start);
    }
    return std::string();
}

std::string ScriptedUpnpDevice::descriptionPath(unsigned entry)
{
    return entry == 0 ? "/rootDesc.xml" : "/rootDesc-" + std::to_string(entry) + ".xml";
}

bool ScriptedUpnpDevice::listening() const
{
    return listener >= 0;
}

std::string ScriptedUpnpDevice::url(const std::string &path) const
{
    return "http://" + address + ":" + std::to_string(port) + path;
}

int ScriptedUpnpDevice::connections() const
{
    return accepted;
}

void ScriptedUpnpDevice::release()
{
    // pause() does not take the byte out, so an answer withheld later finds the pipe readable and
    // goes out without waiting.
    if (write(releasePipe[1], "x", 1) != 1)
        std::abort();
}

bool ScriptedUpnpDevice::pause(std::chrono::milliseconds timeout, bool untilReleased)
{
    pollfd waits[] = {{stopPipe[0], POLLIN, 0}, {releasePipe[0], POLLIN, 0}};
    // The release pipe is polled only when asked for. Just the stop pipe decides the result: a
    // timeout and a release both give false, and the caller goes on sending.
    poll(waits, untilReleased ? 2 : 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    return waits[0].revents & POLLIN;
}

void ScriptedUpnpDevice::acceptConnections()
{
    for (;;) {
        pollfd waits[] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        // Waiting here rather than in accept lets the stop pipe end the wait when no client
        // connects.
        if (poll(waits, 2, -1) < 0 || (waits[1].revents & POLLIN))
            return;
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Counted before the request is read, so a connection that sends nothing counts too.
        ++accepted;
        // A client that never sends its request does not hold the device's end.
        const timeval readLimit = {10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
        std::lock_guard<std::mutex> hold(threadsLock);
        // A finished thread stays in the vector until the destructor joins it.
        threads.emplace_back(&ScriptedUpnpDevice::serve, this, connection);
    }
}

std::string ScriptedUpnpDevice::reply(const std::string &request, std::string *name) const
{
    if (descriptionEntry(request) >= 0) {
        *name = "description";
        // All entries get the same description; only the path differs.
        return http("200 OK", description(behaviour.gateway, behaviour.descriptionPadding));
    }
    const std::string soapAction = header(request, "SOAPAction");
    const size_t hash = soapAction.find('#');
    // A media server refuses control requests altogether. The name is then the request's first
    // line, so the log shows what was asked.
    if (!behaviour.gateway || request.rfind("POST /ctl/", 0) != 0 || hash == std::string::npos) {
        *name = request.substr(0, request.find("\r\n"));
        return http("404 Not Found", "");
    }
    // A SOAPAction ending in #AddPortMapping" gives AddPortMapping, the text between the hash and
    // the closing quote.
    const std::string action = soapAction.substr(hash + 1, soapAction.find('"', hash) - hash - 1);
    *name = action;
    if (action == "GetStatusInfo")
        return http("200 OK", actionAnswer(action, kIpConnection,
                                           "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                           "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                           "<NewUptime>100</NewUptime>"));
    if (action == "GetConnectionTypeInfo")
        return http("200 OK", actionAnswer(action, kIpConnection,
                                           "<NewConnectionType>IP_Routed</NewConnectionType>"
                                           "<NewPossibleConnectionTypes>IP_Routed</NewPossibleConnectionTypes>"));
    if (action == "GetExternalIPAddress")
        return http("200 OK", actionAnswer(action, kIpConnection,
                                           "<NewExternalIPAddress>" + behaviour.wanAddress
                                               + "</NewExternalIPAddress>"));
    // Only the number follows Behaviour; the error text is the same for each code.
    if (action == "AddPortMapping" && behaviour.addPortMappingError != 0)
        return http("500 Internal Server Error", fault(behaviour.addPortMappingError, "ConflictInMappingEntry"));
    if (action == "AddPortMapping" || action == "DeletePortMapping")
        return http("200 OK", actionAnswer(action, kIpConnection));
    return http("500 Internal Server Error", fault(401, "Invalid Action"));
}

size_t ScriptedUpnpDevice::sendEndless(int connection, bool trickled)
{
    const std::string head = endlessHead(behaviour.endlessForm);
    const std::string unit = endlessUnit(behaviour.endlessForm);
    size_t sent = 0;
    for (;;) {
        const std::string &text = sent < head.size() ? head : unit;
        // The total sent gives the position, so a partial send resumes where it stopped. With a
        // head of 17 bytes and a unit of 65536, a total of 65560 means byte 7 of the second unit.
        const size_t at = sent < head.size() ? sent : (sent - head.size()) % unit.size();
        const size_t length = trickled ? 1 : text.size() - at;
        // The first byte goes out at once, and each later one after an interval.
        if (trickled && sent > 0 && pause(behaviour.trickleInterval))
            return sent;
        // Watching the stop pipe as well keeps a client that has stopped reading from holding up
        // the destructor.
        pollfd waits[] = {{connection, POLLOUT, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 || (waits[1].revents & POLLIN))
            return sent;
        // The socket may have room for only part of the unit, so MSG_DONTWAIT keeps send from
        // blocking where the stop pipe is not watched. MSG_NOSIGNAL turns a closed connection into
        // an error instead of a SIGPIPE that would end the process.
        const ssize_t written = send(connection, text.data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno != EAGAIN)
            return sent;
        sent += written > 0 ? static_cast<size_t>(written) : 0;
    }
}

void ScriptedUpnpDevice::serve(int connection)
{
    const std::string request = readRequest(connection);
    std::string name;
    const std::string answer = reply(request, &name);
    const std::string port = element(request, "NewExternalPort");
    {
        // Logged before anything is sent, so a client that has its answer can rely on the request
        // being in the log. The lock keeps calls from several connections apart.
        std::lock_guard<std::mutex> hold(logLock);
        log(name == "description" ? "GET " + descriptionPath(static_cast<unsigned>(descriptionEntry(request)))
                                  : name + (port.empty() ? "" : " " + port));
    }
    // Checked first, so an answer that is both endless and withheld is not held back.
    if (name == behaviour.endless) {
        const size_t sent = sendEndless(connection, name == behaviour.trickled);
        close(connection);
        std::lock_guard<std::mutex> hold(logLock);
        log(name + " ended after " + std::to_string(sent) + " bytes");
        return;
    }
    bool stopped = false;
    // A stop during this wait leaves stopped true, and the connection is closed without an answer.
    if (name == behaviour.withheld)
        stopped = pause(std::chrono::milliseconds(-1), true);
    if (name == behaviour.trickled) {
        // A span of 6000 ms over an answer of 400 bytes, header included, gives 15 ms a byte. The
        // division yields whole milliseconds.
        const auto interval = behaviour.trickleSpan.count() > 0
                                  ? behaviour.trickleSpan / static_cast<long>(answer.size())
                                  : behaviour.trickleInterval;
        // Ends early when the client has gone or the device stops.
        for (size_t at = 0; !stopped && at < answer.size(); ++at)
            stopped = send(connection, answer.data() + at, 1, MSG_NOSIGNAL) != 1 || pause(interval);
    } else if (!stopped) {
        send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(connection);
}
