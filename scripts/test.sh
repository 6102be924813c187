#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
# Let ccache reuse objects across clones of the tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DVORNIX_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600
# Only reached when ctest passed (set -e): a short sanitized fuzz run of every fuzz target.
echo "test.sh: the tests passed; now the fuzz build and a short run of every fuzz target"
bash scripts/fuzz-smoke.sh
