#!/usr/bin/env bash
# Compiler time of a build: the sum of end - start over the steps of BUILD_DIR/.ninja_log
# (the last entry of each output, as ninja keeps it). Meaningful for a clean build made with
# CCACHE_DISABLE=1; with ccache it measures cache lookups.
#   scripts/build-time.sh [BUILD_DIR] [TOP]    TOP: also list the TOP slowest steps
set -euo pipefail
log="${1:-build}/.ninja_log"
top=${2:-0}
[ -f "$log" ] || { echo "build-time: no $log" >&2; exit 1; }
awk -v top="$top" '
  NR == 1 && /^# ninja log/ { next }
  { ms[$4] = $2 - $1 }
  END {
    for (o in ms) { total += ms[o]; n++ }
    printf "%d steps, %.1f s of compiler time (%.1f min)\n", n, total / 1000, total / 60000
    if (top > 0) {
      cmd = "sort -rn | head -n " top
      for (o in ms) printf "%8.1f s  %s\n", ms[o] / 1000, o | cmd
      close(cmd)
    }
  }' "$log"
