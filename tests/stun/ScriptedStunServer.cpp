/*
 * Serves four loopback UDP sockets from one thread, which waits for datagrams, records each as a
 * request, runs the script on it and sends the replies the script returns. The endpoint number
 * indexes the address tables, the sockets and the poll set alike, so all of them must keep the
 * same order. The recorded requests are shared with the test's thread under the mutex. The script
 * runs on the server's thread with the mutex released, so it may itself call Requests().
 */
#include "ScriptedStunServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

static const char* const kEndpointAddresses[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"};
static const uint16_t kEndpointPorts[] = {3478, 3479, 3478, 3479};

sockaddr_in ScriptedStunServer::Address(int endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEndpointPorts[endpoint]);
    address.sin_addr.s_addr = inet_addr(kEndpointAddresses[endpoint]);
    return address;
}

static uint16_t U16(const Bytes& bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// The value of the first attribute of that type, or null.
static const uint8_t* FindValue(const Bytes& bytes, uint16_t type, uint16_t* length)
{
    // Attributes follow the 20-byte header, each with 4 bytes of type and length. The bounds
    // checks stop at a cut-off attribute, and the step adds no padding: a 5-byte value puts the
    // next attribute 9 bytes on.
    for (size_t offset = 20; offset + 4 <= bytes.size();) {
        const uint16_t valueLength = U16(bytes, offset + 2);
        if (offset + 4 + valueLength > bytes.size())
            break;
        if (U16(bytes, offset) == type) {
            *length = valueLength;
            return bytes.data() + offset + 4;
        }
        offset += 4 + valueLength;
    }
    return nullptr;
}

uint32_t ScriptedStunServer::Request::ChangeFlags() const
{
    uint16_t length = 0;
    const uint8_t* value = FindValue(bytes, 0x0003, &length);
    if (!value || length < 4)
        return 0;
    // Big-endian: the value 0, 0, 0, 6 gives 6.
    return static_cast<uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
}

bool ScriptedStunServer::Request::ResponseAddress(uint16_t* port, std::string* address) const
{
    uint16_t length = 0;
    const uint8_t* value = FindValue(bytes, 0x0002, &length);
    // The value is a zero byte, the family, two bytes of port and four of address. Both outputs
    // stay untouched on false.
    if (!value || length < 8)
        return false;
    *port = static_cast<uint16_t>(value[2] << 8 | value[3]);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, value + 4, text, sizeof(text));
    *address = text;
    return true;
}

ScriptedStunServer::ScriptedStunServer(Script script) : script(std::move(script)), sockets{-1, -1, -1, -1}
{
    for (int i = 0; i < EndpointCount; ++i) {
        sockets[i] = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        const sockaddr_in address = Address(i);
        if (sockets[i] < 0 || bind(sockets[i], reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // The destructor does not run when a constructor throws, so the sockets opened so far,
            // this one included, are closed here.
            for (int j = 0; j <= i; ++j)
                if (sockets[j] >= 0)
                    close(sockets[j]);
            throw std::runtime_error("scripted STUN server cannot bind its endpoints (private namespace?)");
        }
    }
    // Started last, because Run() reads the sockets at once.
    thread = std::thread([this] { Run(); });
}

ScriptedStunServer::~ScriptedStunServer()
{
    // The thread uses the sockets until it has ended, so they are closed only after the join.
    stopping = true;
    thread.join();
    for (int fd : sockets)
        close(fd);
}

std::vector<ScriptedStunServer::Request> ScriptedStunServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

void ScriptedStunServer::Run()
{
    pollfd fds[EndpointCount];
    for (int i = 0; i < EndpointCount; ++i)
        fds[i] = {sockets[i], POLLIN, 0};
    while (!stopping) {
        // The 20 ms timeout lets the loop notice stopping while no datagram arrives.
        if (poll(fds, EndpointCount, 20) <= 0)
            continue;
        for (int i = 0; i < EndpointCount; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            Request request{i, {}, Bytes(4096), 0};
            socklen_t fromLength = sizeof(request.from);
            const ssize_t received = recvfrom(sockets[i], request.bytes.data(), request.bytes.size(), 0,
                                              reinterpret_cast<sockaddr*>(&request.from), &fromLength);
            // Drops failed receives (-1) and anything shorter than a header, so TransactionId()
            // stays within the bytes of a recorded request.
            if (received < 20)
                continue;
            request.bytes.resize(static_cast<size_t>(received));
            {
                std::lock_guard<std::mutex> lock(mutex);
                request.number = static_cast<int>(requests.size());
                // Recorded before the script replies, so a client that has its answer finds its
                // request in Requests().
                requests.push_back(request);
            }
            for (const Reply& reply : script(request)) {
                const sockaddr_in to = reply.to.sin_port ? reply.to : request.from;
                sendto(sockets[reply.fromEndpoint], reply.bytes.data(), reply.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
        }
    }
}
