/*
 * Forks a child that becomes stund and probes it over UDP until something answers. The pid from
 * the constructor is what the destructor signals and then reaps.
 */
#include "RealStunServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUILLMOOR_STUND
#define QUILLMOOR_STUND "/usr/sbin/stund"
#endif

// One Binding Request to 127.0.0.1:3478; true when anything answers in time.
static bool Probe()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(3478);
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x42};
    sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
    pollfd readable{fd, POLLIN, 0};
    const bool answered = poll(&readable, 1, 100) == 1;
    close(fd);
    return answered;
}

RealStunServer::RealStunServer() : pid(-1), answering(false)
{
    pid = fork();
    if (pid == 0) {
        // Ends the child even if the test process dies without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execl(QUILLMOOR_STUND, "stund", "-h", "127.0.0.1", "-a", "127.0.0.2", static_cast<char*>(nullptr));
        // Reached only if execl failed; _exit skips the exit handlers copied from the parent.
        _exit(127);
    }
    // Up to 50 probes of at most 100 ms bound the wait to about five seconds; a failed fork skips
    // them.
    for (int attempt = 0; pid > 0 && attempt < 50 && !answering; ++attempt)
        answering = Probe();
}

RealStunServer::~RealStunServer()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}
