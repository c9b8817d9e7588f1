#pragma once

#include <QString>

class CStunClientHelper;
class WorkerThreadController;

// The port-mapping part of an analysis: asks the router for a UDP mapping
// from hostPort to externalPort (PCP/NAT-PMP first, then UPnP IGD), makes the
// UPnP router status report on the way, decides and emits the port forward
// type, and removes the mapping again. stunAddressText is the external
// address the STUN server saw (empty when unknown).
void RunPortMapping(WorkerThreadController &worker, CStunClientHelper &stun, const QString &stunAddressText,
                    int hostPort, int externalPort);
