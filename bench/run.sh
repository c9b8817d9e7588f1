#!/usr/bin/env bash
# Runs the headless analysis in the whole-network test's network RUNS times
# per case and prints a Markdown table: median wall time, median CPU time
# (user + sys) and peak RSS of the driver, next to the floor the design
# imposes: the UPnP discovery (see floor_ms), the 2000 ms PCP wait when no
# PCP server answers (or an idle IPv6 gateway keeps it waiting), and 5.6 s
# for each STUN exchange that gets no answer. Target: wall time within 10% +
# 100 ms of the floor, CPU time under 5% of the wall time.
# The cases run side by side, each in its own namespaces; the runs of one
# case run one after the other. CPU times have a resolution of 10 ms.
# Needs root.
# Usage: bench/run.sh [-n RUNS] DRIVER PCP_GATEWAY [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
runs=5
if [ "${1:-}" = -n ]; then runs=$2; shift 2; fi
driver=$1 gateway=$2
shift 2
source "$e2e/lib/topology.sh"
source "$e2e/lib/cases.sh"
cases=${*:-$CASES}

# The design's waits of each case, in ms: UPnP discovery + PCP wait + 5600 for
# each unanswered STUN exchange (NAT detection, and the mapped-address request
# when UDP is blocked). The discovery waits 2000 ms for answers to each
# search it sends; miniupnpc stops after the first search a device answers
# and otherwise sends four (two IGD device types, two WAN connection service
# types), so a network without a UPnP device costs 8000 ms.
floor_ms() {
  local discovery=2000 pcp=0 unanswered=0
  case "$1" in
    open) discovery=8000 pcp=2000 ;;                          # no mapping service
    sym-firewall) discovery=8000 pcp=2000 unanswered=1 ;;     # test II
    udp-blocked) unanswered=2 ;;                              # mapped address, test I
    full-cone) ;;
    restricted | symmetric) unanswered=1 ;;                   # test II
    port-restricted) unanswered=2 ;;                          # tests II and III
    double-nat | bidirectional | *-other-port | two-gateways-*) discovery=8000 unanswered=2 ;; # scripted PCP gateway only
    *-zero-address | natpmp-address-refused | *-lifetime-zero) discovery=8000 ;; # unusable grant, no UPnP device
    no-mapping) discovery=8000 pcp=2000 unanswered=2 ;;
    upnp-only) pcp=2000 unanswered=2 ;;                       # no PCP server
    pcp-ipv6) unanswered=2 ;;                                 # PCP answers (IPv6 address)
    ipv6) pcp=2000 unanswered=2 ;;                            # idle IPv6 gateway
  esac
  echo $((discovery + pcp + unanswered * 5600))
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# One case: its own network, RUNS analyses; prints "case wall cpu rss" (ms, ms, KiB).
bench_case() (
  case_up "$1" "$gateway" >/dev/null 2>&1 || { echo "$1 setup-failed"; exit 0; }
  local i times="$TOPO_DIR/times"
  for i in $(seq 1 "$runs"); do
    topo_lan /usr/bin/time -a -o "$times" -f '%e %U %S %M' "$driver" "$TOPO_STUN" >/dev/null 2>&1
  done
  local wall cpu rss
  wall=$(awk '{ printf "%d\n", $1 * 1000 }' "$times" | median)
  cpu=$(awk '{ printf "%d\n", ($2 + $3) * 1000 }' "$times" | median)
  rss=$(awk '$4 > m { m = $4 } END { print m }' "$times")
  echo "$1 $wall $cpu $rss"
)

# The cases' topologies are built in subshells: the time limit is this script's.
topo_watch
results=$(
  for c in $cases; do
    bench_case "$c" &
  done
  wait
)

failed=0
echo "| case | runs | median wall (ms) | floor (ms) | wall - floor (ms) | median CPU (ms) | CPU / wall | peak RSS (MiB) | target met |"
echo "|---|---|---|---|---|---|---|---|---|"
for c in $cases; do
  wall=setup-failed
  read -r _ wall cpu rss < <(grep "^$c " <<<"$results") || true
  if [ "$wall" = setup-failed ]; then
    echo "| $c | - | setup failed | | | | | | |"
    failed=1
    continue
  fi
  floor=$(floor_ms "$c")
  awk -v c="$c" -v n="$runs" -v w="$wall" -v f="$floor" -v u="$cpu" -v r="$rss" 'BEGIN {
    ok = (w <= f * 1.1 + 100 && u < 0.05 * w) ? "yes" : "no"
    printf "| %s | %d | %d | %d | %+d | %d | %.1f%% | %.1f | %s |\n", c, n, w, f, w - f, u, 100 * u / w, r / 1024, ok
  }'
done
# A case that could not be measured fails the run; a missed target does not.
exit $failed
