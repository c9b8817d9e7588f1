#pragma once

#include "StunAttribute.h"

// UNKNOWN-ATTRIBUTES, only ever received. Value: a list of 16-bit attribute
// types; a list of odd count repeats its last type to fill four bytes. At
// most the first kMaxTypes types of a received list are held, and encoding
// writes the held types: the count is half the value length, so a value
// never leaves room for a repeated last type beyond them.
class CStunUnknownAttributes : public CStunAttribute
{
public:
    static constexpr int kMaxTypes = 16;

    explicit CStunUnknownAttributes(const CStunByteReader& tlv);

    void Encode(uint8_t* out) const override;
    std::string ToString() const override;

private:
    int count;
    uint16_t types[kMaxTypes];
};
