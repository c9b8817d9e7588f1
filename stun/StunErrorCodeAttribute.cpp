#include "StunErrorCodeAttribute.h"

#include "StunBytes.h"

static constexpr unsigned kReasonOffset = kStunAttributeHeaderSize + 4;

CStunErrorCodeAttribute::CStunErrorCodeAttribute(const CStunByteReader& tlv)
    : CStunAttribute(tlv),
      errorClass(tlv.ReadU8(kStunAttributeHeaderSize + 2)),
      number(tlv.ReadU8(kStunAttributeHeaderSize + 3)),
      errorCode(static_cast<uint16_t>(errorClass * 100 + number)),
      reasonPhrase(nullptr)
{
    const size_t reasonLength = length >= kMinValueLength ? length - kMinValueLength : 0;
    reasonPhrase = StunCopyText(tlv.Pointer(kReasonOffset, reasonLength), reasonLength);
}

CStunErrorCodeAttribute::~CStunErrorCodeAttribute()
{
    delete[] reasonPhrase;
}

void CStunErrorCodeAttribute::Encode(uint8_t* out) const
{
    CStunByteWriter writer = EncodeHeader(out);
    writer.WriteU16(kStunAttributeHeaderSize, 0);
    writer.WriteU8(kStunAttributeHeaderSize + 2, errorClass);
    writer.WriteU8(kStunAttributeHeaderSize + 3, number);
    if (length >= kMinValueLength)
        writer.WriteBytes(kReasonOffset, reasonPhrase, length - kMinValueLength);
}

std::string CStunErrorCodeAttribute::ToString() const
{
    return "Error code attribute: Error Code = " + std::to_string(errorCode) + ", Reason Phrase = " + reasonPhrase;
}

uint16_t CStunErrorCodeAttribute::GetErrorCode() const
{
    return errorCode;
}
