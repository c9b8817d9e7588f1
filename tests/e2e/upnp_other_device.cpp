// A UPnP device that is no Internet gateway device (a media server), for the
// gateway selection's "other device" result: it answers SSDP searches on the
// LAN and serves its description over HTTP; every other request gets 404.
//
// Usage: upnp_other_device LAN_ADDRESS
// Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint16_t kSsdpPort = 1900;
constexpr uint16_t kHttpPort = 5001;
constexpr char kSsdpGroup[] = "239.255.255.250";

// The only document served. Its uuid is the same one answerSearch puts in the USN header, so
// change both together. The control, event and SCPD paths it names get a 404, because answerHttp
// knows only /rootDesc.xml.
constexpr char kDescription[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>Media server</friendlyName>"
    "<UDN>uuid:6c3f0a52-1d2e-4b7a-9c8d-2e4f6a8b0c1d</UDN>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
    "<controlURL>/ctl/ContentDir</controlURL><eventSubURL>/evt/ContentDir</eventSubURL>"
    "<SCPDURL>/ContentDir.xml</SCPDURL>"
    "</service></serviceList></device></root>\r\n";

// Written by the signal handler and read by the loop in main, hence the type that C++ lets a
// handler store to.
volatile std::sig_atomic_t stopping = 0;

void onSignal(int)
{
    stopping = 1;
}

// The value of an SSDP header (case-insensitive name) in a received request.
std::string header(const std::string &request, const char *name)
{
    // The leading line break ties the name to the start of a line: without it, a search for "ST:"
    // would also match the end of "HOST:".
    const std::string wanted = std::string("\r\n") + name + ":";
    for (size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos; at += 2) {
        if (strncasecmp(request.c_str() + at, wanted.c_str(), wanted.size()) != 0)
            continue;
        size_t start = at + wanted.size();
        while (start < request.size() && request[start] == ' ')
            ++start;
        // If no line break follows, find returns npos and substr cuts the oversized count down to
        // the rest of the request.
        return request.substr(start, request.find("\r\n", start) - start);
    }
    // A missing header and one with an empty value look the same to the caller.
    return std::string();
}

void answerSearch(int ssdp, const std::string &lanAddress)
{
    char buffer[1500];
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(ssdp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (received <= 0)
        return;
    const std::string request(buffer, static_cast<size_t>(received));
    // Searching backwards from position 0 tests the prefix only. Other traffic to the group, such
    // as NOTIFY announcements, is dropped here.
    if (request.rfind("M-SEARCH ", 0) != 0)
        return;
    const std::string st = header(request, "ST");
    // The requested search target is echoed whatever it is, so a search for a gateway gets an
    // answer too; only the description behind LOCATION shows the real device type.
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st
                              + "\r\nUSN: uuid:6c3f0a52-1d2e-4b7a-9c8d-2e4f6a8b0c1d::" + st
                              + "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 media/1\r\nLOCATION: http://" + lanAddress + ":"
                              + std::to_string(kHttpPort) + "/rootDesc.xml\r\n\r\n";
    sendto(ssdp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
    std::fprintf(stderr, "upnp_other_device: search for %s answered\n", st.c_str());
}

void answerHttp(int listener)
{
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0)
        return;
    char buffer[4096];
    std::string request;
    // TCP may deliver the header section in pieces, so they are joined until the blank line. The
    // size is checked before each read, so a request can grow past 4096: 4095 bytes held plus a
    // full read gives 8191.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < sizeof buffer) {
        const ssize_t received = recv(client, buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        request.append(buffer, static_cast<size_t>(received));
    }
    // The space after the path makes the match exact: "/rootDesc.xml2" gets a 404.
    const bool description = request.rfind("GET /rootDesc.xml ", 0) == 0;
    const std::string body = description ? kDescription : "";
    const std::string reply = std::string(description ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found")
                              + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size())
                              + "\r\nConnection: close\r\n\r\n" + body;
    // With MSG_NOSIGNAL, a client that has already hung up causes an error return instead of a
    // SIGPIPE that would end the process.
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
    std::fprintf(stderr, "upnp_other_device: %s\n", request.substr(0, request.find("\r\n")).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LAN_ADDRESS\n", argv[0]);
        return 2;
    }
    const std::string lanAddress = argv[1];
    ip_mreq membership = {};
    // inet_pton returns 1 only for a well-formed address, and 0 for malformed text. The interface
    // parsed here also becomes the HTTP bind address.
    if (inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr) != 1
        || inet_pton(AF_INET, argv[1], &membership.imr_interface) != 1) {
        std::fprintf(stderr, "upnp_other_device: bad address\n");
        return 2;
    }

    const int ssdp = socket(AF_INET, SOCK_DGRAM, 0);
    const int http = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ssdp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The address stays zero, which is INADDR_ANY: on Linux, a socket bound to the LAN address
    // would not receive datagrams sent to the multicast group.
    sockaddr_in ssdpAddress = {};
    ssdpAddress.sin_family = AF_INET;
    ssdpAddress.sin_port = htons(kSsdpPort);
    sockaddr_in httpAddress = {};
    httpAddress.sin_family = AF_INET;
    httpAddress.sin_port = htons(kHttpPort);
    httpAddress.sin_addr = membership.imr_interface;
    if (ssdp < 0 || http < 0 || bind(ssdp, reinterpret_cast<sockaddr *>(&ssdpAddress), sizeof ssdpAddress) != 0
        || setsockopt(ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0
        || bind(http, reinterpret_cast<sockaddr *>(&httpAddress), sizeof httpAddress) != 0 || listen(http, 8) != 0) {
        std::perror("upnp_other_device");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::fprintf(stderr, "upnp_other_device: listening on %s\n", argv[1]);

    while (!stopping) {
        pollfd sockets[] = {{ssdp, POLLIN, 0}, {http, POLLIN, 0}};
        if (poll(sockets, 2, -1) < 0) {
            // A signal interrupts poll, and going back to the loop condition lets the flag set by
            // onSignal end the loop.
            if (errno == EINTR)
                continue;
            break;
        }
        // The sockets are tested independently, so one wakeup can serve both a search and an HTTP
        // request.
        if (sockets[0].revents & POLLIN)
            answerSearch(ssdp, lanAddress);
        if (sockets[1].revents & POLLIN)
            answerHttp(http);
    }
    close(ssdp);
    close(http);
    return 0;
}
