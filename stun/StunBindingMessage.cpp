/*
 * Adds typed attributes to binding requests and reads addresses out of binding responses. The
 * three public getters differ only in the attribute type they pass to GetAddress, which finds the
 * attribute, checks its family and fills the socket address.
 */
#include "StunBindingMessage.h"

#include "StunAddressAttribute.h"
#include "StunChangeRequestAttribute.h"

CStunBindingMessage::CStunBindingMessage(uint16_t messageType) : CStunMessage(messageType)
{
}

CStunBindingMessage::CStunBindingMessage(const CStunByteReader& datagram) : CStunMessage(datagram)
{
}

// A pure virtual destructor still needs this body, because the derived destructors call it.
CStunBindingMessage::~CStunBindingMessage() = default;

CStunBindingRequestMessage::CStunBindingRequestMessage() : CStunBindingMessage(StunBindingRequest)
{
}

CStunBindingRequestMessage::CStunBindingRequestMessage(const CStunByteReader& datagram) : CStunBindingMessage(datagram)
{
}

void CStunBindingRequestMessage::AddResponseAddress(uint16_t port, const char* address)
{
    AddAttribute(new CStunAddressAttribute(StunAttributeResponseAddress, 1, port, address));
}

void CStunBindingRequestMessage::AddChangeRequest(uint32_t flags)
{
    AddAttribute(new CStunChangeRequestAttribute(flags));
}

CStunBindingResponseMessage::CStunBindingResponseMessage(const CStunByteReader& datagram) : CStunBindingMessage(datagram)
{
}

bool CStunBindingResponseMessage::GetMappedAddress(sockaddr_in* out) const
{
    return GetAddress(StunAttributeMappedAddress, out);
}

bool CStunBindingResponseMessage::GetSourceAddress(sockaddr_in* out) const
{
    return GetAddress(StunAttributeSourceAddress, out);
}

bool CStunBindingResponseMessage::GetChangedAddress(sockaddr_in* out) const
{
    return GetAddress(StunAttributeChangedAddress, out);
}

bool CStunBindingResponseMessage::GetAddress(uint16_t type, sockaddr_in* out) const
{
    // The cast is unchecked, so type must be one whose attribute object is a
    // CStunAddressAttribute.
    const auto* attribute = static_cast<const CStunAddressAttribute*>(GetAttribute(type));
    if (!attribute || !attribute->IsIPv4())
        return false;
    out->sin_family = AF_INET;
    // Only the port needs converting, since GetPort gives host order and GetIPAddress already
    // gives network order.
    out->sin_port = htons(attribute->GetPort());
    out->sin_addr.s_addr = attribute->GetIPAddress();
    return true;
}
