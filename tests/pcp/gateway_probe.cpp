// Asks the gateway of the host's routing table for a UDP mapping the way the
// analysis does (autodiscovery, MAP from 0.0.0.0:PORT, lifetime 300, one wait
// of 2000 ms), prints the outcome, and closes the mapping when told to. Given
// a gateway address after the port, it asks that gateway in NAT-PMP from the
// start instead of discovering it.
//
// stdout: "servers: N", "wait: STATE MS", one "result: STATE ADDRESS PORT
// SECONDS-LEFT" per flow, then, after a line on stdin, "closed"; after another
// line the client is destroyed. The library's log goes to stderr.
#include "pcp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/time.h>

namespace {

void log_to_stderr(int level, const char *text)
{
    std::fprintf(stderr, "[%d] %s\n", level, text);
}

long long now_ms()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint16_t port = argc > 1 ? (uint16_t)std::atoi(argv[1]) : 40123;
    pcp_set_log_sink(log_to_stderr);
    pcp_log_threshold = 5;
    const char *natpmp_gateway = argc > 2 ? argv[2] : nullptr;
    pcp_client *client = pcp_client_create(!natpmp_gateway, nullptr);
    if (!client)
        return 1;
    if (natpmp_gateway) {
        struct sockaddr_in gateway = {};
        gateway.sin_family = AF_INET;
        inet_pton(AF_INET, natpmp_gateway, &gateway.sin_addr);
        if (pcp_server_add(client, (struct sockaddr *)&gateway, 0) < 0)
            return 1;
    }

    struct sockaddr_in source = {};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    pcp_flow *list = pcp_flow_open(client, (struct sockaddr *)&source, nullptr, nullptr, 17, 300,
                                   nullptr);
    long long start = now_ms();
    pcp_result_state state = pcp_flow_wait(list, 2000, 0);
    std::cout << "wait: " << state << " " << now_ms() - start << std::endl;

    size_t count = 0;
    pcp_flow_result *results = pcp_flow_results(list, &count);
    for (size_t i = 0; i < count; ++i) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &results[i].external_address, text, sizeof text);
        std::cout << "result: " << results[i].result_state << " " << text << " "
                  << ntohs(results[i].external_port) << " "
                  << (long long)results[i].lifetime_end - now_ms() / 1000 << std::endl;
    }
    std::free(results);

    std::string line;
    std::getline(std::cin, line);
    pcp_flow_close(list);
    std::cout << "closed" << std::endl;
    std::getline(std::cin, line);
    pcp_flow_free(list);
    pcp_client_destroy(client, 0);
    return 0;
}
