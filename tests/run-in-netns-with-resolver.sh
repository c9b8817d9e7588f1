#!/bin/sh
# As run-in-netns.sh, with a private mount namespace as well in which the
# file RESOLV_CONF is mounted over /etc/resolv.conf, so that the command's
# name lookups go to the name servers it names (in the new namespace).
# Usage: run-in-netns-with-resolver.sh RESOLV_CONF COMMAND...
resolv_conf=$1
shift
exec unshare --net --mount sh -c 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"' \
  "$resolv_conf" "$@"
