#include "StunNameLookup.h"

#include <cstring>
#include <future>
#include <memory>
#include <netdb.h>
#include <new>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <thread>

// The resolver's work space for one answer, made large enough for any
// answer that a DNS message (at most 64 KiB) can carry: each call of the
// resolver repeats the whole exchange with the name servers, so a lookup
// has one call only, and an answer too large for it (ERANGE) counts as no
// address. glibc 2.36 keeps each CNAME alias of the answer (a name of at
// most 253 characters: 262 bytes with its end and its pointer) and each
// address (4 bytes and a pointer); a CNAME record takes at least 14 bytes of
// the message, so 64 KiB hold at most 4,681 aliases, 1.17 MiB. Measured:
// 4,660 aliases of 253 characters (a whole TCP answer) take 1,220,960 bytes,
// 4,094 addresses 49,152; an answer count beyond the records is refused
// whatever the size. The space is not zeroed: pages the resolver does not
// write to stay untouched and cost no memory.
static constexpr size_t kBufferSize = 1280 * 1024;

static std::optional<in_addr> FirstIpv4Address(const std::string& host)
{
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer)
        return std::nullopt;
    hostent entry{};
    hostent* found = nullptr;
    int hostError = 0;
    gethostbyname_r(host.c_str(), &entry, buffer.get(), kBufferSize, &found, &hostError);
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
