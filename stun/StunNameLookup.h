#pragma once

#include <chrono>
#include <netinet/in.h>
#include <string>

// What StunLookUpName made of a host name.
enum class StunNameLookupResult
{
    Resolved,     // address is set
    NotResolved,  // the resolver found no IPv4 address for the name
    GivenUp,      // the lookup did not end within the limit
};

// The first IPv4 address of host as the system's resolver gives it (a dotted
// IPv4 text is its own address), waiting for it at most limit. The resolver
// bounds each UDP try but not an exchange over TCP (after a truncated
// answer), nor the pace at which a name server sends, and its calls cannot
// be interrupted: the lookup runs on a thread of its own with a copy of the
// name. A lookup still running at the limit is given up: its thread is
// detached and ends on its own, whenever the name servers let it, and
// writes nothing, neither to the caller nor to the log. Given-up lookups may
// still run while new ones start; each uses the resolver's reentrant call.
StunNameLookupResult StunLookUpName(const std::string& host, std::chrono::milliseconds limit, in_addr* address);
