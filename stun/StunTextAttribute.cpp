#include "StunTextAttribute.h"

#include "StunBytes.h"
#include "StunLog.h"

#include <cstring>

CStunTextAttribute::CStunTextAttribute(uint16_t type, const char* text) : CStunAttribute(type), text(nullptr)
{
    length = static_cast<uint16_t>(std::strlen(text));
    this->text = StunCopyText(text, length);
}

CStunTextAttribute::CStunTextAttribute(const CStunByteReader& tlv)
    : CStunAttribute(tlv), text(StunCopyText(tlv.Pointer(kStunAttributeHeaderSize, length), length))
{
}

CStunTextAttribute::~CStunTextAttribute()
{
    delete[] text;
}

void CStunTextAttribute::Encode(uint8_t* out) const
{
    EncodeHeader(out).WriteBytes(kStunAttributeHeaderSize, text, length);
}

CStunUsernameAttribute::CStunUsernameAttribute(const char* text) : CStunTextAttribute(StunAttributeUsername, text)
{
}

CStunUsernameAttribute::CStunUsernameAttribute(const CStunByteReader& tlv) : CStunTextAttribute(tlv)
{
}

// The text may be the server's: escaped, it cannot start a log line.
std::string CStunUsernameAttribute::ToString() const
{
    return "Username attribute: Username = " + StunEscapeText(text, length);
}

CStunPasswordAttribute::CStunPasswordAttribute(const char* text) : CStunTextAttribute(StunAttributePassword, text)
{
}

CStunPasswordAttribute::CStunPasswordAttribute(const CStunByteReader& tlv) : CStunTextAttribute(tlv)
{
}

std::string CStunPasswordAttribute::ToString() const
{
    return "Password attribute: Password = ********";
}
