#pragma once

#include "StunMessage.h"

#include <netinet/in.h>

// Base of the Binding Request and Binding Response.
class CStunBindingMessage : public CStunMessage
{
public:
    ~CStunBindingMessage() override = 0;

protected:
    explicit CStunBindingMessage(uint16_t messageType);
    explicit CStunBindingMessage(const CStunByteReader& datagram);
};

class CStunBindingRequestMessage : public CStunBindingMessage
{
public:
    // A new request: fresh transaction id, no attributes.
    CStunBindingRequestMessage();
    explicit CStunBindingRequestMessage(const CStunByteReader& datagram);

    // RESPONSE-ADDRESS with family 1; port in host byte order, address as
    // dotted-decimal text.
    void AddResponseAddress(uint16_t port, const char* address);
    // CHANGE-REQUEST with the given flags.
    void AddChangeRequest(uint32_t flags);
};

class CStunBindingResponseMessage : public CStunBindingMessage
{
public:
    explicit CStunBindingResponseMessage(const CStunByteReader& datagram);

    // Each sets family (AF_INET), port and address (network byte order) of
    // out from the attribute and returns true; without the attribute, or
    // when its family is not IPv4, it returns false and leaves out untouched.
    bool GetMappedAddress(sockaddr_in* out) const;
    bool GetSourceAddress(sockaddr_in* out) const;
    bool GetChangedAddress(sockaddr_in* out) const;

private:
    bool GetAddress(uint16_t type, sockaddr_in* out) const;
};
