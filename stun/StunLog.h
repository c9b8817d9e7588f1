#pragma once

#include <string>

// Log output of the STUN library. Every entry goes to std::clog as a line
// end, the text and a line end, each line end flushing the stream, so
// consecutive entries stand apart with an empty line between them.

void StunLogLine(const std::string& text);

// A label line followed directly by a message dump that ends the entry.
void StunLogDump(const std::string& label, const std::string& dump);

// A line end and the text, with nothing after it (a report whose text
// carries its own line ends).
void StunLogReport(const std::string& text);

// "An error occured in <operation> operation: WSAGetLastError () = 0"; the
// system's error code is not reported.
void StunLogSocketError(const char* operation);

// As above, followed by ", line number = <line>, in <sourceFile>".
void StunLogSocketError(const char* operation, int lineNumber, const char* sourceFile);

// A number as the log writes type codes and families: lower-case
// hexadecimal with the prefix 0x, no zero padding, and 0 written bare.
std::string StunHex(unsigned value);

// Lower-case hexadecimal digits without prefix or padding (0 gives "0").
std::string StunHexDigits(unsigned value);

// The count bytes as log text that stays on its line: control bytes (below
// 0x20, and 0x7f) escaped as \n, \r, \t or \x followed by two hexadecimal
// digits; every other byte, UTF-8 included, as it is. For texts a peer sent.
std::string StunEscapeText(const char* bytes, size_t count);
