#pragma once

#include "StunAttribute.h"

// ERROR-CODE, only ever received. Value layout:
//   0  2               zero when written, ignored when read
//   2  1               class: the hundreds digit of the code
//   3  1               number: the code modulo 100
//   4  length minus 4  reason phrase, no terminator
class CStunErrorCodeAttribute : public CStunAttribute
{
public:
    static constexpr uint16_t kMinValueLength = 4;

    // The value must hold at least kMinValueLength bytes.
    explicit CStunErrorCodeAttribute(const CStunByteReader& tlv);
    ~CStunErrorCodeAttribute() override;

    void Encode(uint8_t* out) const override;
    std::string ToString() const override;

    uint16_t GetErrorCode() const;

private:
    // Bytes of the reason phrase: the value after its first four.
    size_t ReasonLength() const;

    uint8_t errorClass;
    uint8_t number;
    uint16_t errorCode;
    char* reasonPhrase;
};
