#include "StunNameLookup.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>

// The resolver's work space for one answer: doubled while it reports ERANGE,
// up to a size that holds any answer of a DNS message (at most 64 KiB) with
// room to spare.
static constexpr size_t kFirstBufferSize = 1024;
static constexpr size_t kLargestBufferSize = 1024 * 1024;

static std::optional<in_addr> FirstIpv4Address(const std::string& host)
{
    std::vector<char> buffer(kFirstBufferSize);
    hostent entry{};
    hostent* found = nullptr;
    int hostError = 0;
    while (gethostbyname_r(host.c_str(), &entry, buffer.data(), buffer.size(), &found, &hostError) == ERANGE &&
           buffer.size() < kLargestBufferSize)
        buffer.resize(buffer.size() * 2);
    if (!found || found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list[0])
        return std::nullopt;
    in_addr address{};
    std::memcpy(&address, found->h_addr_list[0], sizeof(address));
    return address;
}

StunNameLookupResult StunLookUpName(const std::string& host, std::chrono::milliseconds limit, in_addr* address)
{
    // The task, with its copy of the name, lives in the thread; the shared
    // state of the future outlives whichever of the two lets go last.
    std::packaged_task<std::optional<in_addr>()> task([host] { return FirstIpv4Address(host); });
    std::future<std::optional<in_addr>> answer = task.get_future();
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: no lookup either.
        return StunNameLookupResult::NotResolved;
    }
    if (answer.wait_for(limit) != std::future_status::ready)
        return StunNameLookupResult::GivenUp;
    const std::optional<in_addr> found = answer.get();
    if (!found)
        return StunNameLookupResult::NotResolved;
    *address = *found;
    return StunNameLookupResult::Resolved;
}
