#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillmoor needs.
# Idempotent: does nothing (and prints nothing) when all packages are present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
  libminiupnpc-dev
  # run
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window
  # tests
  qml6-module-qttest googletest libgtest-dev xvfb xauth x11-apps imagemagick
  clang libclang-rt-14-dev valgrind
  iproute2 nftables conntrack stun-server miniupnpd-nftables miniupnpc
  util-linux procps psmisc time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# Server packages must not start their system services: tests run their own instances.
policy=/usr/sbin/policy-rc.d
# A policy-rc.d that was there before is left alone; ours is removed however the
# script ends (a failed install included), or no service would start again.
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod +x "$policy"
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
