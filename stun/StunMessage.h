#pragma once

#include "StunMessageHeader.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CStunAttribute;
class CStunByteReader;

// RFC 3489 message types.
enum StunMessageType : uint16_t
{
    StunBindingRequest = 0x0001,
    StunBindingResponse = 0x0101,
    StunBindingErrorResponse = 0x0111,
    StunSharedSecretRequest = 0x0002,
    StunSharedSecretResponse = 0x0102,
    StunSharedSecretErrorResponse = 0x0112,
};

// A classic STUN message: the header followed by attribute TLVs back to back.
// It holds at most one attribute of each type 1 to 11 and owns them.
class CStunMessage
{
public:
    // A message of the class matching the datagram's type, or null (after a
    // log line) for no datagram, one shorter than a header, or an unknown
    // type. Nothing beyond the size bytes is read.
    static CStunMessage* CreateMessage(const uint8_t* datagram, size_t size);

    virtual ~CStunMessage() = 0;

    CStunMessage(const CStunMessage&) = delete;
    CStunMessage& operator=(const CStunMessage&) = delete;

    // The whole message in wire form, GetTotalLength bytes in a new array
    // that the caller releases with delete[]. Sets the header's length.
    virtual uint8_t* Encode();

    uint16_t GetTotalLength() const;
    uint16_t GetMessageType() const;
    const CStunMessageHeader& GetHeader() const;
    // Takes ownership; replaces (and deletes) an attribute of the same type.
    void AddAttribute(CStunAttribute* attribute);
    CStunAttribute* GetAttribute(uint16_t type) const;
    bool HasAttribute(uint16_t type) const;
    // False once the parse met a mandatory attribute type it does not know.
    bool IsValid() const;
    std::string ToString() const;

protected:
    explicit CStunMessage(uint16_t messageType);
    // Runs the parse loop over the attributes; the datagram must hold a header.
    explicit CStunMessage(const CStunByteReader& datagram);

private:
    static constexpr int kSlotCount = 12;

    void ParseAttributes(const CStunByteReader& datagram);
    void ParseAttribute(const CStunByteReader& tlv);

    bool valid;
    CStunMessageHeader header;
    CStunAttribute* attributes[kSlotCount];
};
