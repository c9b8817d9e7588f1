#pragma once

#include <cstdint>
#include <string>

// What SplitStunServerText made of a server text.
enum class StunServerTextResult
{
    Split,        // host and port are set
    NoHost,       // the text holds no host piece
    InvalidPort,  // the port piece is not a decimal number from 1 to 65535
    Ipv6Address,  // the text is an IPv6 address, bare or in brackets
};

// Splits a STUN server text at its colons, empty pieces skipped: the first
// piece is the host, the second the port, further pieces are ignored. The
// port piece must be decimal digits only, of a value from 1 to 65535;
// without a port piece the port is defaultPort. A text that is an IPv6
// address ("2001:db8::1", "[::1]", "[::1]:3478") is not split. portText
// receives the port piece (empty without one).
StunServerTextResult SplitStunServerText(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port,
                                         std::string* portText);
