// A scripted UPnP device on the LAN: it answers SSDP searches and serves its
// description and SOAP answers over HTTP (ScriptedUpnpDevice), by default as
// an Internet gateway device whose WAN address is 192.0.2.1. Every request
// it receives is written to standard error as "upnp_device: " + the request.
//
// Usage: upnp_device LAN_ADDRESS [OPTION...]
//   --media-server      a UPnP device that is no Internet gateway device
//   --wan TEXT          the text GetExternalIPAddress answers
//   --refuse-add CODE   refuse AddPortMapping with this UPnP error code
//   --withhold NAME     accept the request NAME ("description" or a SOAP
//                       action) and never answer it
//   --trickle NAME      answer NAME one byte a second
//   --endless NAME FORM answer NAME without end, as fast as the client reads
//                       (one byte a second with --trickle NAME): FORM is
//                       chunked (a chunked body), long (a body under a
//                       Content-Length of 2000000000) or header (a header
//                       section)
//   --trickle-for MS    spread the trickled answer over MS milliseconds
//                       instead
//   --entries N         answer each search with N entries, each with a
//                       description URL and USN of its own (default 1)
//   --padding BYTES     add BYTES of filler to the description
// Ends on SIGTERM or SIGINT.
#include "ScriptedUpnpDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint16_t kSsdpPort = 1900;
constexpr uint16_t kHttpPort = 5001;
constexpr char kSsdpGroup[] = "239.255.255.250";

volatile std::sig_atomic_t stopping = 0;

void onSignal(int)
{
    stopping = 1;
}

void answerSearch(int ssdp, const ScriptedUpnpDevice &device, unsigned entries)
{
    char buffer[1500];
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(ssdp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (received <= 0)
        return;
    const std::string request(buffer, static_cast<size_t>(received));
    if (request.rfind("M-SEARCH ", 0) != 0)
        return;
    const std::string st = ScriptedUpnpDevice::header(request, "ST");
    for (unsigned entry = 0; entry < entries; ++entry) {
        const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st
                                  + "\r\nUSN: uuid:6c3f0a52-1d2e-4b7a-9c8d-" + std::to_string(100000000000 + entry)
                                  + "::" + st + "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 scripted/1\r\nLOCATION: "
                                  + device.url(ScriptedUpnpDevice::descriptionPath(entry)) + "\r\n\r\n";
        sendto(ssdp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
    }
    std::fprintf(stderr, "upnp_device: search for %s answered with %u entries\n", st.c_str(), entries);
}

bool parseOptions(int argc, char **argv, ScriptedUpnpDevice::Behaviour *behaviour, unsigned *entries)
{
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--media-server") {
            behaviour->gateway = false;
            continue;
        }
        if (i + 1 == argc)
            return false;
        const char *value = argv[++i];
        if (option == "--wan")
            behaviour->wanAddress = value;
        else if (option == "--refuse-add")
            behaviour->addPortMappingError = std::atoi(value);
        else if (option == "--withhold")
            behaviour->withheld = value;
        else if (option == "--trickle")
            behaviour->trickled = value;
        else if (option == "--entries")
            *entries = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (option == "--padding")
            behaviour->descriptionPadding = std::strtoul(value, nullptr, 10);
        else if (option == "--trickle-for")
            behaviour->trickleSpan = std::chrono::milliseconds(std::strtoul(value, nullptr, 10));
        else if (option == "--endless" && i + 1 < argc)
            behaviour->endless = value;
        else
            return false;
        if (option != "--endless")
            continue;
        const std::string form = argv[++i];
        if (form == "chunked")
            behaviour->endlessForm = ScriptedUpnpDevice::Endless::ChunkedBody;
        else if (form == "long")
            behaviour->endlessForm = ScriptedUpnpDevice::Endless::LongBody;
        else if (form == "header")
            behaviour->endlessForm = ScriptedUpnpDevice::Endless::Header;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ScriptedUpnpDevice::Behaviour behaviour;
    unsigned entries = 1;
    ip_mreq membership = {};
    if (argc < 2 || !parseOptions(argc, argv, &behaviour, &entries)) {
        std::fprintf(stderr, "usage: %s LAN_ADDRESS [--media-server] [--wan TEXT] [--refuse-add CODE] "
                             "[--withhold NAME] [--trickle NAME] [--endless NAME chunked|long|header] "
                             "[--trickle-for MS] [--entries N] [--padding BYTES]\n", argv[0]);
        return 2;
    }
    if (inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr) != 1
        || inet_pton(AF_INET, argv[1], &membership.imr_interface) != 1) {
        std::fprintf(stderr, "upnp_device: bad address\n");
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    ScriptedUpnpDevice device(argv[1], kHttpPort, behaviour,
                              [](const std::string &request) { std::fprintf(stderr, "upnp_device: %s\n", request.c_str()); });
    const int ssdp = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(ssdp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in ssdpAddress = {};
    ssdpAddress.sin_family = AF_INET;
    ssdpAddress.sin_port = htons(kSsdpPort);
    if (!device.listening() || ssdp < 0
        || bind(ssdp, reinterpret_cast<sockaddr *>(&ssdpAddress), sizeof ssdpAddress) != 0
        || setsockopt(ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        std::perror("upnp_device");
        return 1;
    }
    std::fprintf(stderr, "upnp_device: listening on %s\n", argv[1]);

    while (!stopping) {
        pollfd sockets[] = {{ssdp, POLLIN, 0}};
        if (poll(sockets, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (sockets[0].revents & POLLIN)
            answerSearch(ssdp, device, entries);
    }
    close(ssdp);
    return 0;
}
