#!/bin/sh
# Builds the routing table of one case inside the private network namespace
# the test runs in (two veth ends, no link outside), then runs that case.
# Usage: routes.sh CASE TEST-BINARY
set -eu
case_name=$1
binary=$2

ip link add pcpv0 type veth peer name pcpv1
ip link set pcpv0 up
ip link set pcpv1 up
ip addr add 10.0.0.2/24 dev pcpv0
ip addr add 10.0.1.2/24 dev pcpv1

case $case_name in
TwoGateways)
    ip route add default via 10.0.0.1 dev pcpv0 metric 1
    ip route add default via 10.0.1.1 dev pcpv1 metric 2
    # The same gateway on the same interface once more, and a gateway of
    # another table.
    ip route add 192.0.2.0/24 via 10.0.0.1 dev pcpv0
    ip route add default via 10.0.0.9 dev pcpv0 table 100
    ;;
Ipv6Default)
    ip -6 addr add 2001:db8::2/64 dev pcpv0 nodad
    ip route add default via 10.0.0.1 dev pcpv0
    ip -6 route add default via 2001:db8::1 dev pcpv0
    ip -6 route add 2001:db8:5::/48 via fe80::1 dev pcpv1
    ;;
ManyRoutes)
    # Hundreds of routes without gateway around the two with one: the dump
    # is several times larger than a single page.
    {
        for a in 1 2; do
            for b in $(seq 1 200); do
                echo "route add 10.$a.$b.0/24 dev pcpv0"
            done
        done
    } | ip -batch -
    ip route add default via 10.0.0.1 dev pcpv0
    ip route add 203.0.113.0/24 via 10.0.1.1 dev pcpv1
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

PCP_ROUTES_CASE=$case_name exec "$binary" --gtest_filter="Routes.$case_name"
