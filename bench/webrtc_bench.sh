#!/usr/bin/env bash
# Runs webrtc_bench.mjs in a network namespace of its own: lo up and a veth pair with both ends
# inside (198.18.0.1/24, 198.18.0.2/24, default route via 198.18.0.2), so Chromium has host
# candidates and nothing leaves the namespace. Needs root (unshare).
#   bench/webrtc_bench.sh [BUILD_DIR] [connections=50] [MiB=256]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
build="$(cd "$build" && pwd)"
shift || true
if [ "${VX_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VX_IN_NETNS=1 "$0" "$build" "$@"
fi
ip link set lo up
ip link add vxa type veth peer name vxb
ip addr add 198.18.0.1/24 dev vxa
ip addr add 198.18.0.2/24 dev vxb
ip link set vxa up
ip link set vxb up
ip route add default via 198.18.0.2
exec node "$here/webrtc_bench.mjs" "$build" "$@"
