#include "StunSharedSecretMessage.h"

CStunSharedSecretRequestMessage::CStunSharedSecretRequestMessage(const CStunByteReader& datagram)
    : CStunMessage(datagram)
{
}

CStunSharedSecretResponseMessage::CStunSharedSecretResponseMessage(const CStunByteReader& datagram)
    : CStunMessage(datagram)
{
}
