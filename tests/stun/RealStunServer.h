#pragma once

#include <sys/types.h>

// Debian's stund serving on 127.0.0.1 and 127.0.0.2, ports 3478 and 3479,
// started by the constructor (which returns once it answers) and stopped by
// the destructor. For private network namespaces only.
class RealStunServer
{
public:
    RealStunServer();
    ~RealStunServer();

    RealStunServer(const RealStunServer&) = delete;
    RealStunServer& operator=(const RealStunServer&) = delete;

    bool IsAnswering() const { return answering; }

private:
    pid_t pid;
    bool answering;
};
