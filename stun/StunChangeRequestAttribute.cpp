/*
 * Carries the flags word of a change request between host order in memory and big-endian on the
 * wire.
 */
#include "StunChangeRequestAttribute.h"

#include "StunBytes.h"

CStunChangeRequestAttribute::CStunChangeRequestAttribute(uint32_t flags)
    : CStunAttribute(StunAttributeChangeRequest), flags(flags)
{
    // Makes GetSize 8, so that Encode's writer has room for the flags.
    length = kValueLength;
}

CStunChangeRequestAttribute::CStunChangeRequestAttribute(const CStunByteReader& tlv)
    : CStunAttribute(tlv), flags(tlv.ReadU32(kStunAttributeHeaderSize))
{
}

void CStunChangeRequestAttribute::Encode(uint8_t* out) const
{
    EncodeHeader(out).WriteU32(kStunAttributeHeaderSize, flags);
}

std::string CStunChangeRequestAttribute::ToString() const
{
    return std::string("Change request attribute: ") + (flags == kChangeIp ? "Change IP" : "Change Port");
}
