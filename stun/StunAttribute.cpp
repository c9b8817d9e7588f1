/*
 * Keeps the type and value length common to the attributes and writes their header.
 */
#include "StunAttribute.h"

#include "StunBytes.h"

CStunAttribute::CStunAttribute(uint16_t type) : type(type), length(0)
{
}

CStunAttribute::CStunAttribute(const CStunByteReader& tlv) : type(tlv.ReadU16(0)), length(tlv.ReadU16(2))
{
}

CStunAttribute::~CStunAttribute() = default;

uint16_t CStunAttribute::GetLength() const
{
    return length;
}

uint16_t CStunAttribute::GetType() const
{
    return type;
}

unsigned CStunAttribute::GetSize() const
{
    return kStunAttributeHeaderSize + GetLength();
}

CStunByteWriter CStunAttribute::EncodeHeader(uint8_t* out) const
{
    // The writer's bound follows length: with length 8 it covers 12 bytes, and value fields past
    // that are dropped.
    CStunByteWriter writer(out, GetSize());
    writer.WriteU16(0, type);
    writer.WriteU16(2, GetLength());
    return writer;
}
