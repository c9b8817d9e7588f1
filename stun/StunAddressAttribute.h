#pragma once

#include "StunAttribute.h"

// MAPPED-ADDRESS, RESPONSE-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS and
// REFLECTED-FROM. Value layout, 8 bytes:
//   0  1  zero when written, ignored when read
//   1  1  address family (1 for IPv4)
//   2  2  port
//   4  4  IPv4 address
class CStunAddressAttribute : public CStunAttribute
{
public:
    static constexpr uint16_t kValueLength = 8;
    static constexpr uint8_t kFamilyIPv4 = 1;

    // address is dotted-decimal text; text inet_addr cannot read gives
    // 255.255.255.255. port is in host byte order.
    CStunAddressAttribute(uint16_t type, uint8_t family, uint16_t port, const char* address);
    // The value must hold kValueLength bytes.
    explicit CStunAddressAttribute(const CStunByteReader& tlv);

    void Encode(uint8_t* out) const override;
    std::string ToString() const override;

    // Whether the value holds an IPv4 address (family 1). A value of any
    // other family is no address for the readers of the message; its text
    // form still shows the family as received.
    bool IsIPv4() const;
    // Host byte order.
    uint16_t GetPort() const;
    // Network byte order.
    uint32_t GetIPAddress() const;

private:
    uint8_t family;
    uint16_t port;
    uint32_t address;
};
