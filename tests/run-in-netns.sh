#!/bin/sh
# Runs a command in a fresh, private network namespace that has only the
# loopback interface (127.0.0.0/8, up). Needs root (or CAP_SYS_ADMIN).
exec unshare --net sh -c 'ip link set lo up && exec "$@"' run-in-netns "$@"
