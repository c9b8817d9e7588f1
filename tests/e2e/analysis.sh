#!/usr/bin/env bash
# One whole-network case: builds the network of the case (lib/topology.sh),
# runs one headless analysis in the lan namespace through the test driver and
# compares what it published with what the router's behaviour implies. At the
# end the router must hold no mapping from the analysis.
# Usage: analysis.sh CASE DRIVER PCP_GATEWAY UPNP_DEVICE [DNS_SERVER]   (CASE: see lib/cases.sh)
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/topology.sh"
source "$here/lib/check.sh"
source "$here/lib/driver-output.sh"
source "$here/lib/cases.sh"
case_name=$1 driver=$2 gateway=$3 upnp_device=$4 dns_server=${5:-}

case_up "$case_name" "$gateway" "$upnp_device" "$dns_server"
variant=$CASE_VARIANT

out="$TOPO_DIR/driver.out"
status=0
# Two runs in one process where what a run leaves behind is the point.
runs=()
[ "$case_name" = upnp-device-endless-trickle ] && runs=(2)
topo_lan "$driver" "$TOPO_STUN" "${runs[@]}" >"$out" 2>"$TOPO_DIR/driver.err" || status=$?
check_eq "driver exit status" 0 "$status"
# Nothing may be left behind on the router: no mapping rule, no lease. The
# deletion went out when the analysis closed its flows; give the router a
# moment to handle it before its log is read.
topo_wait_no_mappings || true
check_eq "mappings left on the router" "" "$(topo_mappings)"
log=$(driver_last "$out" natTestLog)
statuses=$(driver_all "$out" currentProcessingStatus)
verdict=$(driver_last "$out" portForwardType)
host_port=$(sed -n 's/^\*\*\* Picked host port \([0-9]*\)$/\1/p' <<<"$log")
external_port=$(sed -n 's/^\*\*\* Picked external port \([0-9]*\)$/\1/p' <<<"$log")
seen_port=$(sed -n 's/^\*\*\* The STUN server reports that traffic originated from [0-9.]*:\([0-9]*\)$/\1/p' <<<"$log")
# The external port the gateway granted: the one suggested unless the case
# grants another.
granted_port=${CASE_GRANTED_PORT:-$external_port}

# The run as a whole.
check_eq "first and last isProcessingNow" "true false" \
  "$(driver_all "$out" isProcessingNow | sed -n '1p;$p' | tr '\n' ' ' | sed 's/ $//')"
check_eq "last status" "Testing Completed" "$(tail -n 1 <<<"$statuses")"
check_contains "statuses" "$statuses" "Initializing PCP/PMP
Initializing UPnP
Attempting to forward a port with PCP/PMP"
check_contains "statuses" "$statuses" "Closing forwarded ports
Testing Completed"
check_eq "internalIP" "$TOPO_LAN_IP" "$(driver_last "$out" internalIP)"

# A mapping granted through the router's PCP (miniupnpd or the scripted
# gateway), with the address it reports; the router's log shows it made and
# removed again.
expect_pcp_mapping() {
  check_contains "PCP status" "$statuses" "PCP library is forwarding port and has identified external IP as $1"
  check_lacks "no UPnP attempt after a PCP mapping" "$statuses" "Attempting to forward a port with UPnP"
  check_lacks "no UPnP mapping to close" "$log" "*** Closing UPnP connection"
  if [ -e "$TOPO_DIR/pcp_gateway.log" ]; then
    router_log=$(cat "$TOPO_DIR/pcp_gateway.log")
    check_contains "mapping made" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $granted_port lifetime 300"
    check_contains "mapping removed" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $granted_port lifetime 0"
  else
    router_log=$(cat "$TOPO_DIR/miniupnpd.log")
    check_contains "mapping made" "$router_log" "PCP MAP: added mapping UDP $external_port->$TOPO_LAN_IP:$host_port "
    check_contains "mapping removed" "$router_log" "PCP: UDP port $external_port mapping removed"
  fi
}

# A granted mapping that passes traffic from another address. miniupnpd's
# mapping is a DNAT rule only: the host port leaves through the router's
# masquerade, which keeps the port (or, symmetric, picks a random one), so
# the server sees the external port only by chance (then "BIDIRECTIONAL").
expect_confirmed_mapping() {
  local expected=MONODIRECTIONAL
  [ "$seen_port" = "$granted_port" ] && expected=BIDIRECTIONAL
  if [ "$variant" != symmetric ]; then
    check_eq "port seen through the mapping (masquerade keeps it)" "$host_port" "$seen_port"
  fi
  check_eq "portForwardType" "$expected" "$verdict"
  check_contains "confirmation" "$log" "*** The STUN server sent a packet to the forwarding port using a different IP and we received it!"
  check_contains "forwarding line" "$log" "*** We are forwarding traffic that is sent to $TOPO_PUBLIC_IP:$granted_port"
}

expect_no_mapping() {
  check_eq "portForwardType" NONE "$verdict"
  check_contains "statuses" "$statuses" "Attempting to forward a port with PCP/PMP
Attempting to forward a port with UPnP
Closing forwarded ports"
  check_lacks "no UPnP mapping to close" "$log" "*** Closing UPnP connection"
}

# The scripted gateway granted a mapping that cannot carry traffic: it is
# passed over with the reason ($1) and UPnP is tried as if no gateway had
# answered; the mapping asked for is deleted all the same.
expect_passed_over_grant() {
  check_eq "passed-over lines" 1 "$(grep -c '^\*\*\* Passing over the port mapping granted by ' <<<"$log")"
  check_contains "passed over" "$log" "*** Passing over the port mapping granted by $TOPO_GW_IP: $1"
  check_lacks "no PCP status" "$statuses" "PCP library is forwarding port"
  expect_no_mapping
  router_log=$(cat "$TOPO_DIR/pcp_gateway.log")
  check_contains "mapping asked for" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $external_port lifetime 300"
  check_contains "mapping removed" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $external_port lifetime 0"
}

nat_type=$(driver_last "$out" natType)
external_ip=$(driver_last "$out" externalIP)
router_ip=$(driver_last "$out" routerReportedExternalIP)
router_info=$(driver_last "$out" upnpRouterInformation)
case "$case_name" in
  open)
    check_eq natType OPEN_INTERNET "$nat_type"
    check_eq externalIP "$TOPO_LAN_IP" "$external_ip"
    expect_no_mapping
    ;;
  sym-firewall)
    check_eq natType SYMMETRIC_UDP_FIREWALL "$nat_type"
    check_eq externalIP "$TOPO_LAN_IP" "$external_ip"
    expect_no_mapping
    ;;
  udp-blocked)
    check_eq natType FIREWALL_BLOCKS_UDP "$nat_type"
    check_eq externalIP "" "$external_ip"
    expect_pcp_mapping "$TOPO_WAN_IP"
    check_eq portForwardType FAILED "$verdict"
    check_contains "cannot test" "$log" "*** Port forwarding works but cant test without a STUN server"
    check_lacks "no test through the mapping" "$log" "*** Running NAT test I"
    ;;
  full-cone | restricted | port-restricted | symmetric | ipv6)
    case "$variant" in
      full-cone) check_eq natType FULL_CONE_NAT "$nat_type" ;;
      restricted) check_eq natType RESTRICTED_CONE_NAT "$nat_type" ;;
      port-restricted) check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type" ;;
      symmetric) check_eq natType SYMMETRIC_NAT "$nat_type" ;;
    esac
    check_eq externalIP "$TOPO_WAN_IP" "$external_ip"
    expect_pcp_mapping "$TOPO_WAN_IP"
    expect_confirmed_mapping
    ;;
  upnp-only | pcp-ipv6)
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    check_contains "statuses" "$statuses" "Attempting to forward a port with PCP/PMP
Attempting to forward a port with UPnP
UPnP library is forwarding port and identified external IP as $TOPO_WAN_IP"
    expect_confirmed_mapping
    check_contains "UPnP mapping closed" "$log" "*** Closing UPnP connection for external port $external_port"
    router_log=$(cat "$TOPO_DIR/miniupnpd.log")
    check_contains "mapping made" "$router_log" "AddPortMapping: ext port $external_port to $TOPO_LAN_IP:$host_port protocol UDP for: Quillmoor leaseduration=300 rhost="
    check_contains "mapping removed" "$router_log" "removing redirect rule port $external_port UDP"
    ;;
  bidirectional | pcp-other-port)
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    expect_pcp_mapping "$TOPO_WAN_IP"
    check_eq "port seen through the mapping (the gateway's SNAT)" "$granted_port" "$seen_port"
    check_eq portForwardType BIDIRECTIONAL "$verdict"
    check_contains "forwarding line" "$log" "*** We are forwarding traffic that is sent to $TOPO_PUBLIC_IP:$granted_port"
    check_contains "confirmation" "$log" "*** The STUN server sent a packet to the forwarding port using a different IP and we received it!"
    ;;
  double-nat)
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    check_eq externalIP "$TOPO_PUBLIC_IP" "$external_ip"
    expect_pcp_mapping "$TOPO_WAN_IP"
    check_eq portForwardType DOUBLE_NAT "$verdict"
    check_eq routerReportedExternalIP "$TOPO_WAN_IP" "$router_ip"
    check_contains "double NAT line" "$log" "*** The STUN server is reporting IP $TOPO_PUBLIC_IP but the router is reporting that its port forwarding from $TOPO_WAN_IP. This indicates the presence of a double NAT!"
    check_lacks "no test through the mapping" "$log" "*** Running NAT test I"
    ;;
  no-mapping)
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    check_eq externalIP "$TOPO_WAN_IP" "$external_ip"
    expect_no_mapping
    ;;
  pcp-zero-address | natpmp-zero-address | natpmp-address-refused)
    check_eq natType FULL_CONE_NAT "$nat_type"
    expect_passed_over_grant "its external address 0.0.0.0 is not a usable IPv4 address"
    ;;
  pcp-lifetime-zero | natpmp-lifetime-zero)
    check_eq natType FULL_CONE_NAT "$nat_type"
    expect_passed_over_grant "its granted lifetime has already run out"
    ;;
  natpmp-other-port | two-gateways-*)
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    check_eq externalIP "$TOPO_WAN_IP" "$external_ip"
    expect_pcp_mapping "$TOPO_WAN_IP"
    expect_confirmed_mapping
    ;;
  upnp-device-*)
    # The scripted UPnP gateway: what it received, one request a line.
    check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
    check_eq externalIP "$TOPO_WAN_IP" "$external_ip"
    check_eq portForwardType NONE "$verdict"
    check_contains "statuses" "$statuses" "Attempting to forward a port with PCP/PMP
Attempting to forward a port with UPnP"
    device_log=$(sed -n 's/^upnp_device: //p' "$TOPO_DIR/upnp_device.log")
    unanswered_line="*** No answer from the UPnP device to the port mapping request: deleting external port $external_port in case it was mapped"
    budget_line="*** The UPnP device did not answer in time: no further UPnP requests"
    upnp_start=$(driver_at "$out" "Initializing UPnP")
    closing=$(driver_at "$out" "Closing forwarded ports")
    # From "Initializing UPnP" to the end of the selection (and the status
    # report), and to closing.
    selection_span=$(( $(driver_at "$out" "Attempting to forward a port with PCP/PMP") - upnp_start ))
    closing_span=$((closing - upnp_start))
    list_line="^\*\*\* The UPnP discovery listed [0-9]+ entries: the gateway selection looks at 16 of them with different description URLs and leaves [0-9]+ out$"
    descriptions=$(grep -c '^GET /rootDesc' <<<"$device_log" || true)
    case "$case_name" in
      upnp-device-no-wan-address | upnp-device-wan-text | upnp-device-search-flood | upnp-device-slow-deletion)
        # Made without a usable address: no verdict on it, but deleted at the end.
        check_contains "statuses" "$statuses" "UPnP library is forwarding port and identified external IP as 
Closing forwarded ports"
        check_contains "mapping made" "$device_log" "AddPortMapping $external_port"
        check_contains "UPnP mapping closed" "$log" "*** Closing UPnP connection for external port $external_port"
        check_contains "mapping deleted" "$device_log" "DeletePortMapping $external_port"
        ;;
      upnp-device-add-unanswered)
        # miniupnpc gives up reading after 5 s: the mapping may exist.
        check_contains "add sent" "$device_log" "AddPortMapping $external_port"
        check_contains "deletion announced" "$log" "$unanswered_line"
        check_contains "mapping deleted" "$device_log" "DeletePortMapping $external_port"
        check_lacks "within the budget" "$log" "$budget_line"
        ;;
      upnp-device-add-refused)
        # A refusal is an answer: the mapping, if any, is someone else's.
        check_contains "add sent" "$device_log" "AddPortMapping $external_port"
        check_lacks "no deletion" "$device_log" "DeletePortMapping"
        check_lacks "no deletion announced" "$log" "*** No answer from the UPnP device"
        ;;
      upnp-device-slow-description)
        # The selection is given up after 30 s: no add, nothing to delete.
        check_contains "budget spent" "$log" "$budget_line"
        check_lacks "no SOAP request" "$device_log" "PortMapping"
        check_lacks "no deletion announced" "$log" "*** No answer from the UPnP device"
        # Discovery (about 2 s) and the 30 s budget.
        check_between "gateway selection of a trickling device, ms from Initializing UPnP" "$selection_span" 30000 34000
        ;;
      upnp-device-slow-add)
        # The add is given up when the 30 s are over; the deletion goes out
        # all the same, with its own bound.
        check_contains "add sent" "$device_log" "AddPortMapping $external_port"
        check_contains "budget spent" "$log" "$budget_line"
        check_contains "deletion announced" "$log" "$unanswered_line"
        check_contains "mapping deleted" "$device_log" "DeletePortMapping $external_port"
        check_between "add of a trickling device, ms from Initializing UPnP to closing" "$closing_span" 30000 34000
        ;;
      upnp-device-endless-trickle)
        # Each run gives the selection up after 30 s, and its call ends: the
        # device sees the connection closed, and the second run leaves no
        # more threads or descriptors than the first.
        check_eq "budget spent in each run" 2 "$(grep -cxF -- "$budget_line" <<<"$(driver_all "$out" natTestLog)")"
        check_eq "connections ended" 2 "$(grep -c '^description ended after ' <<<"$device_log")"
        check_eq "threads after each run" "$(driver_all "$out" threads | head -n 1)" "$(driver_last "$out" threads)"
        check_eq "descriptors after each run" "$(driver_all "$out" descriptors | head -n 1)" \
          "$(driver_last "$out" descriptors)"
        ;;
      upnp-device-many-entries)
        # Descriptions of almost 1 MiB each: the selection holds them all
        # until it has chosen, and is cut once they pass 4 MiB together, at
        # the fifth. The run goes on as when the device stops answering.
        check_eq "list bounded" 1 "$(grep -cE "$list_line" <<<"$log")"
        check_eq "one cut line" 1 "$(grep -cxF -- "*** The answers of the UPnP devices passed 4 MiB in all during the gateway selection and were cut: no further UPnP requests" <<<"$log")"
        check_eq "descriptions fetched" 5 "$descriptions"
        check_eq "no SOAP request" 0 "$(grep -cvE '^(GET /rootDesc|search for |listening on )' <<<"$device_log" || true)"
        check_lacks "not the budget" "$log" "$budget_line"
        # Discovery (about 2 s), the cut, the PCP wait (2 s).
        check_between "a cut selection, ms from Initializing UPnP to closing" "$closing_span" 0 6000
        ;;
      upnp-device-late-description)
        # The selection ends after 29 s of the budget, and the PCP wait
        # spends the rest: the add is not begun, so nothing is deleted.
        check_eq "one no-time line" 1 "$(grep -cxF -- "*** The time for the UPnP device was spent before the port mapping request went out: no further UPnP requests" <<<"$log")"
        check_lacks "not given up" "$log" "$budget_line"
        check_lacks "no add" "$device_log" "AddPortMapping"
        check_lacks "no deletion" "$device_log" "DeletePortMapping"
        check_lacks "no deletion announced" "$log" "*** No answer from the UPnP device"
        check_between "gateway selection of a late description, ms from Initializing UPnP" "$selection_span" 30000 32500
        ;;
      upnp-device-endless-*)
        # The answer is cut at 1 MiB, long before the budget runs out; the
        # run goes on as when it does.
        request="the gateway selection"
        [ "$case_name" = upnp-device-endless-add ] && request="the port mapping request"
        cut_line="*** The answer of the UPnP device at $TOPO_GW_IP:5001 to $request passed 1 MiB and was cut: no further UPnP requests"
        check_eq "one cut line" 1 "$(grep -cxF -- "$cut_line" <<<"$log")"
        check_lacks "not the budget" "$log" "$budget_line"
        check_matches "connection ended" "$device_log" "(description|AddPortMapping) ended after [0-9]+ bytes"
        # Discovery (about 2 s), the cut, the PCP wait (2 s).
        check_between "a cut answer, ms from Initializing UPnP to closing" "$closing_span" 0 6000
        if [ "$case_name" = upnp-device-endless-add ]; then
          check_contains "deletion announced" "$log" "$unanswered_line"
          check_contains "mapping deleted" "$device_log" "DeletePortMapping $external_port"
        else
          check_lacks "no SOAP request" "$device_log" "PortMapping"
        fi
        ;;
    esac
    case "$case_name" in
      upnp-device-add-refused | upnp-device-slow-description | upnp-device-endless-description | \
        upnp-device-endless-long | upnp-device-endless-header | upnp-device-endless-trickle | \
        upnp-device-many-entries | upnp-device-late-description)
        check_lacks "no UPnP mapping to close" "$log" "*** Closing UPnP connection" ;;
    esac
    case "$case_name" in
      upnp-device-search-flood)
        # Thousands of entries (as many as lan's socket kept of the 50000):
        # the selection looks at 16 and chooses at once.
        check_eq "list bounded" 1 "$(grep -cE "$list_line" <<<"$log")"
        check_between "descriptions fetched" "$descriptions" 1 16
        check_between "discovery and selection of a flood, ms" "$selection_span" 0 5000
        # What the discovery takes to read the flood; no busy selection after it.
        cpu=$(driver_last "$out" cpuMilliseconds)
        [ "$cpu" -le 3000 ] || _check_fail "processor time of a run with a flood: ${cpu} ms"
        ;;
      upnp-device-slow-deletion)
        check_eq "one given-up deletion line" 1 "$(grep -cxF -- "*** The UPnP device did not answer the deletion of external port $external_port within 10 s: the deletion was given up, and the mapping may stay on the device until its lease ends" <<<"$log")"
        ;;
    esac
    case "$case_name" in
      upnp-device-endless-* | upnp-device-many-entries | upnp-device-search-flood)
        # A run against a compliant device peaks at about 12 MiB.
        peak=$(driver_last "$out" peakResidentKiB)
        [ "$peak" -le $(( (12 + 32) * 1024 )) ] || _check_fail "peak resident memory ${peak} KiB"
        ;;
    esac
    # The deletion, when sent, is answered at once, or given up after 10 s.
    deletion=$(( $(driver_at "$out" "Testing Completed") - closing ))
    if [ "$case_name" = upnp-device-slow-deletion ]; then
      check_between "closing, ms" "$deletion" 10000 10500
    else
      [ "$deletion" -lt 1000 ] || _check_fail "closing took ${deletion} ms"
    fi
    ;;
  dns-*)
    # The lookup of the server name: from the status it follows to the next.
    lookup_ms=$(driver_gap "$out" "Requesting external IP")
    dns_log=$(sed -n 's/^dns_server: //p' "$TOPO_DIR/dns_server.log")
    check_contains "name asked for" "$dns_log" "udp $CASE_DNS_NAME"
    given_up_line="The name lookup of the STUN server $TOPO_STUN did not end within 30 s: giving up"
    lookup_range="3000 3500"
    case "$case_name" in
      dns-silent) lookup_range="10000 10500" ;; # the resolver's own two tries of 5 s
      dns-held | dns-trickled) lookup_range="30000 30500" ;;
    esac
    read -r lookup_from lookup_to <<<"$lookup_range"
    check_between "the name lookup, ms" "$lookup_ms" "$lookup_from" "$lookup_to"
    if [ "$case_name" = dns-late ]; then
      # Resolved: the run of a port-restricted NAT, against the address the name server gave.
      check_eq natType RESTRICTED_PORT_CONE_NAT "$nat_type"
      check_eq externalIP "$TOPO_WAN_IP" "$external_ip"
      expect_pcp_mapping "$TOPO_WAN_IP"
      expect_confirmed_mapping
    else
      # Not initialised: no STUN request, and the run goes on to the mapping,
      # which it cannot test.
      check_eq natType ERROR_DETECTING_NAT "$nat_type"
      check_eq externalIP "" "$external_ip"
      check_eq "STUN packets sent" 0 "$(case_stun_packets)"
      check_contains "not initialised" "$log" "There was an error in initialization"
      expect_pcp_mapping "$TOPO_WAN_IP"
      check_eq portForwardType FAILED "$verdict"
      check_contains "cannot test" "$log" "*** Port forwarding works but cant test without a STUN server"
    fi
    case "$case_name" in
      dns-late | dns-silent)
        check_lacks "no TCP retry" "$dns_log" "tcp "
        check_lacks "no given-up line" "$log" "$given_up_line"
        ;;
    esac
    case "$case_name" in
      dns-silent)
        check_eq "resolution lines" 1 "$(grep -c '^gethostbyname returned an error: WSAGetLastError = 0, line number = 45, in ' <<<"$log")"
        ;;
      dns-held | dns-trickled)
        check_contains "TCP retry" "$dns_log" "tcp $CASE_DNS_NAME"
        check_eq "given-up lines" 1 "$(grep -cxF "$given_up_line" <<<"$log")"
        check_lacks "no resolution line" "$log" "gethostbyname returned an error"
        ;;
    esac
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
[ "$case_name" = double-nat ] || check_eq routerReportedExternalIP "" "$router_ip"
# miniupnpd's WAN address is a documentation address: the selection answers
# 2 (connected, reserved address), which makes no router report.
check_eq "upnpRouterInformation" "" "$router_info"
check_lacks "no router report in the log" "$log" "*** UPnP Router Status:"

if [ "$case_name" = pcp-ipv6 ]; then
  # The PCP mapping with an IPv6 external address is logged and passed over;
  # UPnP gives the mapping. The PCP one is deleted all the same.
  check_eq "IPv6 PCP map lines" 1 "$(grep -o 'Ignoring IPv6 PCP map for 2001:db8:ffff::1' <<<"$log" | wc -l)"
  check_lacks "no PCP status" "$statuses" "PCP library is forwarding port"
  router_log=$(cat "$TOPO_DIR/pcp_gateway.log")
  check_contains "PCP mapping made" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $external_port lifetime 300"
  check_contains "PCP mapping removed" "$router_log" "MAP $TOPO_LAN_IP:$host_port -> $external_port lifetime 0"
fi

case "$case_name" in
  natpmp-*)
    check_contains "NAT-PMP spoken" "$log" "Trying version 0."
    ;;
  two-gateways-refusing)
    check_contains "second gateway asked" "$(cat "$TOPO_DIR/pcp_refuser.log")" "refused MAP $TOPO_LAN_IP:$host_port"
    ;;
  two-gateways-unreachable)
    check_contains "second gateway cut off" "$log" "Error occurred while sending PCP packet to server $CASE_GW2_IP"
    ;;
esac

if [ "$case_name" = ipv6 ]; then
  # The IPv6 gateway is registered but never set up, and its flow never ends:
  # the PCP wait runs its full 2000 ms although the IPv4 gateway answered.
  check_contains "IPv6 gateway" "$log" "[WARN] IPv6 is disabled and IPv6 address of PCP server occurred"
  check_contains "IPv6 gateway" "$log" "[ERROR] Failed to initialize gateway  as a PCP server."
  wait_ms=$(driver_gap "$out" "Attempting to forward a port with PCP/PMP")
  [ "$wait_ms" -ge 1950 ] || _check_fail "PCP wait with an idle IPv6 gateway lasted ${wait_ms} ms, not 2000"
elif grep -q "PCP library is forwarding port" <<<"$statuses"; then
  # A single answering gateway ends the wait at once.
  wait_ms=$(driver_gap "$out" "Attempting to forward a port with PCP/PMP")
  [ "$wait_ms" -lt 1500 ] || _check_fail "PCP wait lasted ${wait_ms} ms although the gateway answered"
fi


if [ "$CHECK_FAILURES" -ne 0 ]; then
  echo "--- driver output" >&2
  cat "$out" >&2
  echo "--- driver stderr" >&2
  cat "$TOPO_DIR/driver.err" >&2
fi
check_done
