#!/usr/bin/env bash
# The real quillmoor binary in the lan namespace of a port-restricted NAT with
# miniupnpd, under the offscreen platform, its window driven from inside the
# process (ui_driver.cpp): the STUN server typed in, Start clicked.
#   results: the results page shows what the network implies.
#   close:   the window is closed while the run is in progress; the process
#            ends only after the run, which still removes its mapping.
#   close-slow-upnp: the same, with no mapping service but the scripted UPnP
#            gateway sending its description one byte a second
#            (lib/cases.sh, upnp-device-slow-description): the run gives the
#            device 30 s, and the process ends after the run, without waiting
#            for the call it gave up.
#   close-held-dns: the same as close, with the STUN server given by name and
#            a name server that holds the lookup (lib/cases.sh, dns-held): the
#            run gives the lookup 30 s, and the process ends after the run,
#            without waiting for the lookup it gave up.
# Usage: ui.sh results|close|close-slow-upnp|close-held-dns QUILLMOOR UI_DRIVER UPNP_DEVICE [DNS_SERVER]
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/topology.sh"
source "$here/lib/check.sh"
source "$here/lib/cases.sh"
mode=$1 binary=$2 ui_driver=$3 upnp_device=$4 dns_server=${5:-}

if [ "$mode" = close-slow-upnp ]; then
  case_up upnp-device-slow-description "" "$upnp_device"
elif [ "$mode" = close-held-dns ]; then
  case_up dns-held "" "" "$dns_server"
else
  topo_up port-restricted
fi
out="$TOPO_DIR/quillmoor.out"
status=0
started=$(date +%s%N)
topo_lan env QT_QPA_PLATFORM=offscreen LD_PRELOAD="$ui_driver" XDG_RUNTIME_DIR="$TOPO_DIR" \
  QUILLMOOR_UI_DRIVER_MODE="${mode%%-*}" QUILLMOOR_UI_DRIVER_SERVER="$TOPO_STUN" QUILLMOOR_UI_DRIVER_TIMEOUT=90 \
  "$binary" >"$out" 2>&1 || status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
output=$(cat "$out")
topo_wait_no_mappings || true
check_eq "mappings left on the router" "" "$(topo_mappings)"

check_eq "exit status" 0 "$status"
check_lacks "driver" "$output" "ui-driver: timeout"
check_contains "driver" "$output" "ui-driver: clicked Start
ui-driver: run started"
case "$mode" in
  results)
    check_contains "run" "$output" "ui-driver: run ended"
    texts=$(sed -n 's/^ui-text: //p' "$out")
    check_contains "internal IP" "$texts" "Internal IP
$TOPO_LAN_IP"
    check_contains "external IP" "$texts" "External IP
$TOPO_WAN_IP"
    check_contains "NAT type" "$texts" "NAT Type
Restricted Port Cone NAT"
    # miniupnpd's mapping passes traffic; the host port leaves unchanged
    # through the masquerade (see analysis.sh).
    check_matches "port forward type" "$texts" $'Port Forward Type\n(One|Bi)-Directional\n'
    ;;
  close | close-slow-upnp | close-held-dns)
    check_lacks "run" "$output" "ui-driver: run ended"
    # The run's last status line goes to standard error after the window
    # was closed: the process waited for the run.
    check_matches "run ended after the close" "$output" \
      $'ui-driver: closing the window during the run\n(.*\n)*\\*\\*\\* Testing Completed'
    ;;
esac
if [ "$mode" = close-slow-upnp ]; then
  # STUN (about 11 s), discovery (2 s), the device's 30 s, the PCP wait (2 s).
  [ "$elapsed_ms" -lt 55000 ] || _check_fail "the program ended ${elapsed_ms} ms after its start"
  device_log=$(cat "$TOPO_DIR/upnp_device.log")
  check_contains "description asked for" "$device_log" "GET /rootDesc.xml"
  check_lacks "no mapping asked for" "$device_log" "PortMapping"
else
  router_log=$(cat "$TOPO_DIR/miniupnpd.log")
  check_contains "mapping made" "$router_log" "PCP MAP: added mapping UDP"
  check_matches "mapping removed" "$router_log" "PCP: UDP port [0-9]+ mapping removed"
fi
if [ "$mode" = close-held-dns ]; then
  # The lookup's 30 s, the discovery (2 s), PCP: the run's bounds, with the
  # lookup still held when the process ends.
  [ "$elapsed_ms" -ge 30000 ] && [ "$elapsed_ms" -lt 40000 ] \
    || _check_fail "the program ended ${elapsed_ms} ms after its start, not 30 to 40 s"
  check_contains "lookup held" "$(cat "$TOPO_DIR/dns_server.log")" "dns_server: tcp $CASE_DNS_NAME"
  check_eq "STUN packets sent" 0 "$(case_stun_packets)"
fi
[ "$CHECK_FAILURES" -eq 0 ] || cat "$out" >&2
check_done
