#pragma once

#include <cstdint>
#include <string>

// Splits a STUN server text at its colons, empty pieces skipped: the first
// piece is the host, the second the port, further pieces are ignored. The
// port is the decimal number at the start of its piece (leading blanks and
// a sign accepted, no digits give 0) modulo 65536; without a port piece it
// is defaultPort. False when the text holds no host piece.
bool SplitStunServerText(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port);
