#pragma once

#include "StunMessage.h"

// Shared Secret Request and Response: recognised when received, never built.
class CStunSharedSecretRequestMessage : public CStunMessage
{
public:
    explicit CStunSharedSecretRequestMessage(const CStunByteReader& datagram);
};

class CStunSharedSecretResponseMessage : public CStunMessage
{
public:
    explicit CStunSharedSecretResponseMessage(const CStunByteReader& datagram);
};
