// Discovers the UPnP gateway of the network it runs in, selects it and prints
// the selection with the router status report built from the selected
// gateway's URLs, whatever the selection result. With the argument
// "unreachable" the report's queries go to a port nobody listens on.
#include "UpnpGatewaySelection.h"
#include "UpnpRouterReport.h"

#include <miniupnpc/miniupnpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Replaces the port of an "http://host:port/path" URL (a fresh malloc'ed
// string, as FreeUPNPUrls frees it).
char *withPort(const char *url, const char *port)
{
    const char *host = std::strstr(url, "://");
    const char *colon = host ? std::strchr(host + 3, ':') : nullptr;
    const char *path = colon ? std::strchr(colon, '/') : nullptr;
    if (!path)
        return strdup(url);
    const size_t length = static_cast<size_t>(colon - url) + 1 + std::strlen(port) + std::strlen(path) + 1;
    char *result = static_cast<char *>(std::malloc(length));
    std::snprintf(result, length, "%.*s:%s%s", static_cast<int>(colon - url), url, port, path);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    const bool unreachable = argc > 1 && std::strcmp(argv[1], "unreachable") == 0;
    int error = 0;
    UPNPDev *devices = upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error);
    UPNPUrls urls;
    IGDdatas data;
    std::memset(&urls, 0, sizeof urls);
    std::memset(&data, 0, sizeof data);
    char lanAddress[64] = {};
    char wanAddress[64] = {};
    const int selection = SelectUpnpGateway(devices, &urls, &data, lanAddress, sizeof lanAddress, wanAddress,
                                            sizeof wanAddress);
    std::printf("selection: %d\nlan: %s\nwan: %s\n", selection, lanAddress, wanAddress);
    if (selection >= 1) {
        if (unreachable) {
            for (char **url : {&urls.controlURL, &urls.controlURL_CIF}) {
                char *moved = withPort(*url, "9");
                std::free(*url);
                *url = moved;
            }
        }
        std::printf("report:\n%s", FormatUpnpRouterReport(QueryUpnpRouter(urls, data)).toUtf8().constData());
    }
    FreeUPNPUrls(&urls);
    freeUPNPDevlist(devices);
    return selection >= 1 ? 0 : 1;
}
