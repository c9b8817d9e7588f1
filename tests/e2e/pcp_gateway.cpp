// A scripted PCP (version 2) gateway for the whole-network tests, for what
// miniupnpd will not do: grant mappings while reporting its own private WAN
// address. It answers ANNOUNCE and MAP, installs every granted mapping as a
// real nftables DNAT rule (and, with --snat, a SNAT rule that makes the
// mapping's internal endpoint leave through the external port), and removes
// it when a MAP with lifetime 0 comes.
//
// Usage: pcp_gateway LISTEN_ADDRESS WAN_IFNAME EXTERNAL_ADDRESS [--snat]
// EXTERNAL_ADDRESS is what it reports as the mappings' external address:
// IPv4, or IPv6 (then without --snat).
// Its rules live in the nftables table "ip quillmoor_gateway" (created at
// start, deleted at exit on SIGTERM/SIGINT).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <tuple>

extern char **environ;

namespace {

constexpr uint16_t kPcpPort = 5351;
constexpr size_t kHeaderSize = 24;
constexpr size_t kMapPayloadSize = 36;
constexpr uint8_t kOpAnnounce = 0;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kResultSuccess = 0;
constexpr uint8_t kResultUnsuppVersion = 1;
constexpr uint8_t kResultMalformedRequest = 3;
constexpr uint8_t kResultUnsuppOpcode = 4;
constexpr uint32_t kMaxLifetime = 7200;

volatile std::sig_atomic_t stopping = 0;

struct Mapping
{
    in_addr internalAddress;
    uint16_t internalPort; // host order
};

// (protocol, external port) -> internal endpoint
using Mappings = std::map<std::tuple<uint8_t, uint16_t>, Mapping>;

struct Options
{
    std::string wanIfname;
    in6_addr external = {}; // IPv6, an IPv4 address in the mapped form
    bool snat = false;
};

// The IPv4 address of an IPv4-mapped address.
in_addr mappedIpv4(const in6_addr &address)
{
    in_addr ipv4;
    std::memcpy(&ipv4, address.s6_addr + 12, 4);
    return ipv4;
}

bool runNft(const std::string &script)
{
    char path[] = "/tmp/quillmoor-pcp-gateway.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    bool ok = false;
    if (written) {
        char nft[] = "nft", dashF[] = "-f";
        char *argv[] = {nft, dashF, path, nullptr};
        pid_t pid = 0;
        int status = 0;
        ok = posix_spawnp(&pid, "nft", nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid
             && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    unlink(path);
    return ok;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Rewrites the rule chains from the mapping table.
bool installRules(const Options &options, const Mappings &mappings)
{
    std::string script = "flush chain ip quillmoor_gateway mappings\n"
                         "flush chain ip quillmoor_gateway outbound\n";
    for (const auto &[key, mapping] : mappings) {
        const auto [protocol, externalPort] = key;
        const std::string internal = dotted(mapping.internalAddress) + ":" + std::to_string(mapping.internalPort);
        script += "add rule ip quillmoor_gateway mappings iifname \"" + options.wanIfname + "\" meta l4proto "
                  + std::to_string(protocol) + " th dport " + std::to_string(externalPort) + " dnat to " + internal
                  + "\n";
        if (options.snat)
            script += "add rule ip quillmoor_gateway outbound oifname \"" + options.wanIfname + "\" ip saddr "
                      + dotted(mapping.internalAddress) + " meta l4proto " + std::to_string(protocol) + " th sport "
                      + std::to_string(mapping.internalPort) + " snat to " + dotted(mappedIpv4(options.external)) + ":"
                      + std::to_string(externalPort) + "\n";
    }
    return runNft(script);
}

void put32(uint8_t *at, uint32_t value)
{
    value = htonl(value);
    std::memcpy(at, &value, 4);
}

uint32_t get32(const uint8_t *at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return ntohl(value);
}

uint16_t get16(const uint8_t *at)
{
    uint16_t value = 0;
    std::memcpy(&value, at, 2);
    return ntohs(value);
}

// Builds the answer to one request into reply; gives its length (0: no answer).
size_t answer(const uint8_t *request, size_t length, const sockaddr_in &client, const Options &options,
              Mappings &mappings, uint32_t epoch, uint8_t *reply)
{
    if (length < 2)
        return 0;
    if (request[1] & 0x80) // a response: never answered
        return 0;
    const uint8_t opcode = request[1] & 0x7f;
    std::memset(reply, 0, kHeaderSize);
    reply[0] = 2;
    reply[1] = static_cast<uint8_t>(0x80 | opcode);
    put32(reply + 8, epoch);
    if (request[0] != 2) {
        reply[3] = kResultUnsuppVersion;
        return kHeaderSize;
    }
    if (length < kHeaderSize || length > 1100 || length % 4 != 0) {
        reply[3] = kResultMalformedRequest;
        return kHeaderSize;
    }
    const uint32_t lifetime = get32(request + 4);
    if (opcode == kOpAnnounce)
        return kHeaderSize;
    if (opcode != kOpMap) {
        reply[3] = kResultUnsuppOpcode;
        return kHeaderSize;
    }
    if (length < kHeaderSize + kMapPayloadSize) {
        reply[3] = kResultMalformedRequest;
        return kHeaderSize;
    }
    const uint8_t *map = request + kHeaderSize;
    uint8_t *mapReply = reply + kHeaderSize;
    std::memcpy(mapReply, map, kMapPayloadSize); // nonce, protocol, ports
    const uint8_t protocol = map[12];
    const uint16_t internalPort = get16(map + 16);
    uint16_t externalPort = get16(map + 18);
    if (externalPort == 0)
        externalPort = internalPort;
    const auto key = std::make_tuple(protocol, externalPort);
    if (lifetime == 0) {
        mappings.erase(key);
    } else {
        mappings[key] = Mapping{client.sin_addr, internalPort};
    }
    if (!installRules(options, mappings)) {
        std::fprintf(stderr, "pcp_gateway: nft failed\n");
        reply[3] = 8; // NO_RESOURCES
        return kHeaderSize + kMapPayloadSize;
    }
    put32(reply + 4, lifetime < kMaxLifetime ? lifetime : kMaxLifetime);
    mapReply[18] = static_cast<uint8_t>(externalPort >> 8);
    mapReply[19] = static_cast<uint8_t>(externalPort);
    std::memcpy(mapReply + 20, options.external.s6_addr, 16); // assigned external address
    std::fprintf(stderr, "pcp_gateway: MAP %s:%u -> %u lifetime %u\n", dotted(client.sin_addr).c_str(),
                 internalPort, externalPort, lifetime);
    return kHeaderSize + kMapPayloadSize;
}

void onSignal(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LISTEN_ADDRESS WAN_IFNAME EXTERNAL_ADDRESS [--snat]\n", argv[0]);
        return 2;
    }
    Options options;
    options.wanIfname = argv[2];
    sockaddr_in listen = {};
    listen.sin_family = AF_INET;
    listen.sin_port = htons(kPcpPort);
    in_addr externalIpv4;
    const bool externalIsIpv4 = inet_pton(AF_INET, argv[3], &externalIpv4) == 1;
    if (externalIsIpv4) {
        options.external.s6_addr[10] = options.external.s6_addr[11] = 0xff;
        std::memcpy(options.external.s6_addr + 12, &externalIpv4, 4);
    }
    options.snat = argc > 4 && std::strcmp(argv[4], "--snat") == 0;
    if (inet_pton(AF_INET, argv[1], &listen.sin_addr) != 1
        || (!externalIsIpv4 && inet_pton(AF_INET6, argv[3], &options.external) != 1)
        || (options.snat && !externalIsIpv4)) {
        std::fprintf(stderr, "pcp_gateway: bad address\n");
        return 2;
    }

    if (!runNft("table ip quillmoor_gateway {\n"
                "  chain mappings { type nat hook prerouting priority dstnat - 1; policy accept; }\n"
                "  chain outbound { type nat hook postrouting priority srcnat - 1; policy accept; }\n"
                "}\n")) {
        std::fprintf(stderr, "pcp_gateway: cannot create its nftables table\n");
        return 1;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&listen), sizeof listen) != 0) {
        std::perror("pcp_gateway: socket");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::fprintf(stderr, "pcp_gateway: listening on %s:%u\n", argv[1], kPcpPort);

    const std::time_t started = std::time(nullptr);
    Mappings mappings;
    while (!stopping) {
        uint8_t request[1100 + 4];
        uint8_t reply[kHeaderSize + kMapPayloadSize];
        sockaddr_in client = {};
        socklen_t clientLength = sizeof client;
        const ssize_t received = recvfrom(sock, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&client),
                                          &clientLength);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const size_t length = answer(request, static_cast<size_t>(received), client, options, mappings,
                                     static_cast<uint32_t>(std::time(nullptr) - started), reply);
        if (length > 0)
            sendto(sock, reply, length, 0, reinterpret_cast<sockaddr *>(&client), clientLength);
    }
    close(sock);
    runNft("delete table ip quillmoor_gateway\n");
    return 0;
}
