#!/usr/bin/env bash
# PCP against a real gateway: miniupnpd as the router of a lan namespace
# (tests/e2e/lib/topology.sh), which learns its external address from stund
# in the inet namespace. The probe in lan finds the gateway in its routing
# table, gets a UDP mapping and closes it; the router's rule set shows the
# mapping while it exists and nothing afterwards.
# Usage: gateway.sh PROBE
set -euo pipefail
here=$(dirname "$0")
source "$here/../e2e/lib/topology.sh"
source "$here/../e2e/lib/check.sh"
probe=$1
port=40123

# run_probe: starts the probe in lan; its stdout is read from PROBE_OUT,
# its stdin written to PROBE_IN, its log is in $TOPO_DIR/probe.err.
run_probe() {
  rm -f "$TOPO_DIR/probe.in" "$TOPO_DIR/probe.out"
  mkfifo "$TOPO_DIR/probe.in"
  topo_lan "$probe" "$port" "$@" <"$TOPO_DIR/probe.in" >"$TOPO_DIR/probe.out" 2>"$TOPO_DIR/probe.err" &
  echo $! >"$TOPO_DIR/probe.pid"
  exec {PROBE_IN}>"$TOPO_DIR/probe.in"
}

# probe_line PATTERN: waits (up to 10 s) for a line of the probe's output.
probe_wait_for() {
  local i
  for i in $(seq 1 100); do
    grep -q "$1" "$TOPO_DIR/probe.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "probe never printed '$1'" >&2
  cat "$TOPO_DIR/probe.err" >&2
  return 1
}

finish_probe() {
  echo >&"$PROBE_IN"
  exec {PROBE_IN}>&-
  wait "$(cat "$TOPO_DIR/probe.pid")"
  rm -f "$TOPO_DIR/probe.pid"
}

# granted_then_closed WHAT LOG-LINE EXTERNAL-ADDRESS [PROBE-ARGUMENTS]: the
# probe's flow is granted within the wait with the external address, the
# probe logged the line, the router holds the mapping until the flow is
# closed, and nothing afterwards.
granted_then_closed() {
  local what=$1 line=$2 external=$3
  shift 3
  run_probe "$@"
  probe_wait_for '^result:'
  out=$(cat "$TOPO_DIR/probe.out")
  check_contains "$what: log" "$(cat "$TOPO_DIR/probe.err")" "$line"
  check_matches "$what: granted within the wait" "$(grep '^wait:' <<<"$out")" '^wait: 1 1?[0-9]{1,3}$'
  check_matches "$what: result" "$(grep '^result:' <<<"$out")" \
    "^result: 1 ::ffff:$external [1-9][0-9]* (29[0-9]|300)$"
  check_contains "$what: mapping on the router" "$(topo_mappings)" "$port"
  echo >&"$PROBE_IN"
  probe_wait_for '^closed'
  topo_wait_no_mappings 30 || true
  check_eq "$what: mappings after close" "" "$(topo_mappings)"
  finish_probe
}

topo_up port-restricted
granted_then_closed "PCP" "Found gateway $TOPO_GW_IP. Added as possible PCP server." \
  "$TOPO_PUBLIC_IP"

# The same gateway spoken to in NAT-PMP from the start (miniupnpd has no
# switch that leaves NAT-PMP on and PCP off). A server added as NAT-PMP asks
# for its external address before the mapping, which carries none.
granted_then_closed "NAT-PMP" \
  "Received PCP packet from server at $TOPO_GW_IP, size 16, result_code 0" "$TOPO_PUBLIC_IP" \
  "$TOPO_GW_IP"

# An IPv6 default route beside the IPv4 one: its gateway is a slot that is
# never contacted, so the wait runs its full time, yet the IPv4 gateway's
# flow is granted.
topo_down
TOPO_IPV6=1 topo_up port-restricted
run_probe
probe_wait_for '^result:.*::ffff:'
out=$(cat "$TOPO_DIR/probe.out")
check_matches "full wait with an IPv6 gateway" "$(grep '^wait:' <<<"$out")" '^wait: 0 (199[0-9]|2[0-9][0-9][0-9])$'
check_contains "IPv4 flow granted" "$out" "result: 1 ::ffff:$TOPO_PUBLIC_IP"
check_contains "IPv6 flow still working" "$out" "result: 0 ::ffff:0.0.0.0 0"
check_contains "IPv6 gateway left idle" "$(cat "$TOPO_DIR/probe.err")" \
  "Failed to initialize gateway  as a PCP server."
echo >&"$PROBE_IN"
probe_wait_for '^closed'
finish_probe

echo "$out" | sed "s/^/probe: /"
check_done
