#pragma once

#include "StunAttribute.h"

// An attribute whose value is a text: its bytes, value length of them, no
// terminator on the wire. The text is held with a terminator.
class CStunTextAttribute : public CStunAttribute
{
public:
    ~CStunTextAttribute() override;

    void Encode(uint8_t* out) const override;

protected:
    // The value length is the text's length, cut to 16 bits.
    CStunTextAttribute(uint16_t type, const char* text);
    explicit CStunTextAttribute(const CStunByteReader& tlv);

    char* text;
};

// USERNAME.
class CStunUsernameAttribute : public CStunTextAttribute
{
public:
    explicit CStunUsernameAttribute(const char* text);
    explicit CStunUsernameAttribute(const CStunByteReader& tlv);

    std::string ToString() const override;
};

// PASSWORD; its text form never shows the password.
class CStunPasswordAttribute : public CStunTextAttribute
{
public:
    explicit CStunPasswordAttribute(const char* text);
    explicit CStunPasswordAttribute(const CStunByteReader& tlv);

    std::string ToString() const override;
};
