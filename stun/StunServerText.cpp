#include "StunServerText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

// Empty pieces are dropped: "host::3478" gives "host" and "3478", and a text of colons alone gives
// none.
static std::vector<std::string> SplitAtColons(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        // When no colon is left, end is the text's size, so start passes it and the loop ends.
        start = end + 1;
    }
    return pieces;
}

// An IPv6 address text, a zone ("%eth0") allowed.
static bool IsIpv6Address(const std::string& text)
{
    in6_addr address{};
    // The zone is cut off before the test, so "fe80::1%eth0" is tested as "fe80::1".
    return inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &address) == 1;
}

// A bare IPv6 address, or one in brackets followed by nothing or a colon and
// whatever port text.
static bool IsIpv6Text(const std::string& text)
{
    if (text.empty() || text[0] != '[')
        return IsIpv6Address(text);
    const std::string::size_type close = text.find(']');
    if (close == std::string::npos)
        return false;
    const std::string::size_type after = close + 1;
    return (after == text.size() || text[after] == ':') && IsIpv6Address(text.substr(1, close - 1));
}

// A host of digits and dots only that is no dotted IPv4 address: the
// resolver would read it as a number form ("1", "10.1", octal "010.0.0.1").
static bool IsInvalidAddress(const std::string& host)
{
    in_addr address{};
    return host.find_first_not_of("0123456789.") == std::string::npos &&
           inet_pton(AF_INET, host.c_str(), &address) != 1;
}

// The port of a text of decimal digits only, from 1 to 65535; false for
// anything else.
static bool PortNumber(const std::string& text, uint16_t* port)
{
    uint32_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(digit - '0');
        // Checking after each digit keeps value at 655359 or less, so a long row of digits cannot
        // overflow it. Leading zeros are accepted.
        if (value > 65535)
            return false;
    }
    if (text.empty() || value == 0)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

StunServerTextResult SplitStunServerText(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port,
                                         std::string* portText)
{
    const std::string whole = text ? text : "";
    if (IsIpv6Text(whole))
        return StunServerTextResult::Ipv6Address;
    if (whole.empty())
        return StunServerTextResult::NoHost;
    if (whole[0] == ':')
        return StunServerTextResult::EmptyHost;
    const std::vector<std::string> pieces = SplitAtColons(whole);
    *host = pieces[0];
    *portText = pieces.size() > 1 ? pieces[1] : "";
    if (IsInvalidAddress(*host))
        return StunServerTextResult::InvalidAddress;
    if (pieces.size() == 1) {
        *port = defaultPort;
        return StunServerTextResult::Split;
    }
    return PortNumber(pieces[1], port) ? StunServerTextResult::Split : StunServerTextResult::InvalidPort;
}
