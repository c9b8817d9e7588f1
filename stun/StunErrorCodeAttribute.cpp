/*
 * Decodes the error code and reason phrase from a received TLV, and can write them back or print
 * them. The code is computed once, in the constructor. ReasonLength is the one measure of the
 * phrase for copying, encoding and printing.
 */
#include "StunErrorCodeAttribute.h"

#include "StunBytes.h"
#include "StunLog.h"

static constexpr unsigned kReasonOffset = kStunAttributeHeaderSize + 4;

// Class 4 and number 1 give 401. The field order in the class matters: errorCode is initialised
// from the two fields declared before it. Even bytes of 255 give 25755, which fits 16 bits.
CStunErrorCodeAttribute::CStunErrorCodeAttribute(const CStunByteReader& tlv)
    : CStunAttribute(tlv),
      errorClass(tlv.ReadU8(kStunAttributeHeaderSize + 2)),
      number(tlv.ReadU8(kStunAttributeHeaderSize + 3)),
      errorCode(static_cast<uint16_t>(errorClass * 100 + number)),
      reasonPhrase(nullptr)
{
    reasonPhrase = StunCopyText(tlv.Pointer(kReasonOffset, ReasonLength()), ReasonLength());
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
    writer.WriteBytes(kReasonOffset, reasonPhrase, ReasonLength());
}

// The phrase is the server's text: escaped, it cannot start a log line.
std::string CStunErrorCodeAttribute::ToString() const
{
    return "Error code attribute: Error Code = " + std::to_string(errorCode) +
           ", Reason Phrase = " + StunEscapeText(reasonPhrase, ReasonLength());
}

size_t CStunErrorCodeAttribute::ReasonLength() const
{
    // A shorter value gives 0 instead of wrapping round to a huge size.
    return length >= kMinValueLength ? length - kMinValueLength : 0;
}

uint16_t CStunErrorCodeAttribute::GetErrorCode() const
{
    return errorCode;
}
