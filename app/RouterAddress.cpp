#include "RouterAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

QString UsableRouterAddress(const QString &text)
{
    // Only the canonical dotted form counts: the text must come back
    // unchanged from its own parse.
    in_addr address = {};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1 || address.s_addr == INADDR_ANY)
        return QString();
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    return text == QLatin1String(dotted) ? text : QString();
}
