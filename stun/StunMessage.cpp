/*
 * Turns datagrams into message objects and message objects into wire bytes. CreateMessage picks
 * the class by type, and its constructor runs ParseAttributes, which cuts out one TLV at a time
 * for ParseAttribute. The attributes live in an array indexed by their type, which parsing fills
 * and which Encode, GetTotalLength and ToString walk in ascending order of type.
 */
#include "StunMessage.h"

#include "StunAddressAttribute.h"
#include "StunBindingMessage.h"
#include "StunBytes.h"
#include "StunChangeRequestAttribute.h"
#include "StunErrorCodeAttribute.h"
#include "StunErrorResponseMessage.h"
#include "StunLog.h"
#include "StunSharedSecretMessage.h"
#include "StunTextAttribute.h"
#include "StunUnknownAttributes.h"

#include <iostream>

CStunMessage* CStunMessage::CreateMessage(const uint8_t* datagram, size_t size)
{
    const CStunByteReader bytes(datagram, size);
    if (bytes.Holds(0, CStunMessageHeader::kSize)) {
        // The type alone picks the class. A message comes back even if parsing marked it invalid,
        // so the caller has to ask IsValid.
        switch (bytes.ReadU16(0)) {
        case StunBindingRequest:
            return new CStunBindingRequestMessage(bytes);
        case StunBindingResponse:
            return new CStunBindingResponseMessage(bytes);
        case StunBindingErrorResponse:
            return new CStunBindingErrorResponseMessage(bytes);
        case StunSharedSecretRequest:
            return new CStunSharedSecretRequestMessage(bytes);
        case StunSharedSecretResponse:
            return new CStunSharedSecretResponseMessage(bytes);
        case StunSharedSecretErrorResponse:
            return new CStunSharedSecretErrorResponseMessage(bytes);
        default:
            break;
        }
    }
    StunLogLine("CStunMessage::CreateMessage (): Unknown message type.");
    return nullptr;
}

CStunMessage::CStunMessage(uint16_t messageType) : valid(true), header(messageType), attributes{}
{
}

// The slots must be null before parsing starts, because AddAttribute deletes whatever pointer a
// slot holds.
CStunMessage::CStunMessage(const CStunByteReader& datagram) : valid(true), header(datagram), attributes{}
{
    ParseAttributes(datagram);
}

CStunMessage::~CStunMessage()
{
    for (CStunAttribute* attribute : attributes)
        delete attribute;
}

// Walks the TLVs while the consumed count is below the header's length. A TLV
// that the received bytes do not hold in full ends the walk; the complete
// attributes before it are kept.
void CStunMessage::ParseAttributes(const CStunByteReader& datagram)
{
    size_t offset = CStunMessageHeader::kSize;
    size_t consumed = 0;
    while (consumed < header.GetMessageLength()) {
        // The value length excludes the TLV's own header, while the message length counts both. No
        // padding is skipped: with STUN's 4-byte attribute header, a 5-byte value puts the next
        // TLV 9 bytes on.
        const size_t tlvSize = kStunAttributeHeaderSize + datagram.ReadU16(offset + 2);
        if (!datagram.Holds(offset, tlvSize))
            return;
        // The slice lets attribute constructors count offsets from the start of their own TLV.
        ParseAttribute(datagram.Slice(offset, tlvSize));
        consumed += tlvSize;
        offset += tlvSize;
    }
}

// A value shorter than its type's layout yields no attribute.
void CStunMessage::ParseAttribute(const CStunByteReader& tlv)
{
    const uint16_t type = tlv.ReadU16(0);
    const uint16_t valueLength = tlv.ReadU16(2);
    switch (type) {
    case StunAttributeMappedAddress:
    case StunAttributeResponseAddress:
    case StunAttributeSourceAddress:
    case StunAttributeChangedAddress:
    case StunAttributeReflectedFrom:
        if (valueLength >= CStunAddressAttribute::kValueLength)
            AddAttribute(new CStunAddressAttribute(tlv));
        return;
    case StunAttributeChangeRequest:
        if (valueLength >= CStunChangeRequestAttribute::kValueLength)
            AddAttribute(new CStunChangeRequestAttribute(tlv));
        return;
    case StunAttributeUsername:
        AddAttribute(new CStunUsernameAttribute(tlv));
        return;
    case StunAttributePassword:
        AddAttribute(new CStunPasswordAttribute(tlv));
        return;
    // Recognised but not stored: the message stays valid, GetAttribute returns null for this type
    // and Encode does not write it back.
    case StunAttributeMessageIntegrity:
        return;
    case StunAttributeErrorCode:
        if (valueLength >= CStunErrorCodeAttribute::kMinValueLength)
            AddAttribute(new CStunErrorCodeAttribute(tlv));
        return;
    case StunAttributeUnknownAttributes:
        AddAttribute(new CStunUnknownAttributes(tlv));
        return;
    default:
        break;
    }
    // STUN lets a receiver ignore unknown types from 0x8000 up, so 0x8020 is only logged while
    // 0x0020 marks the message invalid. The walk goes on either way, and later attributes are
    // still stored.
    if (type >= 0x8000) {
        std::clog << "Unknown Attribute: " << StunHex(type) << std::endl;
    } else {
        std::clog << "Invalid Attribute: " << StunHex(type) << ", discarding the message." << std::endl;
        valid = false;
    }
}

uint8_t* CStunMessage::Encode()
{
    const uint16_t totalLength = GetTotalLength();
    // The parentheses zero the array, so bytes that nothing writes go out as 0.
    uint8_t* out = new uint8_t[totalLength]();
    // The length leaves out the header: a total of 28 gives 8. It must be set before the header is
    // encoded below.
    header.SetMessageLength(static_cast<uint16_t>(totalLength - CStunMessageHeader::kSize));
    // Attributes beyond what the 16-bit length can count wrap the total
    // below the header's size: the array then has no room for anything.
    if (totalLength < CStunMessageHeader::kSize)
        return out;
    header.Encode(out);
    unsigned offset = CStunMessageHeader::kSize;
    for (const CStunAttribute* attribute : attributes) {
        if (!attribute)
            continue;
        // Guards the array when the total has wrapped: attributes that bring the sum to 65566
        // leave an array of 30 bytes, and writing stops at the first attribute that does not fit.
        if (offset + attribute->GetSize() > totalLength)
            break;
        attribute->Encode(out + offset);
        offset += attribute->GetSize();
    }
    return out;
}

uint16_t CStunMessage::GetTotalLength() const
{
    unsigned total = CStunMessageHeader::kSize;
    for (const CStunAttribute* attribute : attributes)
        if (attribute)
            total += attribute->GetSize();
    return static_cast<uint16_t>(total);
}

uint16_t CStunMessage::GetMessageType() const
{
    return header.GetMessageType();
}

const CStunMessageHeader& CStunMessage::GetHeader() const
{
    return header;
}

// Ownership passes even when the type has no slot: the attribute is then deleted, so the caller
// must not use the pointer afterwards without knowing that its type is 1 to 11.
void CStunMessage::AddAttribute(CStunAttribute* attribute)
{
    const uint16_t type = attribute->GetType();
    if (type == 0 || type >= kSlotCount) {
        delete attribute;
        return;
    }
    // Of duplicates in a datagram the last one wins. Adding the pointer that the slot already
    // holds would delete it and leave it stored.
    delete attributes[type];
    attributes[type] = attribute;
}

// The message keeps ownership; the pointer holds until the attribute is replaced or the message
// destroyed.
CStunAttribute* CStunMessage::GetAttribute(uint16_t type) const
{
    return type < kSlotCount ? attributes[type] : nullptr;
}

bool CStunMessage::HasAttribute(uint16_t type) const
{
    return GetAttribute(type) != nullptr;
}

bool CStunMessage::IsValid() const
{
    return valid;
}

std::string CStunMessage::ToString() const
{
    std::string text = header.ToString() + "\n";
    for (const CStunAttribute* attribute : attributes)
        if (attribute)
            text += attribute->ToString() + "\n";
    return text;
}
