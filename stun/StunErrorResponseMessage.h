#pragma once

#include "StunMessage.h"

// Base of the two error responses.
class CStunErrorResponseMessage : public CStunMessage
{
public:
    explicit CStunErrorResponseMessage(const CStunByteReader& datagram);

    // True with the code of ERROR-CODE in out; false, out untouched, without it.
    bool GetErrorCode(uint16_t* out) const;
};

class CStunBindingErrorResponseMessage : public CStunErrorResponseMessage
{
public:
    explicit CStunBindingErrorResponseMessage(const CStunByteReader& datagram);
};

class CStunSharedSecretErrorResponseMessage : public CStunErrorResponseMessage
{
public:
    explicit CStunSharedSecretErrorResponseMessage(const CStunByteReader& datagram);
};
