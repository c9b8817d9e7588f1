#pragma once

#include <pcp.h>

#include <QString>

class WorkerThreadController;

// A mapping granted through PCP or NAT-PMP that the verdict can test: the
// router's external address and the external port it granted. An empty
// address means that no gateway granted a usable mapping.
struct PcpGrant
{
    QString addressText;
    int externalPort = 0;
};

// Waits for the flows of the list (one per gateway, null included) for at
// most 2000 ms in all, until one is granted, every one has finished or the
// time is up, then reads their results. Every usable grant reports its
// status; a granted record without a usable address, port or lifetime is
// logged and passed over. With several usable grants the last one counts.
PcpGrant AwaitPcpGrant(WorkerThreadController &worker, pcp_flow *flows);
