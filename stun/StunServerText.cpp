#include "StunServerText.h"

#include <cctype>
#include <vector>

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
        start = end + 1;
    }
    return pieces;
}

// The leading decimal number of the text, modulo 65536, whatever its length.
static uint16_t PortNumber(const std::string& text)
{
    std::string::size_type i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) % 65536;
    return static_cast<uint16_t>(negative ? (65536 - value) % 65536 : value);
}

bool SplitStunServerText(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port)
{
    const std::vector<std::string> pieces = SplitAtColons(text ? text : "");
    if (pieces.empty())
        return false;
    *host = pieces[0];
    *port = pieces.size() > 1 ? PortNumber(pieces[1]) : defaultPort;
    return true;
}
