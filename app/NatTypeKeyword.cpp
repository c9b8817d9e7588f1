/*
 * Turns a NAT classification code into its fixed keyword through a single switch, keeping no state
 * between calls.
 */
#include "NatTypeKeyword.h"

#include "StunClientHelper.h"

QString natTypeKeyword(int natTypeCode)
{
    switch (natTypeCode) {
    case NatType::ErrorDetectingNat: return QStringLiteral("ERROR_DETECTING_NAT");
    case NatType::OpenInternet: return QStringLiteral("OPEN_INTERNET");
    case NatType::FirewallBlocksUdp: return QStringLiteral("FIREWALL_BLOCKS_UDP");
    case NatType::SymmetricUdpFirewall: return QStringLiteral("SYMMETRIC_UDP_FIREWALL");
    case NatType::FullConeNat: return QStringLiteral("FULL_CONE_NAT");
    case NatType::SymmetricNat: return QStringLiteral("SYMMETRIC_NAT");
    case NatType::RestrictedConeNat: return QStringLiteral("RESTRICTED_CONE_NAT");
    case NatType::RestrictedPortConeNat: return QStringLiteral("RESTRICTED_PORT_CONE_NAT");
    // A code without a case gives a null QString, for which isEmpty() is true, so callers can test
    // for it.
    default: return QString();
    }
}
