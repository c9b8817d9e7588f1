# shellcheck shell=bash
# The whole-network cases: each is a topology variant (lib/topology.sh) with
# its mapping service. Source lib/topology.sh first.
#
#   case_up CASE PCP_GATEWAY [UPNP_DEVICE]   builds the network of CASE; sets
#                              CASE_VARIANT (UPNP_DEVICE: for the upnp-device-* cases)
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
#
# UPNP_DEVICE_CASES: port-restricted NAT without a mapping service of its
# own, and the scripted UPnP gateway (upnp_device) in the router, which
#   upnp-device-no-wan-address  grants mappings but reports an empty WAN address text
#   upnp-device-add-unanswered  accepts the AddPortMapping request and never answers it
#   upnp-device-add-refused     refuses AddPortMapping with UPnP error 718
#   upnp-device-slow-description  sends its description one byte a second
#   upnp-device-slow-add        sends its AddPortMapping answer one byte a second
# They are whole-network test cases only, not benchmark cases.

CASES="open sym-firewall udp-blocked full-cone restricted port-restricted symmetric double-nat no-mapping upnp-only bidirectional ipv6 pcp-ipv6"
UPNP_DEVICE_CASES="upnp-device-no-wan-address upnp-device-add-unanswered upnp-device-add-refused upnp-device-slow-description upnp-device-slow-add"

case_up() {
  local name=$1 gateway=$2 upnp_device=${3:-}
  CASE_VARIANT=$name
  case "$name" in
    upnp-device-*) CASE_VARIANT=port-restricted; export TOPO_MAPPER=none ;;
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
    upnp-device-*)
      local options
      case "$name" in
        upnp-device-no-wan-address) options=(--wan "") ;;
        upnp-device-add-unanswered) options=(--withhold AddPortMapping) ;;
        upnp-device-add-refused) options=(--refuse-add 718) ;;
        upnp-device-slow-description) options=(--trickle description) ;;
        upnp-device-slow-add) options=(--trickle AddPortMapping) ;;
      esac
      topo_spawn router upnp_device "$upnp_device" "$TOPO_GW_IP" "${options[@]}"
      _case_wait_listening upnp_device "the scripted UPnP device"
      return
      ;;
    *) return 0 ;;
  esac
  _case_wait_listening pcp_gateway "the scripted PCP gateway"
}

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
