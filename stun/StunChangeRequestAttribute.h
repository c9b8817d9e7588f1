#pragma once

#include "StunAttribute.h"

// CHANGE-REQUEST. Value layout, 4 bytes: one flags word; 0x04 asks for the
// answer from the server's other IP address, 0x02 from its other port.
class CStunChangeRequestAttribute : public CStunAttribute
{
public:
    static constexpr uint16_t kValueLength = 4;
    static constexpr uint32_t kChangeIp = 0x04;
    static constexpr uint32_t kChangePort = 0x02;

    explicit CStunChangeRequestAttribute(uint32_t flags);
    // The value must hold kValueLength bytes.
    explicit CStunChangeRequestAttribute(const CStunByteReader& tlv);

    void Encode(uint8_t* out) const override;
    std::string ToString() const override;

private:
    uint32_t flags;
};
