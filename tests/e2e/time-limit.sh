#!/usr/bin/env bash
# Scripts past their time limit end their networks and processes themselves
# (lib/topology.sh, "Time limit"), under a CTest TIMEOUT of 20 s, that is a
# limit of 10 s:
#   the dns-held case, whose name server holds the lookup for 30 s: the
#     script's own topology, the driver hanging in its foreground;
#   the benchmark of the no-mapping case (21 s): a topology built in a
#     subshell of the script.
# Each must fail naming its limit, before that TIMEOUT, and leave none of
# its namespaces, /etc/netns folders and processes behind.
# Usage: time-limit.sh DRIVER PCP_GATEWAY UPNP_DEVICE DNS_SERVER
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/topology.sh"
source "$here/lib/check.sh"
driver=$1 gateway=$2 upnp_device=$3 dns_server=$4
timeout=20
limit=$((timeout - TOPO_CLEANUP_S))
out=$(mktemp)
case_pid="" case_ended=""

# The namespaces of the script under test carry its process number (topo_up).
case_namespaces() { ip netns list | awk -v id="-$case_pid-" 'index($1, id) { print $1 }'; }

# Should the script under test not clean up, this test does, with its own means.
leftovers() {
  [ -z "$case_pid" ] || [ -n "$case_ended" ] || kill -9 "$case_pid" 2>/dev/null || true
  TOPO_DIR=$(mktemp -d)
  case_namespaces >"$TOPO_DIR/namespaces"
  topo_down
}
trap 'leftovers; rm -f "$out"' EXIT

# The processes in those namespaces, and their names (sorted, on one line).
case_pids() {
  local ns
  for ns in $(case_namespaces); do ip netns pids "$ns" 2>/dev/null; done
}
names() { [ -z "$1" ] || ps -o comm= -p "$(paste -sd, <<<"$1")" | sort | paste -sd ' '; }

# past_limit WHAT PROCESSES NETNS_FOLDERS COMMAND...: runs COMMAND under the
# TIMEOUT; before its limit the processes named PROCESSES run in its
# namespaces, and NETNS_FOLDERS of them have an /etc/netns folder.
past_limit() {
  local what=$1 processes=$2 folders=$3 started pids="" pid status=0 took left=""
  shift 3
  QUILLMOOR_TEST_TIMEOUT=$timeout "$@" >"$out" 2>&1 &
  case_pid=$! case_ended=""
  started=$(date +%s)
  for _ in $(seq 1 $((limit * 10 - 10))); do
    pids=$(case_pids)
    [ "$(names "$pids")" = "$processes" ] && break
    sleep 0.1
  done
  check_eq "$what: processes before the limit" "$processes" "$(names "$pids")"
  check_eq "$what: /etc/netns folders before the limit" "$folders" \
    "$(find /etc/netns -maxdepth 1 -name "qm-*-$case_pid-*" 2>/dev/null | wc -l)"

  while kill -0 "$case_pid" 2>/dev/null && [ $(($(date +%s) - started)) -lt $((timeout + 5)) ]; do
    sleep 0.1
  done
  if kill -0 "$case_pid" 2>/dev/null; then
    _check_fail "$what: still running $((timeout + 5)) s after its start"
    leftovers
  else
    wait "$case_pid" || status=$?
    case_ended=1
  fi
  took=$(($(date +%s) - started))

  check_eq "$what: exit status (TERM)" 143 "$status"
  [ "$took" -ge "$limit" ] && [ "$took" -lt "$timeout" ] \
    || _check_fail "$what: ended after ${took} s, not between its limit and its TIMEOUT"
  check_contains "$what: failure" "$(cat "$out")" \
    "FAIL: still running after $limit s, the time limit of this test (its CTest TIMEOUT of $timeout s"
  check_eq "$what: namespaces left" "" "$(case_namespaces)"
  check_eq "$what: /etc/netns folders left" "" "$(find /etc/netns -maxdepth 1 -name "qm-*-$case_pid-*" 2>/dev/null)"
  # Killed processes whose parents were killed too wait for init to reap
  # them: those are over.
  for pid in $pids; do
    case "$(ps -o stat= -p "$pid")" in
      "" | Z*) ;;
      *) left="$left $pid:$(cat "/proc/$pid/comm")" ;;
    esac
  done
  check_eq "$what: processes left" "" "$left"
  [ "$CHECK_FAILURES" -eq 0 ] || cat "$out" >&2
}

past_limit "hung driver" "analysis_driver dns_server miniupnpd stund" 1 \
  bash "$here/analysis.sh" dns-held "$driver" "$gateway" "$upnp_device" "$dns_server"
past_limit "benchmark" "analysis_driver stund time" 0 \
  bash "$here/../../bench/run.sh" -n 1 "$driver" "$gateway" no-mapping
check_done
