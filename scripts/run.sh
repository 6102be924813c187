#!/usr/bin/env bash
# Sets up, builds and starts Vornix headless; its runtime root is build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
echo "Vornix runs headless with its runtime root in $BUILD/bin."
echo "Call it from another terminal:  $BUILD/bin/vornix-invoke get_version '{}'"
exec "$BUILD/bin/vornix" --hidden "$@"
