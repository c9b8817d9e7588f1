/*
 * Gives error responses their access to the error code; parsing and storage are left to the base
 * message.
 */
#include "StunErrorResponseMessage.h"

#include "StunErrorCodeAttribute.h"

CStunErrorResponseMessage::CStunErrorResponseMessage(const CStunByteReader& datagram) : CStunMessage(datagram)
{
}

bool CStunErrorResponseMessage::GetErrorCode(uint16_t* out) const
{
    // The cast relies on the slot for this type holding nothing but a CStunErrorCodeAttribute, as
    // ParseAttribute ensures for received messages.
    const auto* attribute = static_cast<const CStunErrorCodeAttribute*>(GetAttribute(StunAttributeErrorCode));
    if (!attribute)
        return false;
    *out = attribute->GetErrorCode();
    return true;
}

CStunBindingErrorResponseMessage::CStunBindingErrorResponseMessage(const CStunByteReader& datagram)
    : CStunErrorResponseMessage(datagram)
{
}

CStunSharedSecretErrorResponseMessage::CStunSharedSecretErrorResponseMessage(const CStunByteReader& datagram)
    : CStunErrorResponseMessage(datagram)
{
}
