#!/usr/bin/env bash
# Sets up, builds and starts Vornix headless; its runtime root is build/bin. Prints the front
# end's address and one short line per change of what it is doing; the full log is in
# build/bin/logs, and warnings and errors also show here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja >/dev/null
# Only what runs: the program (with its PDF helper), its command-line client and the
# dictionaries; no test programs, even in a build directory configured with them.
echo "Building Vornix (the output is in $BUILD/run-build.log)..."
if ! cmake --build "$BUILD" -j "$(nproc)" --target vornix vornix-invoke vornix_dicts >"$BUILD/run-build.log" 2>&1; then
  tail -n 40 "$BUILD/run-build.log"
  echo "The build failed; see $BUILD/run-build.log"
  exit 1
fi
BIN="$BUILD/bin"
# Warnings and errors of the program reach the terminal; every other line stays in the log file.
"$BIN/vornix" --hidden "$@" 2> >(grep --line-buffered -E '^[^ ]+ +(WARN|ERROR) ' >&2) &
PID=$!
trap 'kill -TERM $PID 2>/dev/null' INT TERM
until [ -f "$BIN/vornix.bridge" ] || ! kill -0 $PID 2>/dev/null; do sleep 0.2; done
echo "Call it from another terminal:  $BIN/vornix-invoke get_version '{}'"
python3 scripts/run-status.py "$BIN" "$PID" &
STATUS=$!
set +e
CODE=0
while kill -0 $PID 2>/dev/null; do
  wait $PID
  CODE=$?
done
kill $STATUS 2>/dev/null
wait $STATUS 2>/dev/null
exit $CODE
