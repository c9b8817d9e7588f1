#pragma once

#include <cstdint>
#include <string>

class CStunByteReader;
class CStunByteWriter;

// RFC 3489 attribute types.
enum StunAttributeType : uint16_t
{
    StunAttributeMappedAddress = 0x0001,
    StunAttributeResponseAddress = 0x0002,
    StunAttributeChangeRequest = 0x0003,
    StunAttributeSourceAddress = 0x0004,
    StunAttributeChangedAddress = 0x0005,
    StunAttributeUsername = 0x0006,
    StunAttributePassword = 0x0007,
    StunAttributeMessageIntegrity = 0x0008,
    StunAttributeErrorCode = 0x0009,
    StunAttributeUnknownAttributes = 0x000A,
    StunAttributeReflectedFrom = 0x000B,
};

// One attribute TLV: 16-bit type, 16-bit value length (the value alone), then
// the value; no padding follows the value. An attribute built from a
// received TLV is given a reader that covers exactly that TLV.
class CStunAttribute
{
public:
    explicit CStunAttribute(uint16_t type);
    explicit CStunAttribute(const CStunByteReader& tlv);
    virtual ~CStunAttribute();

    CStunAttribute(const CStunAttribute&) = delete;
    CStunAttribute& operator=(const CStunAttribute&) = delete;

    virtual uint16_t GetLength() const;
    // Writes the TLV at out, never more than GetSize bytes.
    virtual void Encode(uint8_t* out) const = 0;
    virtual std::string ToString() const = 0;

    uint16_t GetType() const;
    unsigned GetSize() const;

protected:
    // Writes type and length; returns the writer for the value's fields
    // (offsets in it count from the start of the TLV).
    CStunByteWriter EncodeHeader(uint8_t* out) const;

    uint16_t type;
    uint16_t length;
};

// Offset of the value within a TLV.
constexpr unsigned kStunAttributeHeaderSize = 4;
