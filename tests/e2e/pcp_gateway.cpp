// A scripted PCP (version 2) or NAT-PMP gateway for the whole-network tests,
// for what miniupnpd will not do: grant mappings while reporting its own
// private WAN address, or an unusable one, grant another port or no lifetime,
// refuse, answer late. It answers ANNOUNCE and MAP (NAT-PMP: the
// external-address and mapping requests), installs every granted mapping as a
// real nftables DNAT rule (and, with --snat, a SNAT rule that makes the
// mapping's internal endpoint leave through the external port), and removes
// it, with the connections it let in, when a MAP with lifetime 0 comes.
//
// Usage: pcp_gateway LISTEN_ADDRESS WAN_IFNAME EXTERNAL_ADDRESS [OPTION...]
// EXTERNAL_ADDRESS is what it reports as the mappings' external address:
// IPv4, or IPv6 (then without --snat and --natpmp). Options:
//   --snat               see above
//   --natpmp             speak NAT-PMP only: PCP requests get NAT-PMP's
//                        unsupported-version answer
//   --address-result N   result code of its NAT-PMP external-address answers
//   --port N             grant external port N whatever is suggested
//   --lifetime N         grant at most N seconds (default 7200); 0 grants none
//   --refuse             answer every MAP with NOT_AUTHORIZED; no rules
//   --delay MS           send every answer MS milliseconds late
// Its rules live in the nftables table "ip quillmoor_gateway" (created at
// start, deleted at exit on SIGTERM/SIGINT; not with --refuse).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char **environ;

namespace {

constexpr uint16_t kPcpPort = 5351;
constexpr size_t kHeaderSize = 24;
constexpr size_t kMapPayloadSize = 36;
constexpr uint8_t kOpAnnounce = 0;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kResultSuccess = 0;
constexpr uint8_t kResultUnsuppVersion = 1;
constexpr uint8_t kResultNotAuthorized = 2;
constexpr uint8_t kResultMalformedRequest = 3;
constexpr uint8_t kResultUnsuppOpcode = 4;
constexpr uint8_t kResultNoResources = 8;
// NAT-PMP: answers are 128 + the request's opcode; result codes are 16 bits.
constexpr size_t kNatPmpAddressAnswerSize = 12;
constexpr size_t kNatPmpMappingRequestSize = 12;
constexpr size_t kNatPmpMappingAnswerSize = 16;
constexpr size_t kNatPmpShortAnswerSize = 8;
constexpr uint8_t kNatPmpResultUnsuppOpcode = 5;
static_assert(kHeaderSize + kMapPayloadSize >= kNatPmpMappingAnswerSize, "one reply buffer for both");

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
    bool natpmp = false;
    bool refuse = false;
    uint16_t addressResult = kResultSuccess;
    uint16_t grantedPort = 0; // 0: the suggested port, else the internal one
    uint32_t maxLifetime = 7200;
    int delayMs = 0;
};

// The IPv4 address of an IPv4-mapped address.
in_addr mappedIpv4(const in6_addr &address)
{
    in_addr ipv4;
    std::memcpy(&ipv4, address.s6_addr + 12, 4);
    return ipv4;
}

// Runs the command (found on PATH) and waits for it; true when it exits with 0.
bool runCommand(std::vector<std::string> arguments)
{
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid
           && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runNft(const std::string &script)
{
    char path[] = "/tmp/quillmoor-pcp-gateway.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    const bool ok = written && runCommand({"nft", "-f", path});
    unlink(path);
    return ok;
}

// Forgets the connections that came in through a removed mapping. The kernel
// would otherwise keep translating them to the old internal endpoint for as
// long as they stay tracked (30 s for unanswered UDP), whatever a later
// mapping of the same external port says. Finding none is no failure.
void forgetMappedConnections(uint8_t protocol, uint16_t externalPort)
{
    runCommand({"conntrack", "-D", "-p", std::to_string(protocol), "--orig-port-dst", std::to_string(externalPort)});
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

void put16(uint8_t *at, uint16_t value)
{
    value = htons(value);
    std::memcpy(at, &value, 2);
}

// Makes, renews or (granted lifetime 0) deletes the mapping of a request and
// installs the rules. The external port and lifetime granted go into
// externalPort and lifetime; false when the rules could not be installed.
bool grantMapping(uint8_t protocol, const sockaddr_in &client, uint16_t internalPort, uint32_t requestedLifetime,
                  const Options &options, Mappings &mappings, uint16_t &externalPort, uint32_t &lifetime)
{
    if (options.grantedPort != 0)
        externalPort = options.grantedPort;
    else if (externalPort == 0)
        externalPort = internalPort;
    lifetime = requestedLifetime < options.maxLifetime ? requestedLifetime : options.maxLifetime;
    const auto key = std::make_tuple(protocol, externalPort);
    if (lifetime == 0) {
        mappings.erase(key);
    } else {
        mappings[key] = Mapping{client.sin_addr, internalPort};
    }
    if (!installRules(options, mappings)) {
        std::fprintf(stderr, "pcp_gateway: nft failed\n");
        return false;
    }
    if (lifetime == 0)
        forgetMappedConnections(protocol, externalPort);
    std::fprintf(stderr, "pcp_gateway: MAP %s:%u -> %u lifetime %u\n", dotted(client.sin_addr).c_str(),
                 internalPort, externalPort, requestedLifetime);
    return true;
}

// Builds the NAT-PMP answer to one request into reply; gives its length.
size_t answerNatPmp(const uint8_t *request, size_t length, const sockaddr_in &client, const Options &options,
                    Mappings &mappings, uint32_t epoch, uint8_t *reply)
{
    const uint8_t opcode = request[1];
    std::memset(reply, 0, kNatPmpMappingAnswerSize);
    reply[1] = static_cast<uint8_t>(0x80 | opcode);
    put32(reply + 4, epoch);
    if (request[0] != 0) {
        put16(reply + 2, kResultUnsuppVersion);
        return kNatPmpShortAnswerSize;
    }
    if (opcode == kOpAnnounce) {
        put16(reply + 2, options.addressResult);
        std::memcpy(reply + 8, options.external.s6_addr + 12, 4);
        return kNatPmpAddressAnswerSize;
    }
    if ((opcode != 1 && opcode != 2) || length < kNatPmpMappingRequestSize) {
        put16(reply + 2, kNatPmpResultUnsuppOpcode);
        return kNatPmpShortAnswerSize;
    }
    const uint16_t internalPort = get16(request + 4);
    uint16_t externalPort = get16(request + 6);
    uint32_t lifetime = 0;
    if (!grantMapping(opcode == 1 ? IPPROTO_UDP : IPPROTO_TCP, client, internalPort, get32(request + 8), options,
                      mappings, externalPort, lifetime)) {
        put16(reply + 2, kResultNoResources);
        return kNatPmpShortAnswerSize;
    }
    std::memcpy(reply + 8, request + 4, 2);
    put16(reply + 10, externalPort);
    put32(reply + 12, lifetime);
    return kNatPmpMappingAnswerSize;
}

// Builds the PCP answer to one request into reply; gives its length.
size_t answerPcp(const uint8_t *request, size_t length, const sockaddr_in &client, const Options &options,
                 Mappings &mappings, uint32_t epoch, uint8_t *reply)
{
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
    const uint16_t internalPort = get16(map + 16);
    if (options.refuse) {
        reply[3] = kResultNotAuthorized;
        std::fprintf(stderr, "pcp_gateway: refused MAP %s:%u\n", dotted(client.sin_addr).c_str(), internalPort);
        return kHeaderSize + kMapPayloadSize;
    }
    uint16_t externalPort = get16(map + 18);
    uint32_t lifetime = 0;
    if (!grantMapping(map[12], client, internalPort, get32(request + 4), options, mappings, externalPort,
                      lifetime)) {
        reply[3] = kResultNoResources;
        return kHeaderSize + kMapPayloadSize;
    }
    put32(reply + 4, lifetime);
    put16(mapReply + 18, externalPort);
    std::memcpy(mapReply + 20, options.external.s6_addr, 16); // assigned external address
    return kHeaderSize + kMapPayloadSize;
}

// Builds the answer to one request into reply; gives its length (0: no answer).
size_t answer(const uint8_t *request, size_t length, const sockaddr_in &client, const Options &options,
              Mappings &mappings, uint32_t epoch, uint8_t *reply)
{
    if (length < 2)
        return 0;
    if (request[1] & 0x80) // a response: never answered
        return 0;
    return options.natpmp ? answerNatPmp(request, length, client, options, mappings, epoch, reply)
                          : answerPcp(request, length, client, options, mappings, epoch, reply);
}

// Reads the options after the three positional arguments; false on a bad one.
bool parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--snat") {
            options.snat = true;
        } else if (option == "--natpmp") {
            options.natpmp = true;
        } else if (option == "--refuse") {
            options.refuse = true;
        } else if (i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            if (option == "--address-result")
                options.addressResult = static_cast<uint16_t>(value);
            else if (option == "--port")
                options.grantedPort = static_cast<uint16_t>(value);
            else if (option == "--lifetime")
                options.maxLifetime = static_cast<uint32_t>(value);
            else if (option == "--delay")
                options.delayMs = static_cast<int>(value);
            else
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void onSignal(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (argc < 4 || !parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s LISTEN_ADDRESS WAN_IFNAME EXTERNAL_ADDRESS [OPTION...]\n", argv[0]);
        return 2;
    }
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
    if (inet_pton(AF_INET, argv[1], &listen.sin_addr) != 1
        || (!externalIsIpv4 && inet_pton(AF_INET6, argv[3], &options.external) != 1)
        || ((options.snat || options.natpmp) && !externalIsIpv4)) {
        std::fprintf(stderr, "pcp_gateway: bad address\n");
        return 2;
    }

    if (!options.refuse
        && !runNft("table ip quillmoor_gateway {\n"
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
        if (length > 0 && options.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
        if (length > 0)
            sendto(sock, reply, length, 0, reinterpret_cast<sockaddr *>(&client), clientLength);
    }
    close(sock);
    if (!options.refuse)
        runNft("delete table ip quillmoor_gateway\n");
    return 0;
}
