# shellcheck shell=bash
# The whole-network cases: each is a topology variant (lib/topology.sh) with
# its mapping service. Source lib/topology.sh first.
#
#   case_up CASE PCP_GATEWAY   builds the network of CASE; sets CASE_VARIANT
#
# Cases: the topology variants themselves, plus
#   upnp-only      port-restricted NAT, miniupnpd with UPnP IGD only
#   bidirectional  port-restricted NAT, the scripted PCP gateway with SNAT
#   ipv6           port-restricted NAT, lan also has an IPv6 default route
#   pcp-ipv6       port-restricted NAT, miniupnpd with UPnP IGD only, and the
#                  scripted PCP gateway granting IPv6 external addresses
# The mapping comes from miniupnpd's PCP unless said otherwise; in double-nat
# the inner router is the scripted PCP gateway, which reports its own
# private WAN address.

CASES="open sym-firewall udp-blocked full-cone restricted port-restricted symmetric double-nat no-mapping upnp-only bidirectional ipv6 pcp-ipv6"

case_up() {
  local name=$1 gateway=$2
  CASE_VARIANT=$name
  case "$name" in
    upnp-only) CASE_VARIANT=port-restricted; export TOPO_MAPPER=upnp-only ;;
    bidirectional) CASE_VARIANT=port-restricted; export TOPO_MAPPER=none ;;
    ipv6) CASE_VARIANT=port-restricted; export TOPO_IPV6=1 ;;
    pcp-ipv6) CASE_VARIANT=port-restricted; export TOPO_MAPPER=upnp-only ;;
  esac
  topo_up "$CASE_VARIANT" || return 1
  case "$name" in
    double-nat) topo_spawn router pcp_gateway "$gateway" "$TOPO_GW_IP" wan0 "$TOPO_WAN_IP" ;;
    # Its SNAT rule makes the host port leave through the external port.
    bidirectional) topo_spawn router pcp_gateway "$gateway" "$TOPO_GW_IP" wan0 "$TOPO_WAN_IP" --snat ;;
    pcp-ipv6) topo_spawn router pcp_gateway "$gateway" "$TOPO_GW_IP" wan0 2001:db8:ffff::1 ;;
    *) return 0 ;;
  esac
  local i
  for i in $(seq 1 50); do
    grep -q listening "$TOPO_DIR/pcp_gateway.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the scripted PCP gateway did not come up" >&2
  return 1
}
