// Which router-reported address texts the forwarding verdict may use.
#include "RouterAddress.h"

#include <gtest/gtest.h>

namespace {

// Accepted rows must come back character for character, and refused ones as an empty string.
TEST(RouterAddressTest, OnlyADottedIpv4AddressOtherThanZeroCounts)
{
    // The refused rows include near misses: a space on either side, a part above 255, a
    // zero-padded part, an IPv4-mapped IPv6 form, a full-width digit, and a valid address followed
    // by a NUL, where a C string parser would stop and accept it.
    const struct
    {
        QString reported;
        bool usable;
    } cases[] = {
        {QStringLiteral("192.0.2.1"), true},
        {QStringLiteral("255.255.255.255"), true},
        {QStringLiteral("0.0.0.0"), false},
        {QString(), false},
        {QStringLiteral("hello"), false},
        {QStringLiteral("<html><body>192.0.2.1</body></html>"), false},
        {QStringLiteral("192.0.2.1 "), false},
        {QStringLiteral(" 192.0.2.1"), false},
        {QStringLiteral("192.0.2"), false},
        {QStringLiteral("192.0.2.256"), false},
        {QStringLiteral("192.000.2.1"), false},
        {QStringLiteral("::ffff:192.0.2.1"), false},
        {QStringLiteral("2001:db8::1"), false},
        {QStringLiteral("192.0.2.1") + QChar(0) + QStringLiteral("junk"), false},
        {QStringLiteral("１92.0.2.1"), false},
    };
    for (const auto &c : cases) {
        // QString's == holds null and empty equal, so either passes as a refusal.
        const QString expected = c.usable ? c.reported : QString();
        EXPECT_EQ(UsableRouterAddress(c.reported), expected) << c.reported.toStdString();
    }
}

} // namespace
