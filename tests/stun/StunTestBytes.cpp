/*
 * Builds STUN messages from the inside out: the attribute builders wrap their value with Tlv, and
 * Message joins the finished attributes behind a header. Numbers are written high byte first.
 */
#include "StunTestBytes.h"

#include <arpa/inet.h>

static void PutU16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

Bytes Tlv(uint16_t type, const Bytes& value)
{
    Bytes out;
    PutU16(out, type);
    PutU16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes AddressTlv(uint16_t type, const char* address, uint16_t port, uint8_t family)
{
    Bytes value{0, family};
    PutU16(value, port);
    // inet_addr returns the address in network order already, so its bytes are copied as they lie
    // in memory.
    const uint32_t ip = inet_addr(address);
    const auto* ipBytes = reinterpret_cast<const uint8_t*>(&ip);
    value.insert(value.end(), ipBytes, ipBytes + 4);
    return Tlv(type, value);
}

Bytes ErrorCodeTlv(int code, const std::string& reason)
{
    // The code is split into its hundreds and the rest: 420 is stored as 4 and 20.
    Bytes value{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    return Tlv(0x0009, value);
}

Bytes Message(uint16_t type, const uint8_t* transactionId, std::initializer_list<Bytes> attributes)
{
    Bytes body;
    for (const Bytes& attribute : attributes)
        body.insert(body.end(), attribute.begin(), attribute.end());
    Bytes out;
    PutU16(out, type);
    PutU16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), transactionId, transactionId + 16);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
