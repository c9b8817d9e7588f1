// A scripted PCP/NAT-PMP server on a loopback address: a thread that answers
// every request it receives with what the test's script gives, and records
// the requests with their arrival times. For what a real server will not do:
// error codes, version refusals, silence, epoch jumps.
#ifndef QUILLMOOR_TESTS_PCP_RESPONDER_H
#define QUILLMOOR_TESTS_PCP_RESPONDER_H

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Request {
    Bytes bytes;
    struct sockaddr_in from;
    struct timeval at;

    uint8_t version() const { return bytes.empty() ? 0xFF : bytes[0]; }
    uint8_t opcode() const { return bytes.size() < 2 ? 0xFF : bytes[1]; }
    // Requested lifetime of a PCP request, or of a NAT-PMP mapping request.
    uint32_t lifetime() const
    {
        size_t at = version() == 0 ? 8 : 4;
        if (bytes.size() < at + 4)
            return 0xFFFFFFFF;
        uint32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        return ntohl(value);
    }
};

// The answers to one request; empty: silence.
using Script = std::function<std::vector<Bytes>(const Request &request, size_t index)>;

class Responder {
public:
    explicit Responder(const char *ip = "127.0.0.2", uint16_t port = 5351)
    {
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, ip, &local.sin_addr);
        bound_ = bind(socket_, (struct sockaddr *)&local, sizeof local) == 0;
        thread_ = std::thread([this] { run(); });
    }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }

    bool bound() const { return bound_; }

    void script(Script script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }

    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Waits until at least `count` requests arrived (and were answered).
    bool wait_for(size_t count, int timeout_ms = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return requests_.size() >= count; });
    }

    // Sends a datagram to the client that sent the last request.
    void send_unsolicited(const Bytes &datagram)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        send_locked(datagram, requests_.back().from);
    }

private:
    void send_locked(const Bytes &datagram, const struct sockaddr_in &to)
    {
        sendto(socket_, datagram.data(), datagram.size(), 0, (const struct sockaddr *)&to,
               sizeof to);
    }

    void run()
    {
        while (!stop_) {
            struct pollfd readable = {socket_, POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0)
                continue;
            Request request;
            request.bytes.resize(1100);
            socklen_t length = sizeof request.from;
            ssize_t received = recvfrom(socket_, request.bytes.data(), request.bytes.size(), 0,
                                        (struct sockaddr *)&request.from, &length);
            if (received < 0)
                continue;
            request.bytes.resize((size_t)received);
            gettimeofday(&request.at, nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            if (script_)
                for (const Bytes &answer : script_(request, requests_.size() - 1))
                    send_locked(answer, request.from);
            arrived_.notify_all();
        }
    }

    int socket_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    Script script_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Answers as servers write them.
namespace answer {

inline void put32(Bytes &datagram, size_t at, uint32_t value)
{
    value = htonl(value);
    std::memcpy(datagram.data() + at, &value, 4);
}

inline void put16(Bytes &datagram, size_t at, uint16_t value)
{
    value = htons(value);
    std::memcpy(datagram.data() + at, &value, 2);
}

// A PCP answer to the request (version 2 or 1; ANNOUNCE, MAP or PEER): the
// request's opcode-specific part with the assigned external address and port.
inline Bytes pcp(const Request &request, uint8_t result, uint32_t lifetime, uint32_t epoch,
                 const char *external_ipv4 = "198.51.100.7", uint16_t external_port = 40000)
{
    Bytes datagram = request.bytes;
    if (datagram.size() < 24)
        datagram.resize(24);
    datagram[1] |= 0x80;
    datagram[2] = 0;
    datagram[3] = result;
    put32(datagram, 4, lifetime);
    put32(datagram, 8, epoch);
    std::memset(datagram.data() + 12, 0, 12);
    size_t port_at = request.version() == 2 ? 42 : 30;
    if ((request.opcode() == 1 || request.opcode() == 2) && datagram.size() >= port_at + 18) {
        put16(datagram, port_at, external_port);
        uint8_t *address = datagram.data() + port_at + 2;
        std::memset(address, 0, 10);
        address[10] = address[11] = 0xFF;
        inet_pton(AF_INET, external_ipv4, address + 12);
    }
    return datagram;
}

// UNSUPP_VERSION naming the version the server offers, as long as the
// request (a shorter answer of MAP or PEER would not parse).
inline Bytes unsupported_version(const Request &request, uint8_t offered, uint32_t epoch = 0)
{
    Bytes datagram = pcp(request, 1, 0, epoch);
    datagram[0] = offered;
    return datagram;
}

// NAT-PMP answers: external address (12 bytes), mapping (16), short (8).
inline Bytes natpmp_external(uint16_t result, uint32_t epoch, const char *ipv4 = "198.51.100.7")
{
    Bytes datagram(12, 0);
    datagram[1] = 128;
    put16(datagram, 2, result);
    put32(datagram, 4, epoch);
    inet_pton(AF_INET, ipv4, datagram.data() + 8);
    return datagram;
}

inline Bytes natpmp_mapping(const Request &request, uint16_t result, uint32_t epoch,
                            uint32_t lifetime, uint16_t external_port = 40000)
{
    Bytes datagram(16, 0);
    datagram[1] = (uint8_t)(128 + request.opcode());
    put16(datagram, 2, result);
    put32(datagram, 4, epoch);
    std::memcpy(datagram.data() + 8, request.bytes.data() + 4, 2);  // internal port
    put16(datagram, 10, external_port);
    put32(datagram, 12, lifetime);
    return datagram;
}

inline Bytes natpmp_short(uint8_t opcode, uint16_t result, uint32_t epoch)
{
    Bytes datagram(8, 0);
    datagram[1] = (uint8_t)(128 + opcode);
    put16(datagram, 2, result);
    put32(datagram, 4, epoch);
    return datagram;
}

}  // namespace answer

#endif
