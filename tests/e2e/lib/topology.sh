# shellcheck shell=bash
# A small internet in network namespaces, for whole-network tests.
#
#   lan  --(eth0 | lan0)--  router  --(wan0 | eth0)--  inet
#
# "lan" is one host with a private address (a public one for the variants
# without NAT) and its default route via the router. "router" translates
# between its LAN side (lan0) and its WAN side (wan0) with nftables and runs
# miniupnpd (UPnP IGD, NAT-PMP and PCP on lan0). "inet" runs stund on two
# addresses of a documentation range. In the double-NAT variant a second
# router ("outer") stands between the router and inet:
#
#   lan -- router -- (10.0.0.0/24) -- outer -- inet
#
# Every address is taken from the private or documentation ranges, and inet
# has no route out of the namespaces: nothing here can reach a real network.
#
# Interface (source this file, then):
#   topo_up VARIANT      build the network; VARIANT is one of
#                          open            no NAT, no firewall (lan has a public address)
#                          udp-blocked     NAT, the router drops all UDP from the LAN to the WAN
#                          sym-firewall    no NAT, stateful firewall for inbound UDP
#                          full-cone       NAT, endpoint-independent mapping and filtering
#                          restricted      NAT, filtering by remote address only
#                          port-restricted NAT, filtering by remote address and port (masquerade)
#                          symmetric       NAT, a new random port per destination
#                          double-nat      port-restricted router behind a masquerading outer router
#                          no-mapping      port-restricted, without any mapping service
#                        Environment, read by topo_up:
#                          TOPO_MAPPER=miniupnpd|upnp-only|none  override the variant's mapping
#                                        service: miniupnpd with UPnP IGD, NAT-PMP and PCP (the
#                                        default of the NAT variants, except double-nat and
#                                        no-mapping, which have none), miniupnpd with UPnP IGD
#                                        only, or none
#                          TOPO_IPV6=1   also give lan an IPv6 address and an IPv6 default route
#                                        to the router (which routes IPv6 nowhere)
#                        It installs an EXIT/INT/TERM trap that calls topo_down, and calls
#                        topo_watch unless the script already did.
#   topo_lan CMD...      run CMD in the lan namespace (likewise topo_router, topo_inet, topo_outer)
#   topo_spawn NS NAME CMD...  start CMD in the background in namespace NS (lan, router, inet,
#                        outer); its output goes to $TOPO_DIR/NAME.log; it is ended by topo_down
#   topo_mappings        print the router's port mappings: the rules in the mapping chains
#                        and miniupnpd's lease file; prints nothing when no mapping exists
#   topo_wait_no_mappings  wait (up to 2 s) until topo_mappings prints nothing
#   topo_down            stop every process started here, delete the namespaces and $TOPO_DIR
#                        (idempotent)
#   topo_watch           bound the calling script by its test's time limit (see "Time limit"
#                        below); a script whose subshells call topo_up calls it before them
#
# Variables set by topo_up:
#   TOPO_DIR             scratch directory (configurations, logs, pid files)
#   TOPO_NS_LAN, TOPO_NS_ROUTER, TOPO_NS_INET, TOPO_NS_OUTER   namespace names
#   TOPO_LAN_IP          address of the lan host
#   TOPO_GW_IP           the router's LAN address (lan's default gateway)
#   TOPO_WAN_IP          the router's WAN address
#   TOPO_PUBLIC_IP       the address the STUN server sees for lan's traffic
#   TOPO_STUN_A, TOPO_STUN_B   the STUN server's two addresses (port 3478 and 3479)
#   TOPO_STUN            "$TOPO_STUN_A:3478", the server text for the client
#   TOPO_LAN_IP6, TOPO_GW_IP6  with TOPO_IPV6=1

TOPO_STUN_A=203.0.113.10
TOPO_STUN_B=203.0.113.11
TOPO_STUN="$TOPO_STUN_A:3478"
TOPO_INET_GW=192.0.2.254          # inet's address towards the (outer) router
TOPO_MAP_TABLE=miniupnpd          # table whose chains miniupnpd fills, one rule per mapping
TOPO_ROUTER_PORTS=61000-65000     # the router's own ephemeral ports (miniupnpd's STUN probes)

_topo_log() { echo "topology: $*" >&2; }

# Time limit. CTest ends a test past its TIMEOUT with SIGKILL, which no trap
# sees: the namespaces and /etc/netns folders of its topologies would stay
# behind. A test that builds topologies gets its TIMEOUT as
# QUILLMOOR_TEST_TIMEOUT (quillmoor_topology_test, tests/CMakeLists.txt), and
# its script ends itself TOPO_CLEANUP_S seconds earlier: a watchdog stops the
# script's processes, ends every topology that the script or its subshells
# built, kills those processes and ends the script with a failure (TERM).
# Without QUILLMOOR_TEST_TIMEOUT (a script run by hand) there is no limit.
# The watchdog is a child of the script: a bare "wait" there would wait for it.
TOPO_CLEANUP_S=10

topo_watch() {
  TOPO_WATCH_OWNER=$BASHPID
  TOPO_WATCH_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-watch.XXXXXX")
  : >"$TOPO_WATCH_DIR/topologies"
  _topo_traps
  [ -n "${QUILLMOOR_TEST_TIMEOUT:-}" ] || return 0
  local limit=$((QUILLMOOR_TEST_TIMEOUT - TOPO_CLEANUP_S))
  if [ "$limit" -le 0 ]; then
    _topo_log "a TIMEOUT of $QUILLMOOR_TEST_TIMEOUT s leaves no time: the clean-up needs $TOPO_CLEANUP_S s"
    return 1
  fi
  _topo_watchdog "$limit" &
  TOPO_WATCHDOG=$!
}

_topo_traps() {
  trap _topo_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

_topo_exit() {
  local -
  set +e
  topo_down
  [ "${TOPO_WATCH_OWNER:-}" = "$BASHPID" ] || return 0
  # A watchdog past the limit ignores this and is waited for until it has cleaned up.
  [ -z "${TOPO_WATCHDOG:-}" ] || { kill "$TOPO_WATCHDOG" 2>/dev/null; wait "$TOPO_WATCHDOG" 2>/dev/null; }
  rm -rf "$TOPO_WATCH_DIR"
  return 0
}

# _topo_watchdog LIMIT: runs in the background of the watching script.
_topo_watchdog() {
  local limit=$1 self=$BASHPID clock
  local -a pids=() listed
  set +e
  # A wait without a child process: a read from a FIFO nobody writes to.
  mkfifo "$TOPO_WATCH_DIR/clock" && exec {clock}<>"$TOPO_WATCH_DIR/clock" || return 1
  read -r -t "$limit" -u "$clock" _ && return 0
  trap '' TERM
  echo "FAIL: still running after $limit s, the time limit of this test" \
    "(its CTest TIMEOUT of $QUILLMOOR_TEST_TIMEOUT s less $TOPO_CLEANUP_S s to clean up):" \
    "ending its networks and processes" >&2
  # Stopped first (again, until no new one appears), so that none of them
  # builds or starts anything more.
  for _ in 1 2 3 4 5; do
    mapfile -t listed < <(_topo_descendants "$self")
    [ "${listed[*]}" = "${pids[*]}" ] && break
    pids=("${listed[@]}")
    kill -STOP "${pids[@]}" 2>/dev/null
  done
  # The script's trap runs once its foreground command is killed.
  kill -TERM "$TOPO_WATCH_OWNER" 2>/dev/null
  while read -r TOPO_DIR; do topo_down; done <"$TOPO_WATCH_DIR/topologies"
  [ "${#pids[@]}" -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null
  return 0
}

# _topo_descendants EXCLUDED: the processes below the watching script, but
# not EXCLUDED and the processes below it.
_topo_descendants() {
  ps -e -o pid=,ppid= | awk -v root="$TOPO_WATCH_OWNER" -v excluded="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        for (q = p; q in parent && q != root && q != excluded; q = parent[q]) ;
        if (q == root && p != root) print p
      }
    }' | sort -n
}

_topo_ns() {
  case "$1" in
    lan) echo "$TOPO_NS_LAN" ;;
    router) echo "$TOPO_NS_ROUTER" ;;
    inet) echo "$TOPO_NS_INET" ;;
    outer) echo "$TOPO_NS_OUTER" ;;
    *) _topo_log "unknown namespace '$1'"; return 1 ;;
  esac
}

topo_lan() { ip netns exec "$TOPO_NS_LAN" "$@"; }
topo_router() { ip netns exec "$TOPO_NS_ROUTER" "$@"; }
topo_inet() { ip netns exec "$TOPO_NS_INET" "$@"; }
topo_outer() { ip netns exec "$TOPO_NS_OUTER" "$@"; }

topo_spawn() {
  local ns name
  ns=$(_topo_ns "$1") || return 1
  name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$TOPO_DIR/$name.log" 2>&1 &
  echo $! >"$TOPO_DIR/$name.pid"
}

# A fresh namespace with loopback up, IPv6 off unless asked for, and packet forwarding on.
_topo_ns_add() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
  if [ "${TOPO_IPV6:-0}" = 1 ]; then
    ip netns exec "$1" sysctl -qw net.ipv6.conf.all.forwarding=1
  else
    ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  fi
}

# _topo_link NS1 IF1 ADDR1 NS2 IF2 ADDR2: a veth pair between two namespaces.
_topo_link() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# The STUN server's two addresses, on inet's side of its link to the router.
_topo_inet() {
  ip -n "$TOPO_NS_INET" addr add "$TOPO_STUN_A/24" dev eth0
  ip -n "$TOPO_NS_INET" addr add "$TOPO_STUN_B/24" dev eth0
  topo_spawn inet stund stund -h "$TOPO_STUN_A" -a "$TOPO_STUN_B"
}

# nftables rules of the router (namespace $1, LAN net $2, WAN interface wan0)
# for the NAT behaviour $3. Each rule set explains why it behaves as named.
_topo_nat_rules() {
  local ns=$1 lannet=$2 behaviour=$3
  {
    cat <<EOF
table ip quillmoor_nat {
	# The router's own input from the WAN: answers to its own traffic, and
	# the STUN server's answers to miniupnpd's probes, which come to the
	# router's ephemeral ports ($TOPO_ROUTER_PORTS) also from the server's
	# other address. Everything else is dropped, not refused: an ICMP answer
	# would confirm a conntrack entry for the unsolicited packet, and the
	# next packet the LAN sends from that port would get a new external port,
	# which makes a cone NAT look symmetric.
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "wan0" ct state established,related accept
		iifname "wan0" ip saddr { $TOPO_STUN_A, $TOPO_STUN_B } udp dport $TOPO_ROUTER_PORTS accept
		iifname "wan0" drop
	}
EOF
    case "$behaviour" in
      none)
        # Plain routing: every packet passes both ways untouched.
        ;;
      firewall)
        cat <<EOF
	# Stateful firewall, no translation: the LAN keeps its public address
	# (mapped address = local address), but inbound UDP passes only as an
	# answer on an existing conntrack entry, i.e. from exactly the address
	# and port that was sent to: a "symmetric UDP firewall".
	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "wan0" ct state established,related accept
		iifname "wan0" ct status dnat accept
		iifname "wan0" meta l4proto udp drop
	}
EOF
        ;;
      *)
        cat <<EOF
	chain forward {
		type filter hook forward priority filter; policy accept;
		# Answers to LAN traffic, and anything a port mapping (DNAT) lets
		# in, reach the LAN; all other inbound traffic is dropped. This
		# accept is needed here even though miniupnpd accepts its own
		# mappings in its table: an accept in one table does not override a
		# drop in another.
		iifname "wan0" ct state established,related accept
		iifname "wan0" ct status dnat accept
		iifname "wan0" drop
EOF
        [ "$behaviour" = udp-blocked ] && cat <<EOF
		# No UDP from the LAN leaves: the STUN server is never reached.
		# The router's own traffic (miniupnpd's STUN probes) is not
		# forwarded and still passes, so the router grants mappings.
		iifname "lan0" oifname "wan0" meta l4proto udp drop
EOF
        cat <<EOF
	}
	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
EOF
        if [ "$behaviour" = symmetric ]; then
          cat <<EOF
		# fully-random picks a new random external port for every new
		# conntrack entry, i.e. for every new destination address or port:
		# the STUN server sees another port at its other address ("symmetric").
		oifname "wan0" ip saddr $lannet masquerade fully-random
EOF
        else
          cat <<EOF
		# Masquerade keeps the source port when it is free and maps a LAN
		# endpoint to the same external port for every destination
		# (endpoint-independent mapping). Inbound packets pass only through
		# the conntrack entry of each destination address and port, so on
		# its own it filters by remote address and port: "port-restricted
		# cone". Only LAN sources are translated, so the router's own
		# traffic (miniupnpd's STUN test) keeps its address and ports.
		oifname "wan0" ip saddr $lannet masquerade
EOF
        fi
        echo "	}"
        case "$behaviour" in
          full-cone)
            cat <<EOF
	# Full cone: every external port that a LAN endpoint used is learned
	# (external port -> LAN address and port) from its outbound packets, and
	# inbound UDP from ANY remote address to a learned port is forwarded to
	# that LAN endpoint: filtering is endpoint independent.
	map cone {
		type inet_service : ipv4_addr . inet_service
		flags dynamic,timeout
		timeout 2m
	}
	chain learn {
		type filter hook postrouting priority srcnat + 10; policy accept;
		# After srcnat, so the reply tuple holds the external port.
		oifname "wan0" meta l4proto udp ct original ip saddr $lannet update @cone { ct reply proto-dst : ct original ip saddr . ct original proto-src }
	}
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		iifname "wan0" meta l4proto udp dnat ip to udp dport map @cone
	}
EOF
            ;;
          restricted)
            cat <<EOF
	# Restricted cone: each remote ADDRESS a LAN endpoint sent to is learned
	# together with the external port (remote address . external port -> LAN
	# address and port); inbound UDP from that address, from any of its
	# ports, is forwarded to the LAN endpoint. Other addresses are dropped.
	map cone {
		type ipv4_addr . inet_service : ipv4_addr . inet_service
		flags dynamic,timeout
		timeout 2m
	}
	chain learn {
		type filter hook postrouting priority srcnat + 10; policy accept;
		# After srcnat, so the reply tuple holds the external port.
		oifname "wan0" meta l4proto udp ct original ip saddr $lannet update @cone { ip daddr . ct reply proto-dst : ct original ip saddr . ct original proto-src }
	}
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		iifname "wan0" meta l4proto udp dnat ip to ip saddr . udp dport map @cone
	}
EOF
            ;;
        esac
        ;;
    esac
    echo "}"
  } | ip netns exec "$ns" nft -f -
}

# The table whose regular chains miniupnpd fills with one rule per mapping.
# miniupnpd creates no table itself; the base chains only jump to its chains.
_topo_mapping_table() {
  ip netns exec "$1" nft -f - <<EOF
table inet $TOPO_MAP_TABLE {
	chain forward_upnp { }
	chain prerouting_upnp { }
	chain postrouting_upnp { }
	chain forward { type filter hook forward priority filter - 1; policy accept; jump forward_upnp; }
	chain prerouting { type nat hook prerouting priority dstnat - 1; policy accept; jump prerouting_upnp; }
	chain postrouting { type nat hook postrouting priority srcnat - 1; policy accept; jump postrouting_upnp; }
}
EOF
}

# miniupnpd in the router: UPnP IGD, and NAT-PMP and PCP unless $3 is "no",
# on lan0 ($2: LAN net).
# The WAN address is in a documentation range, which miniupnpd treats as
# unusable; ext_perform_stun makes it ask the STUN server for the address
# instead, and then it grants mappings.
_topo_miniupnpd() {
  local ns=$1 lannet=$2 natpmp=$3
  _topo_mapping_table "$ns"
  cat >"$TOPO_DIR/miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_upnp=yes
enable_natpmp=$natpmp
secure_mode=yes
ipv6_disable=yes
system_uptime=no
bitrate_down=1590000
bitrate_up=999999
ext_perform_stun=yes
ext_stun_host=$TOPO_STUN_A
ext_stun_port=3478
lease_file=$TOPO_DIR/miniupnpd.leases
upnp_table_name=$TOPO_MAP_TABLE
upnp_nat_table_name=$TOPO_MAP_TABLE
upnp_forward_chain=forward_upnp
upnp_nat_chain=prerouting_upnp
upnp_nat_postrouting_chain=postrouting_upnp
uuid=3f1c7a2e-5b4d-4e6f-8a9b-0c1d2e3f4a5b
allow 1024-65535 $lannet 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  topo_spawn router miniupnpd miniupnpd -f "$TOPO_DIR/miniupnpd.conf" -P "$TOPO_DIR/miniupnpd.daemon.pid" -d
  # Its sockets open after the STUN test, NAT-PMP/PCP last.
  local ready="Listening for NAT-PMP/PCP traffic" i
  [ "$natpmp" = yes ] || ready="HTTP listening on port"
  for i in $(seq 1 100); do
    grep -q "$ready" "$TOPO_DIR/miniupnpd.log" 2>/dev/null && return 0
    sleep 0.1
  done
  _topo_log "miniupnpd did not come up:"
  cat "$TOPO_DIR/miniupnpd.log" >&2
  return 1
}

topo_up() {
  local variant=$1 lannet behaviour mapper=miniupnpd
  case "$variant" in
    open) behaviour=none mapper=none ;;
    sym-firewall) behaviour=firewall mapper=none ;;
    udp-blocked | full-cone | restricted | port-restricted | symmetric) behaviour=$variant ;;
    double-nat) behaviour=port-restricted mapper=none ;;
    no-mapping) behaviour=port-restricted mapper=none ;;
    *) _topo_log "unknown variant '$variant'"; return 1 ;;
  esac
  mapper=${TOPO_MAPPER:-$mapper}

  [ -n "${TOPO_WATCH_DIR:-}" ] || topo_watch || return 1
  _topo_traps

  TOPO_SUFFIX="${variant}-$$-${RANDOM}"
  TOPO_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-topo.XXXXXX")
  echo "$TOPO_DIR" >>"$TOPO_WATCH_DIR/topologies"
  TOPO_NS_LAN="qm-lan-$TOPO_SUFFIX"
  TOPO_NS_ROUTER="qm-router-$TOPO_SUFFIX"
  TOPO_NS_INET="qm-inet-$TOPO_SUFFIX"
  TOPO_NS_OUTER=""
  echo "$TOPO_NS_LAN $TOPO_NS_ROUTER $TOPO_NS_INET" >"$TOPO_DIR/namespaces"

  _topo_ns_add "$TOPO_NS_LAN"
  _topo_ns_add "$TOPO_NS_ROUTER"
  _topo_ns_add "$TOPO_NS_INET"
  # The router's own ephemeral ports stay out of the range the LAN host uses
  # (32768-60999), see the input chain of the NAT rules.
  topo_router sysctl -qw net.ipv4.ip_local_port_range="${TOPO_ROUTER_PORTS/-/ }"

  if [ "$behaviour" = none ] || [ "$behaviour" = firewall ]; then
    lannet=198.51.100.0/24 TOPO_LAN_IP=198.51.100.2 TOPO_GW_IP=198.51.100.1
  else
    lannet=192.168.1.0/24 TOPO_LAN_IP=192.168.1.2 TOPO_GW_IP=192.168.1.1
  fi
  _topo_link "$TOPO_NS_LAN" eth0 "$TOPO_LAN_IP/24" "$TOPO_NS_ROUTER" lan0 "$TOPO_GW_IP/24"
  ip -n "$TOPO_NS_LAN" route add default via "$TOPO_GW_IP"

  if [ "$variant" = double-nat ]; then
    # The router's WAN side is a private net; the outer router masquerades
    # it once more towards inet.
    TOPO_NS_OUTER="qm-outer-$TOPO_SUFFIX"
    echo "$TOPO_NS_OUTER" >>"$TOPO_DIR/namespaces"
    _topo_ns_add "$TOPO_NS_OUTER"
    TOPO_WAN_IP=10.0.0.2
    _topo_link "$TOPO_NS_ROUTER" wan0 "$TOPO_WAN_IP/24" "$TOPO_NS_OUTER" lan0 10.0.0.1/24
    ip -n "$TOPO_NS_ROUTER" route add default via 10.0.0.1
    TOPO_PUBLIC_IP=192.0.2.1
    _topo_link "$TOPO_NS_OUTER" wan0 "$TOPO_PUBLIC_IP/24" "$TOPO_NS_INET" eth0 "$TOPO_INET_GW/24"
    ip -n "$TOPO_NS_OUTER" route add default via "$TOPO_INET_GW"
    _topo_nat_rules "$TOPO_NS_OUTER" 10.0.0.0/24 port-restricted
  else
    TOPO_WAN_IP=192.0.2.1
    _topo_link "$TOPO_NS_ROUTER" wan0 "$TOPO_WAN_IP/24" "$TOPO_NS_INET" eth0 "$TOPO_INET_GW/24"
    ip -n "$TOPO_NS_ROUTER" route add default via "$TOPO_INET_GW"
    if [ "$behaviour" = none ] || [ "$behaviour" = firewall ]; then
      TOPO_PUBLIC_IP=$TOPO_LAN_IP
      ip -n "$TOPO_NS_INET" route add "$lannet" via "$TOPO_WAN_IP"
    else
      TOPO_PUBLIC_IP=$TOPO_WAN_IP
    fi
  fi
  _topo_inet
  _topo_nat_rules "$TOPO_NS_ROUTER" "$lannet" "$behaviour"

  if [ "${TOPO_IPV6:-0}" = 1 ]; then
    # Only the default route matters: it makes the IPv6 gateway a PCP server.
    TOPO_LAN_IP6=2001:db8:1::2 TOPO_GW_IP6=2001:db8:1::1
    ip -n "$TOPO_NS_ROUTER" addr add "$TOPO_GW_IP6/64" dev lan0 nodad
    ip -n "$TOPO_NS_LAN" addr add "$TOPO_LAN_IP6/64" dev eth0 nodad
    ip -n "$TOPO_NS_LAN" -6 route add default via "$TOPO_GW_IP6"
  fi

  # stund must listen before miniupnpd runs its STUN test.
  local i
  for i in $(seq 1 50); do
    topo_inet ss -uln | grep -q "$TOPO_STUN_B:3479" && break
    sleep 0.1
  done
  case "$mapper" in
    miniupnpd) _topo_miniupnpd "$TOPO_NS_ROUTER" "$lannet" yes || return 1 ;;
    upnp-only) _topo_miniupnpd "$TOPO_NS_ROUTER" "$lannet" no || return 1 ;;
  esac
  return 0
}

topo_mappings() {
  topo_router nft list table inet "$TOPO_MAP_TABLE" 2>/dev/null |
    awk '/chain (forward|prerouting|postrouting)_upnp/ {inside=1; next} inside && /}/ {inside=0} inside && NF'
  # The scripted gateway of the whole-network tests keeps its rules apart.
  topo_router nft list table ip quillmoor_gateway 2>/dev/null |
    awk '/chain (mappings|outbound)/ {inside=1; next} inside && /}/ {inside=0} inside && NF && !/type nat/'
  [ -s "$TOPO_DIR/miniupnpd.leases" ] && cat "$TOPO_DIR/miniupnpd.leases"
  return 0
}

# topo_wait_no_mappings [TENTHS]: waits up to TENTHS tenths of a second
# (2 s by default) for the router to hold no mapping (a deletion request may
# still be on its way when the client ends); true when none is left.
topo_wait_no_mappings() {
  local i
  for i in $(seq 1 "${1:-20}"); do
    [ -z "$(topo_mappings)" ] && return 0
    sleep 0.1
  done
  return 1
}

topo_down() {
  # Runs from a trap, possibly under the caller's set -e: nothing here may stop it.
  local -
  set +e
  [ -n "${TOPO_DIR:-}" ] && [ -d "$TOPO_DIR" ] || return 0
  local pidfile pid ns
  for pidfile in "$TOPO_DIR"/*.pid; do
    [ -e "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in $(cat "$TOPO_DIR/namespaces" 2>/dev/null); do
    # Whatever else still runs inside our own namespaces (started by the test).
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    # A case's own resolv.conf (lib/cases.sh).
    rm -rf "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null
  [ -n "${TOPO_KEEP_LOGS:-}" ] && cp -r "$TOPO_DIR" "$TOPO_KEEP_LOGS" 2>/dev/null
  rm -rf "$TOPO_DIR"
  TOPO_DIR=""
  return 0
}
