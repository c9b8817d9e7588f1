#!/usr/bin/env bash
# The router status report against the real miniupnpd, built from the
# gateway's URLs as the selection gives them. With documentation-range
# addresses the selection result is 2 (connected, reserved WAN address), for
# which the analysis itself makes no report; the probe makes it all the same.
# Usage: upnp-report.sh PROBE UPNP_DEVICE
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/topology.sh"
source "$here/lib/check.sh"
probe=$1 upnp_device=$2

topo_up port-restricted

out=$(topo_lan "$probe" 2>/dev/null)
check_eq "selection, connected gateway with a reserved address" "selection: 2" "$(sed -n 1p <<<"$out")"
check_eq "LAN address" "lan: $TOPO_LAN_IP" "$(sed -n 2p <<<"$out")"
check_eq "WAN address" "wan: $TOPO_WAN_IP" "$(sed -n 3p <<<"$out")"
report=$(sed -n '/^report:$/,$p' <<<"$out" | tail -n +2)
check_eq "report lines" 7 "$(wc -l <<<"$report")"
check_eq "line 1" "Connection Type : IP_Routed" "$(sed -n 1p <<<"$report")"
check_matches "line 2" "$(sed -n 2p <<<"$report")" '^Status : Connected, uptime=[1-9][0-9]*s, LastConnectionError : ERROR_NONE$'
check_matches "line 3" "$(sed -n 3p <<<"$report")" '^  Time started : [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$'
# The router announces 1590000 and 999999 bits per second (lib/topology.sh).
check_eq "line 4" "MaxBitRateDown : 1590000 bps (1.5 Mbps)   MaxBitRateUp 999999 bps (999 Kbps)" "$(sed -n 4p <<<"$report")"
check_eq "line 5" "ExternalIPAddress = $TOPO_WAN_IP" "$(sed -n 5p <<<"$report")"
check_matches "line 6" "$(sed -n 6p <<<"$report")" $'^Bytes:   Sent: [ 0-9]{8}\tRecv: [ 0-9]{8}$'
check_matches "line 7" "$(sed -n 7p <<<"$report")" $'^Packets: Sent: [ 0-9]{8}\tRecv: [ 0-9]{8}$'

# The same gateway, its control URLs moved to a port nobody listens on:
# every query fails, the counters show the error code -3 taken unsigned.
out=$(topo_lan "$probe" unreachable 2>/dev/null)
check_eq "report of an unreachable gateway" "GetConnectionTypeInfo failed.
GetStatusInfo failed.
GetLinkLayerMaxBitRates failed.
GetExternalIPAddress failed. (errorcode=-3)
Bytes:   Sent: 4294967293	Recv: 4294967293
Packets: Sent: 4294967293	Recv: 4294967293" "$(sed -n '/^report:$/,$p' <<<"$out" | tail -n +2)"

# WAN link down: miniupnpd reports "Disconnected", a gateway that is not connected.
topo_router ip link set wan0 down
out=$(topo_lan "$probe" 2>/dev/null)
check_eq "selection, disconnected gateway" "selection: 3" "$(sed -n 1p <<<"$out")"
check_eq "no WAN address for a disconnected gateway" "wan: " "$(sed -n 3p <<<"$out")"
check_contains "status of a disconnected gateway" "$out" "Status : Disconnected, uptime="

# A UPnP device that is no Internet gateway device, alone on the LAN.
topo_down
TOPO_MAPPER=none topo_up port-restricted
topo_spawn router upnp_device "$upnp_device" "$TOPO_GW_IP" --media-server
for _ in $(seq 1 50); do
  grep -q listening "$TOPO_DIR/upnp_device.log" && break
  sleep 0.1
done
out=$(topo_lan "$probe" 2>/dev/null)
check_eq "selection, a device that is no gateway" "selection: 4" "$(sed -n 1p <<<"$out")"
check_eq "LAN address towards it" "lan: $TOPO_LAN_IP" "$(sed -n 2p <<<"$out")"
check_eq "no WAN address" "wan: " "$(sed -n 3p <<<"$out")"
check_contains "its description was read" "$(cat "$TOPO_DIR/upnp_device.log")" "GET /rootDesc.xml"

check_done
