#include "StunUnknownAttributes.h"

#include "StunBytes.h"
#include "StunLog.h"

#include <algorithm>

CStunUnknownAttributes::CStunUnknownAttributes(const CStunByteReader& tlv)
    : CStunAttribute(tlv), count(std::min(length / 2, kMaxTypes)), types{}
{
    for (int i = 0; i < count; ++i)
        types[i] = tlv.ReadU16(kStunAttributeHeaderSize + 2 * i);
}

void CStunUnknownAttributes::Encode(uint8_t* out) const
{
    CStunByteWriter writer = EncodeHeader(out);
    for (int i = 0; i < count; ++i)
        writer.WriteU16(kStunAttributeHeaderSize + 2 * i, types[i]);
}

std::string CStunUnknownAttributes::ToString() const
{
    std::string text = "Unknown attributes: ";
    for (int i = 0; i < count; ++i)
        text += StunHex(types[i]) + ", ";
    text.erase(text.size() - 2);
    return text;
}
