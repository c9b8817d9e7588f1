// Byte tables written as hex text: "02 81 00 00 | 00 00 01 2c"; blanks and
// bars only separate.
#ifndef QUILLMOOR_TESTS_PCP_BYTES_H
#define QUILLMOOR_TESTS_PCP_BYTES_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

inline std::vector<uint8_t> bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex) {
        if (c == ' ' || c == '|' || c == '\n')
            continue;
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

// The 16-byte form of an address text; IPv4 text gives ::ffff:a.b.c.d.
inline struct in6_addr address(const char *text)
{
    struct in6_addr result = {};
    struct in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        result.s6_addr[10] = 0xFF;
        result.s6_addr[11] = 0xFF;
        std::memcpy(result.s6_addr + 12, &v4, 4);
    } else {
        inet_pton(AF_INET6, text, &result);
    }
    return result;
}

#endif
