#pragma once

#include <QString>

// The external address text a router reported for a mapping, when it is one
// the forwarding verdict can use: a dotted IPv4 address other than 0.0.0.0.
// Anything else (an IPv6 address, 0.0.0.0, an empty text, a device's
// "hello" or markup) gives the empty text, which means "no address".
QString UsableRouterAddress(const QString &text);
