/*
 * Builds, encodes and prints the attributes that carry an IPv4 address and port. Both constructors
 * fill the same three fields, one from caller values and one from a received TLV, and Encode
 * writes them back at the same offsets. The port is converted to host order on reading, while the
 * address stays in network order throughout.
 */
#include "StunAddressAttribute.h"

#include "StunBytes.h"
#include "StunLog.h"

#include <arpa/inet.h>

CStunAddressAttribute::CStunAddressAttribute(uint16_t type, uint8_t family, uint16_t port, const char* address)
    : CStunAttribute(type), family(family), port(port), address(inet_addr(address))
{
    // The base constructor leaves length at 0; without this, GetSize would be 4 and the writer
    // from EncodeHeader would drop every value field.
    length = kValueLength;
}

CStunAddressAttribute::CStunAddressAttribute(const CStunByteReader& tlv)
    : CStunAttribute(tlv),
      family(tlv.ReadU8(kStunAttributeHeaderSize + 1)),
      port(tlv.ReadU16(kStunAttributeHeaderSize + 2)),
      address(tlv.ReadNetworkU32(kStunAttributeHeaderSize + 4))
{
}

void CStunAddressAttribute::Encode(uint8_t* out) const
{
    CStunByteWriter writer = EncodeHeader(out);
    writer.WriteU8(kStunAttributeHeaderSize + 0, 0);
    writer.WriteU8(kStunAttributeHeaderSize + 1, family);
    writer.WriteU16(kStunAttributeHeaderSize + 2, port);
    writer.WriteNetworkU32(kStunAttributeHeaderSize + 4, address);
}

static const char* AddressLabel(uint16_t type)
{
    switch (type) {
    case StunAttributeMappedAddress:
        return "Mapped address attribute: ";
    case StunAttributeResponseAddress:
        return "Response address attribute: ";
    case StunAttributeSourceAddress:
        return "Source address attribute: ";
    case StunAttributeChangedAddress:
        return "Changed address attribute: ";
    case StunAttributeReflectedFrom:
        return "Reflected from address attribute: ";
    default:
        return "Unknown attribute: ";
    }
}

std::string CStunAddressAttribute::ToString() const
{
    in_addr inAddress{};
    inAddress.s_addr = address;
    // inet_ntoa takes network order, so address goes in unconverted; its static buffer is copied
    // into the string at once.
    return std::string(AddressLabel(type)) + StunHex(type) + ", Address Family: " + StunHex(family) +
           ", Port: " + std::to_string(port) + ", IP Address: " + inet_ntoa(inAddress);
}

bool CStunAddressAttribute::IsIPv4() const
{
    return family == kFamilyIPv4;
}

uint16_t CStunAddressAttribute::GetPort() const
{
    return port;
}

uint32_t CStunAddressAttribute::GetIPAddress() const
{
    return address;
}
