# shellcheck shell=bash
# The whole-network cases: each is a topology variant (lib/topology.sh) with
# its mapping service. Source lib/topology.sh first.
#
#   case_up CASE PCP_GATEWAY [UPNP_DEVICE [DNS_SERVER]]   builds the network of
#                              CASE; sets CASE_VARIANT (UPNP_DEVICE: for the
#                              upnp-device-* cases, DNS_SERVER: for the dns-* cases)
#
# Cases: the topology variants themselves, plus
#   upnp-only      port-restricted NAT, miniupnpd with UPnP IGD only
#   bidirectional  port-restricted NAT, the scripted PCP gateway with SNAT
#   ipv6           port-restricted NAT, lan also has an IPv6 default route
#   pcp-ipv6       port-restricted NAT, miniupnpd with UPnP IGD only, and the
#                  scripted PCP gateway granting IPv6 external addresses
#   pcp-zero-address      full-cone NAT, the scripted PCP gateway granting
#                         the external address 0.0.0.0
#   natpmp-zero-address   the same through NAT-PMP
#   natpmp-address-refused  full-cone NAT, the scripted NAT-PMP gateway
#                         answering the address request with result 3 and
#                         0.0.0.0, then granting the mapping
#   pcp-lifetime-zero, natpmp-lifetime-zero  full-cone NAT, the scripted
#                         gateway granting lifetime 0
#   pcp-other-port        port-restricted NAT, the scripted PCP gateway with
#                         SNAT granting port 4444 instead of the one suggested
#   natpmp-other-port     the same through NAT-PMP, without SNAT
#   two-gateways-refusing  port-restricted NAT, the scripted PCP gateway
#                         granting 50 ms late, and a second gateway (second
#                         default route) refusing at once
#   two-gateways-unreachable  the same, the second gateway cut off by lan's
#                         own firewall (sending to it fails)
# The mapping comes from miniupnpd's PCP unless said otherwise; in double-nat
# the inner router is the scripted PCP gateway, which reports its own
# private WAN address. CASE_GRANTED_PORT is set when the gateway grants
# another external port than the one suggested.
#
# The upnp-device-* cases: port-restricted NAT without a mapping service of
# its own, and the scripted UPnP gateway (upnp_device) in the router, which
#   upnp-device-no-wan-address  grants mappings but reports an empty WAN address text
#   upnp-device-wan-text        grants mappings but reports the WAN address text "hello"
#   upnp-device-add-unanswered  accepts the AddPortMapping request and never answers it
#   upnp-device-add-refused     refuses AddPortMapping with UPnP error 718
#   upnp-device-slow-description  sends its description one byte a second
#   upnp-device-slow-add        sends its AddPortMapping answer one byte a second
#   upnp-device-endless-description  sends its description as an endless chunked body
#   upnp-device-endless-long    the same as an endless body under a Content-Length of 2000000000
#   upnp-device-endless-header  the same as a header section that never ends
#   upnp-device-endless-add     sends its AddPortMapping answer as an endless chunked body
#   upnp-device-endless-trickle sends its description as an endless chunked body, one byte a second
#   upnp-device-many-entries    answers each search with 200 entries, each with a description of
#                               almost 1 MiB
#   upnp-device-search-flood    answers each search with 50000 entries, and grants mappings
#                               but reports an empty WAN address text
#   upnp-device-late-description  sends its description over 29 s
#   upnp-device-slow-deletion   grants mappings but reports an empty WAN address text, and sends
#                               its DeletePortMapping answer one byte a second
# They are whole-network test cases only, not benchmark cases.
#
# The dns-* cases: port-restricted NAT with miniupnpd, the STUN server given
# by its name ($CASE_DNS_NAME, in TOPO_STUN), and lan's resolv.conf naming
# only the scripted name server (dns_server) in inet, which knows that name
# with the STUN server's address and
#   dns-late       answers after 3 s
#   dns-silent     never answers
#   dns-held       answers truncated (TC), accepts the TCP retry and never answers it
#   dns-trickled   answers truncated, then sends its TCP answer one byte a second
# A counter in lan's output counts the UDP packets sent to port 3478 (see
# case_stun_packets). Not benchmark cases either.

CASES="open sym-firewall udp-blocked full-cone restricted port-restricted symmetric double-nat no-mapping upnp-only bidirectional ipv6 pcp-ipv6 pcp-zero-address natpmp-zero-address natpmp-address-refused pcp-lifetime-zero natpmp-lifetime-zero pcp-other-port natpmp-other-port two-gateways-refusing two-gateways-unreachable"

CASE_GW2_IP=192.168.1.3
CASE_DNS_IP=203.0.113.53
CASE_DNS_NAME=stun.quillmoor.test

# _case_wait_listening NAME WHAT: waits until the process NAME (topo_spawn) logs "listening".
_case_wait_listening() {
  local i
  for i in $(seq 1 50); do
    grep -q listening "$TOPO_DIR/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 did not come up" >&2
  return 1
}

# The scripted name server in inet (options: its way of answering), named
# by lan's own resolv.conf: "ip netns exec" mounts /etc/netns/NS/resolv.conf
# over /etc/resolv.conf (topo_down removes it). Another case may remove an
# empty /etc/netns at the same moment: hence the tries.
_case_name_server() {
  local dns_server=$1 i
  shift
  ip -n "$TOPO_NS_INET" addr add "$CASE_DNS_IP/24" dev eth0
  topo_spawn inet dns_server "$dns_server" "$CASE_DNS_IP" "$CASE_DNS_NAME" "$TOPO_STUN_A" "$@"
  _case_wait_listening dns_server "the scripted name server" || return 1
  for i in 1 2 3; do
    mkdir -p "/etc/netns/$TOPO_NS_LAN" 2>/dev/null \
      && echo "nameserver $CASE_DNS_IP" >"/etc/netns/$TOPO_NS_LAN/resolv.conf" 2>/dev/null && break
  done
  [ -s "/etc/netns/$TOPO_NS_LAN/resolv.conf" ] || return 1
  topo_lan nft -f - <<EOF || return 1
table ip quillmoor_stun_count {
	chain output {
		type filter hook output priority filter; policy accept;
		udp dport 3478 counter
	}
}
EOF
  TOPO_STUN="$CASE_DNS_NAME:3478"
}

# case_stun_packets: how many UDP packets lan sent to port 3478 (dns-* cases).
case_stun_packets() {
  topo_lan nft list table ip quillmoor_stun_count | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

# A second gateway on lan's link: another address of the router, and a
# second default route through it behind the first.
_case_second_gateway() {
  ip -n "$TOPO_NS_ROUTER" addr add "$CASE_GW2_IP/24" dev lan0
  ip -n "$TOPO_NS_LAN" route add default via "$CASE_GW2_IP" metric 100
}

case_up() {
  local name=$1 gateway=$2 upnp_device=${3:-} dns_server=${4:-}
  CASE_VARIANT=$name
  case "$name" in
    dns-*) CASE_VARIANT=port-restricted ;;
    upnp-device-*) CASE_VARIANT=port-restricted; export TOPO_MAPPER=none ;;
    upnp-only) CASE_VARIANT=port-restricted; export TOPO_MAPPER=upnp-only ;;
    bidirectional) CASE_VARIANT=port-restricted; export TOPO_MAPPER=none ;;
    ipv6) CASE_VARIANT=port-restricted; export TOPO_IPV6=1 ;;
    pcp-ipv6) CASE_VARIANT=port-restricted; export TOPO_MAPPER=upnp-only ;;
    *-zero-address | natpmp-address-refused | *-lifetime-zero) CASE_VARIANT=full-cone; export TOPO_MAPPER=none ;;
    *-other-port | two-gateways-*) CASE_VARIANT=port-restricted; export TOPO_MAPPER=none ;;
  esac
  topo_up "$CASE_VARIANT" || return 1
  local -a options
  case "$name" in
    double-nat) options=("$TOPO_WAN_IP") ;;
    # Its SNAT rule makes the host port leave through the external port.
    bidirectional) options=("$TOPO_WAN_IP" --snat) ;;
    pcp-ipv6) options=(2001:db8:ffff::1) ;;
    pcp-zero-address) options=(0.0.0.0) ;;
    natpmp-zero-address) options=(0.0.0.0 --natpmp) ;;
    natpmp-address-refused) options=(0.0.0.0 --natpmp --address-result 3) ;;
    pcp-lifetime-zero) options=("$TOPO_WAN_IP" --lifetime 0) ;;
    natpmp-lifetime-zero) options=("$TOPO_WAN_IP" --natpmp --lifetime 0) ;;
    pcp-other-port) CASE_GRANTED_PORT=4444; options=("$TOPO_WAN_IP" --snat --port 4444) ;;
    natpmp-other-port) CASE_GRANTED_PORT=4444; options=("$TOPO_WAN_IP" --natpmp --port 4444) ;;
    two-gateways-*) options=("$TOPO_WAN_IP" --delay 50) ;;
    upnp-device-*)
      case "$name" in
        upnp-device-no-wan-address) options=(--wan "") ;;
        upnp-device-wan-text) options=(--wan hello) ;;
        upnp-device-add-unanswered) options=(--withhold AddPortMapping) ;;
        upnp-device-add-refused) options=(--refuse-add 718) ;;
        upnp-device-slow-description) options=(--trickle description) ;;
        upnp-device-slow-add) options=(--trickle AddPortMapping) ;;
        upnp-device-endless-description) options=(--endless description chunked) ;;
        upnp-device-endless-long) options=(--endless description long) ;;
        upnp-device-endless-header) options=(--endless description header) ;;
        upnp-device-endless-add) options=(--endless AddPortMapping chunked) ;;
        upnp-device-endless-trickle) options=(--endless description chunked --trickle description) ;;
        upnp-device-many-entries) options=(--entries 200 --padding 1040000) ;;
        upnp-device-search-flood) options=(--entries 50000 --wan "") ;;
        upnp-device-late-description) options=(--trickle description --trickle-for 29000) ;;
        upnp-device-slow-deletion) options=(--wan "" --trickle DeletePortMapping) ;;
      esac
      topo_spawn router upnp_device "$upnp_device" "$TOPO_GW_IP" "${options[@]}"
      _case_wait_listening upnp_device "the scripted UPnP device"
      return
      ;;
    dns-*)
      case "$name" in
        dns-late) options=(--delay 3000) ;;
        dns-silent) options=(--silent) ;;
        dns-held) options=(--hold-tcp) ;;
        dns-trickled) options=(--trickle-tcp) ;;
      esac
      _case_name_server "$dns_server" "${options[@]}"
      return
      ;;
    *) return 0 ;;
  esac
  topo_spawn router pcp_gateway "$gateway" "$TOPO_GW_IP" wan0 "${options[@]}"
  _case_wait_listening pcp_gateway "the scripted PCP gateway" || return 1
  case "$name" in
    two-gateways-refusing)
      _case_second_gateway
      topo_spawn router pcp_refuser "$gateway" "$CASE_GW2_IP" wan0 "$TOPO_WAN_IP" --refuse
      _case_wait_listening pcp_refuser "the second scripted PCP gateway" || return 1
      ;;
    two-gateways-unreachable)
      _case_second_gateway
      # Dropped on its way out, so that sending to it fails (EPERM).
      topo_lan nft -f - <<EOF || return 1
table ip quillmoor_lan {
	chain output {
		type filter hook output priority filter; policy accept;
		ip daddr $CASE_GW2_IP udp dport 5351 drop
	}
}
EOF
      ;;
  esac
  return 0
}
