// A scripted DNS name server (ScriptedDnsServer) on port 53 of one address,
// over UDP and TCP, that knows one name with one A record. Every query it
// receives is written to standard error as "dns_server: " + the query.
//
// Usage: dns_server ADDRESS NAME NAME_ADDRESS [WAY]
//   --delay MS    answer after MS milliseconds (default: at once)
//   --silent      never answer
//   --hold-tcp    answer truncated over UDP, accept the TCP retry, never answer it
//   --trickle-tcp answer truncated over UDP, send the TCP answer one byte a second
// Ends on SIGTERM or SIGINT.
#include "ScriptedDnsServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ParseWay(int argc, char** argv, ScriptedDnsServer::Name* name)
{
    if (argc == 4)
        return true;
    const std::string way = argv[4];
    if (way == "--delay" && argc == 6) {
        name->delay = std::chrono::milliseconds(std::atoi(argv[5]));
        return true;
    }
    if (argc != 5)
        return false;
    if (way == "--silent")
        name->way = ScriptedDnsServer::Way::Silent;
    else if (way == "--hold-tcp")
        name->way = ScriptedDnsServer::Way::HeldTcp;
    else if (way == "--trickle-tcp")
        name->way = ScriptedDnsServer::Way::TrickledTcp;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ScriptedDnsServer::Name name;
    if (argc < 4 || !ParseWay(argc, argv, &name)) {
        std::fprintf(stderr, "usage: %s ADDRESS NAME NAME_ADDRESS [--delay MS | --silent | --hold-tcp | --trickle-tcp]\n",
                     argv[0]);
        return 2;
    }
    name.addresses = {argv[3]};
    // Blocked before the server's threads start, so that they inherit the
    // mask and only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ScriptedDnsServer server(argv[1], {{argv[2], name}}, std::chrono::seconds(1),
                             [](const std::string& line) { std::fprintf(stderr, "dns_server: %s\n", line.c_str()); });
    if (!server.Listening()) {
        std::perror("dns_server");
        return 1;
    }
    std::fprintf(stderr, "dns_server: listening on %s\n", argv[1]);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
