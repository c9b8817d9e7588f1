#pragma once

#include <cstdint>
#include <string>

// What SplitStunServerText made of a server text.
enum class StunServerTextResult
{
    Split,           // host and port are set
    NoHost,          // the text is empty
    EmptyHost,       // the text starts with a colon
    InvalidAddress,  // the host is digits and dots only, but no dotted IPv4 address
    InvalidPort,     // the port piece is not a decimal number from 1 to 65535
    Ipv6Address,     // the text is an IPv6 address, bare or in brackets
};

// Splits a STUN server text at its colons: the text before the first colon
// is the host, which must not be empty; of the pieces after it, empty ones
// skipped, the first is the port and further ones are ignored. A host of
// digits and dots only must be four decimal numbers from 0 to 255 without
// leading zeros (the resolver would read "3478", "10.1" or "010.0.0.1" as
// other addresses). The port piece must be decimal digits only, of a value
// from 1 to 65535; without a port piece the port is defaultPort. A text
// that is an IPv6 address ("2001:db8::1", "[::1]", "[::1]:3478") is not
// split. host receives the host (also when it is refused), portText the port
// piece (empty without one).
StunServerTextResult SplitStunServerText(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port,
                                         std::string* portText);
