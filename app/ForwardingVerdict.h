#pragma once

#include <QString>

#include <netinet/in.h>

class CStunClientHelper;
class WorkerThreadController;

// Compares the external address the router reported for the mapping with the
// one the STUN server saw and, when they agree, checks with STUN tests from
// the mapping's internal side (source) whether traffic passes the mapping;
// when source cannot be bound or a request cannot be sent, the verdict is
// "FAILED" (a test that sent nothing from source says nothing about the
// mapping), and only a Binding Response from the server's other IP and port
// confirms it.
// Gives the port forward type keyword ("NONE", "FAILED", "DOUBLE_NAT",
// "BIDIRECTIONAL", "MONODIRECTIONAL", the last two possibly with
// "_UNCONFIRMED"); emits setRouterReportedExternalIP for a double NAT.
QString DecideForwardingVerdict(WorkerThreadController &worker, CStunClientHelper &stun,
                                const QString &stunAddressText, const QString &routerAddressText,
                                const sockaddr_in &source, int externalPort);
