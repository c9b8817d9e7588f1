/*
 * One thread runs a poll loop over a UDP socket, a TCP listener and its accepted connections. Both
 * transports turn a query into reply bytes through the same encoder; datagram replies then wait in
 * a queue with a due time, stream replies wait in their connection, and a sending pass at the
 * start of each round writes what is due. Queue and connections are locals of that thread, so
 * other threads reach it through two pipes alone: one ends the loop, the other frees the held
 * replies.
 */
#include "ScriptedDnsServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kLargestUdpAnswer = 512;
constexpr size_t kLargestMessage = 65535;  // over TCP, after its two bytes of length
constexpr size_t kRecordHeaderSize = 12;   // owner (a pointer), type, class, TTL, data length
constexpr uint16_t kPointer = 0xc000;
constexpr uint16_t kResponse = 0x8000;
constexpr uint16_t kTruncated = 0x0200;
constexpr uint16_t kRecursionDesired = 0x0100;
constexpr uint16_t kRecursionAvailable = 0x0080;
constexpr uint16_t kNameError = 3;

uint16_t Read16(const std::string& bytes, size_t at)
{
    // A plain char may be signed, and 0x01 0x80 would then read as 0xff80 instead of 0x0180. The
    // caller ensures that at + 1 lies inside the string.
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
}

void Append16(std::string* bytes, uint16_t value)
{
    bytes->push_back(static_cast<char>(value >> 8));
    bytes->push_back(static_cast<char>(value & 0xff));
}

// A resource record of class IN whose owner is a compression pointer.
void AppendRecord(std::string* records, uint16_t owner, uint16_t type, const std::string& data)
{
    Append16(records, owner);
    Append16(records, type);
    Append16(records, kClassIn);
    Append16(records, 0);
    Append16(records, 60);  // TTL
    Append16(records, static_cast<uint16_t>(data.size()));
    records->append(data);
}

// A name of the greatest length, 253 characters (255 bytes in a message).
std::string LongestName()
{
    // 250 letters and three dots make the 253 characters; 250 letters, four length bytes and the
    // closing zero make the 255 bytes.
    std::string name;
    for (const size_t length : {63, 63, 63, 61})
        name += static_cast<char>(length) + std::string(length, 'a');
    return name + '\0';
}

// The name of a query's single question and the offset after its type and
// class; false for anything else.
bool Question(const std::string& query, std::string* name, uint16_t* type, size_t* end)
{
    if (query.size() < kHeaderSize || (Read16(query, 2) & kResponse) || Read16(query, 4) != 1)
        return false;
    size_t at = kHeaderSize;
    name->clear();
    while (at < query.size() && query[at] != 0) {
        const size_t length = static_cast<unsigned char>(query[at]);
        // The limit of 63 also refuses compression pointers, whose first byte is at least 192. The
        // >= asks for one more byte after the label: the next length or the closing zero.
        if (length > 63 || at + 1 + length >= query.size())
            return false;
        if (!name->empty())
            name->push_back('.');
        name->append(query, at + 1, length);
        at += 1 + length;
    }
    if (at + 5 > query.size())
        return false;
    *type = Read16(query, at + 1);
    *end = at + 5;
    return true;
}

}  // namespace

ScriptedDnsServer::ScriptedDnsServer(const std::string& address, std::map<std::string, Name> names_,
                                     std::chrono::milliseconds trickleInterval_,
                                     std::function<void(const std::string&)> log_)
    : names(std::move(names_)), trickleInterval(trickleInterval_), log(std::move(log_))
{
    if (pipe(stopPipe) != 0 || pipe(releasePipe) != 0)
        return;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(kPort);
    const int on = 1;
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR has to be set before bind; it lets a new server take the port while connections
    // of an earlier one are in TIME_WAIT.
    if (udp < 0 || listener < 0 || inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(listener, 16) != 0) {
        for (int* fd : {&udp, &listener}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        return;
    }
    thread = std::thread(&ScriptedDnsServer::Run, this);
}

ScriptedDnsServer::~ScriptedDnsServer()
{
    // The byte wakes the poll in Run(). Joining comes before closing because the thread uses the
    // descriptors until it ends. It may call the log function until then too, so what that refers
    // to must still exist.
    if (stopPipe[1] >= 0 && write(stopPipe[1], "x", 1) != 1)
        std::abort();
    if (thread.joinable())
        thread.join();
    for (int fd : {udp, listener, stopPipe[0], stopPipe[1], releasePipe[0], releasePipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

bool ScriptedDnsServer::Listening() const
{
    return udp >= 0 && listener >= 0;
}

void ScriptedDnsServer::Release()
{
    if (write(releasePipe[1], "x", 1) != 1)
        std::abort();
}

bool ScriptedDnsServer::Answer(const std::string& query, bool overTcp, std::string* answer, const Name** name) const
{
    std::string asked;
    uint16_t type = 0;
    size_t questionEnd = 0;
    if (!Question(query, &asked, &type, &questionEnd))
        return false;
    log((overTcp ? "tcp " : "udp ") + asked + (type == kTypeA ? "" : " type " + std::to_string(type)));
    const auto known = names.find(asked);
    *name = known == names.end() ? nullptr : &known->second;

    // Encoded before the header, whose answer count and TC bit depend on the records.
    std::string records;
    uint16_t count = 0;
    if (*name && type == kTypeA) {
        uint16_t owner = static_cast<uint16_t>(kPointer | kHeaderSize);  // the question's name
        if ((*name)->filledWithAliases) {
            AppendRecord(&records, owner, kTypeCname, LongestName());
            ++count;
            // For the question "a.test" the question ends at 12 + 8 + 4 = 24, so the alias starts
            // at 36 and its pointer is 0xc024.
            owner = static_cast<uint16_t>(kPointer | (questionEnd + kRecordHeaderSize));  // that name
            std::string alias;
            Append16(&alias, owner);
            const size_t addressRecords = (*name)->addresses.size() * (kRecordHeaderSize + sizeof(in_addr));
            // Each further alias record takes 12 + 2 bytes, and room is kept for the A records.
            // With the question ending at 24 and one address, the first alias brings the size to
            // 291, 4659 more bring it to 65517, and the address ends the message at 65533.
            while (questionEnd + records.size() + kRecordHeaderSize + alias.size() + addressRecords <= kLargestMessage) {
                AppendRecord(&records, owner, kTypeCname, alias);
                ++count;
            }
        }
        for (const std::string& text : (*name)->addresses) {
            in_addr address{};
            inet_pton(AF_INET, text.c_str(), &address);
            AppendRecord(&records, owner, kTypeA, std::string(reinterpret_cast<const char*>(&address), sizeof address));
            ++count;
        }
    }
    // With the question ending at 24, 30 addresses of 16 bytes give 504 and fit, 31 give 520 and
    // are cut. An unknown name is never truncated.
    const bool truncated = !overTcp && *name &&
                           ((*name)->way != Way::Answer || questionEnd + records.size() > kLargestUdpAnswer);
    answer->clear();
    answer->append(query, 0, 2);
    Append16(answer, static_cast<uint16_t>(kResponse | (Read16(query, 2) & kRecursionDesired) | kRecursionAvailable |
                                           (truncated ? kTruncated : 0) | (*name ? 0 : kNameError)));
    Append16(answer, 1);
    Append16(answer, truncated ? 0 : count);
    Append16(answer, 0);
    Append16(answer, 0);
    // Stops after the question: an additional record in the query, such as that of EDNS, is not
    // copied, in line with the zero count above.
    answer->append(query, kHeaderSize, questionEnd - kHeaderSize);
    if (!truncated)
        answer->append(records);
    return true;
}

void ScriptedDnsServer::Run()
{
    std::vector<DelayedAnswer> delayed;
    std::vector<Connection> connections;
    bool released = false;
    for (;;) {
        SendDue(&delayed, &connections, released);
        // Until the next answer or trickled byte is due.
        const auto now = Clock::now();
        auto wake = Clock::time_point::max();
        for (const DelayedAnswer& waiting : delayed)
            wake = std::min(wake, waiting.due);
        for (const Connection& connection : connections) {
            if (connection.way == Way::TrickledTcp && connection.sent < connection.framed.size())
                wake = std::min(wake, connection.due);
        }
        // The cast rounds down, so 2.7 ms would become 2 and the loop would wake early with
        // nothing due; adding 1 gives 3. With nothing timed, -1 waits for a descriptor, which is
        // enough for held answers since Release() writes to a pipe.
        const int timeout = wake == Clock::time_point::max()
                                ? -1
                                : static_cast<int>(std::max<long long>(
                                      0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));
        std::vector<pollfd> waits = {{stopPipe[0], POLLIN, 0}, {releasePipe[0], POLLIN, 0}, {udp, POLLIN, 0},
                                     {listener, POLLIN, 0}};
        for (const Connection& connection : connections)
            waits.push_back({connection.socket, POLLIN, 0});
        if (poll(waits.data(), waits.size(), timeout) < 0 || (waits[0].revents & POLLIN))
            break;
        if (waits[1].revents & POLLIN) {
            char byte;
            // The byte is consumed so that the pipe stops waking the poll; the flag stays set for
            // queries still to come.
            released = read(releasePipe[0], &byte, 1) == 1 || released;
        }
        if (waits[2].revents & POLLIN)
            ReceiveDatagram(&delayed);
        // Connections accepted now are read in the next round.
        for (size_t i = connections.size(); i-- > 0;) {
            // Going backwards, an erase moves only entries already visited, so connection i still
            // matches waits[4 + i]. Accepting comes afterwards because a new connection has no
            // entry in waits.
            if ((waits[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) && !Receive(&connections[i])) {
                close(connections[i].socket);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (waits[3].revents & POLLIN) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0)
                connections.push_back({connection, "", "", 0, Way::Answer, now});
        }
    }
    for (const Connection& connection : connections)
        close(connection.socket);
}

void ScriptedDnsServer::ReceiveDatagram(std::vector<DelayedAnswer>* delayed)
{
    char buffer[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    std::string answer;
    const Name* name = nullptr;
    if (received <= 0 || !Answer(std::string(buffer, static_cast<size_t>(received)), false, &answer, &name) ||
        (name && name->way == Way::Silent))
        return;
    // The delay applies to Way::Answer alone, so the truncated replies of the two TCP ways and
    // NXDOMAIN are due at once.
    const auto delay = name && name->way == Way::Answer ? name->delay : std::chrono::milliseconds(0);
    delayed->push_back({Clock::now() + delay, answer, from});
}

bool ScriptedDnsServer::Receive(Connection* connection)
{
    char buffer[512];
    const ssize_t received = recv(connection->socket, buffer, sizeof buffer, 0);
    if (received <= 0) {
        log("tcp closed");
        return false;
    }
    connection->received.append(buffer, static_cast<size_t>(received));
    const std::string& in = connection->received;
    // TCP may deliver the query in pieces: with a length of 24, nothing happens until 26 bytes are
    // in. Once an answer is framed, further bytes are stored but not answered.
    if (!connection->framed.empty() || in.size() < 2 || in.size() < size_t{2} + Read16(in, 0))
        return true;
    std::string answer;
    const Name* name = nullptr;
    if (!Answer(in.substr(2, Read16(in, 0)), true, &answer, &name))
        return false;
    Append16(&connection->framed, static_cast<uint16_t>(answer.size()));
    connection->framed += answer;
    // Over TCP a Silent name is answered like an ordinary one, and the delay of a name is not
    // applied.
    connection->way = name ? name->way : Way::Answer;
    connection->due = Clock::now();
    return true;
}

void ScriptedDnsServer::SendDue(std::vector<DelayedAnswer>* delayed, std::vector<Connection>* connections,
                                bool released) const
{
    const auto now = Clock::now();
    for (auto waiting = delayed->begin(); waiting != delayed->end();) {
        if (waiting->due > now) {
            ++waiting;
            continue;
        }
        sendto(udp, waiting->answer.data(), waiting->answer.size(), 0, reinterpret_cast<const sockaddr*>(&waiting->to),
               sizeof waiting->to);
        waiting = delayed->erase(waiting);
    }
    for (Connection& connection : *connections) {
        const size_t left = connection.framed.size() - connection.sent;
        if (left == 0 || (connection.way == Way::HeldTcp && !released) || connection.due > now)
            continue;
        // A trickled answer of 100 bytes at 50 ms takes at least 99 * 50 = 4950 ms from first byte
        // to last.
        const size_t count = connection.way == Way::TrickledTcp ? 1 : left;
        // MSG_NOSIGNAL keeps a client that has gone from ending the process with SIGPIPE.
        const ssize_t sent = send(connection.socket, connection.framed.data() + connection.sent, count, MSG_NOSIGNAL);
        // A failed send counts the rest as sent; otherwise the connection would stay due and be
        // tried again and again.
        connection.sent += sent > 0 ? static_cast<size_t>(sent) : left;
        connection.due = now + trickleInterval;
    }
}
