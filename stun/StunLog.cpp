/*
 * Writes log entries to std::clog and formats the numbers and peer texts that go into them. Both
 * socket error forms share SocketErrorText and end in StunLogLine.
 */
#include "StunLog.h"

#include <cstdio>
#include <iostream>
#include <sstream>

void StunLogLine(const std::string& text)
{
    std::clog << std::endl << text << std::endl;
}

void StunLogDump(const std::string& label, const std::string& dump)
{
    std::clog << std::endl << label << std::endl << dump;
}

void StunLogReport(const std::string& text)
{
    std::clog << std::endl << text;
}

static std::string SocketErrorText(const char* operation)
{
    return std::string("An error occured in ") + operation + " operation: " + "WSAGetLastError () = " + "0";
}

void StunLogSocketError(const char* operation)
{
    StunLogLine(SocketErrorText(operation));
}

void StunLogSocketError(const char* operation, int lineNumber, const char* sourceFile)
{
    StunLogLine(SocketErrorText(operation) + ", line number = " + std::to_string(lineNumber) + ", in " + sourceFile);
}

std::string StunHexDigits(unsigned value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

std::string StunHex(unsigned value)
{
    return value == 0 ? "0" : "0x" + StunHexDigits(value);
}

std::string StunEscapeText(const char* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and fall under the
        // test for control bytes below; unsigned, it passes through.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two digits and the terminator: byte 0x1b becomes
            // \x1b.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}
