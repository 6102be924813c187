#!/usr/bin/env bash
# End-to-end timing of full-text indexing through the running program against lumbra-tool.
#   bench/fts_index.sh BIN_DIR CORPUS_DIR [WORK_DIR] [DICT_DIR]
# BIN_DIR holds vornix, vornix-invoke and lumbra-tool (a build's bin/); it is linked so the program
# runs with a runtime root of its own. CORPUS_DIR comes from bench/make-corpus.sh. DICT_DIR holds
# the compiled segmentation dictionaries (data/dicts of a built tree), copied when given.
# Prints one table row per figure.
set -euo pipefail
BIN=${1:?usage: fts_index.sh BIN_DIR CORPUS_DIR [WORK_DIR] [DICT_DIR]}
CORPUS=$(cd "${2:?usage: fts_index.sh BIN_DIR CORPUS_DIR [WORK_DIR] [DICT_DIR]}" && pwd)
WORK=${3:-/var/tmp/vx-fts-bench}
DICTS=${4:-}
ROOT=$WORK/runtime
rm -rf "$ROOT" "$WORK/tool-index"
mkdir -p "$ROOT"
# Linked, not copied, where the file system allows it (the binaries hold their debug information).
cp -al "$BIN"/. "$ROOT"/ 2>/dev/null || cp -a "$BIN"/. "$ROOT"/
if [ -n "$DICTS" ]; then mkdir -p "$ROOT/data/dicts" && cp -a "$DICTS"/. "$ROOT/data/dicts"/; fi

seconds() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
row() { printf '| %-40s | %14s |\n' "$1" "$2"; }
kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
# user + system CPU seconds of a process so far (less sensitive to the machine's load than wall time)
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"; }
q() { sqlite3 "$ROOT/data/vornix.db" "$1" 2>/dev/null || echo 0; }

BYTES=$(find "$CORPUS" -type f ! -name '.*' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
FILES=$(find "$CORPUS" -type f ! -name '.*' | wc -l)
# Warm the page cache with the files' contents, not their names alone: the program reads them
# first and the tool after it, so a cold cache (this host pages out file data left unused for a
# minute) would be paid by the program alone.
find "$CORPUS" -type f -exec cat {} + > /dev/null

"$ROOT/vornix" --hidden > "$WORK/vornix.out" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$ROOT/vornix.bridge" ] && break; sleep 0.1; done
sleep 4  # the daemon starts about 3 s after the program

STEAL0=$(python3 "$(dirname "$0")/host_steal.py" snap)
t0=$(seconds)
c0=$(cpu $PID)
"$ROOT/vornix-invoke" add_scan_directory "{\"path\":\"$CORPUS\"}" > /dev/null
peak=0
# Polled every 0.1 s with one query, so the end is seen within about 0.1 s of the last commit.
while :; do
  sleep 0.1
  rss=$(kb $PID VmRSS); [ "${rss:-0}" -gt "$peak" ] && peak=$rss
  state=$(q "SELECT (SELECT COUNT(*) FROM file_fts_tasks) > 0
                AND NOT EXISTS (SELECT 1 FROM file_fts_tasks WHERE status IN ('pending', 'processing', 'committing', 'pending_delete', 'processing_delete'))
                AND NOT EXISTS (SELECT 1 FROM scan_jobs WHERE status IN ('queued', 'running'))")
  [ "$state" = 1 ] && break
done
t1=$(seconds)
PROGRAM_CPU=$(python3 -c "print(f'{$(cpu $PID)-$c0:.2f}')")
STEAL_PROGRAM=$(python3 "$(dirname "$0")/host_steal.py" share "$STEAL0")
ELAPSED=$(python3 -c "print(f'{$t1-$t0:.2f}')")
sleep 10
IDLE_RSS=$(kb $PID VmRSS)
HWM=$(kb $PID VmHWM)
kill $PID; wait $PID 2>/dev/null || true
trap - EXIT
INDEX_BYTES=$(du -sb "$ROOT/data/fts" | cut -f1)
DONE=$(q "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'")
FAILED=$(q "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'failed'")

"$ROOT/lumbra-tool" create "$WORK/tool-index" > /dev/null
# Wall and CPU time of the tool's run, measured around the child alone.
STEAL0=$(python3 "$(dirname "$0")/host_steal.py" snap)
read -r TOOL TOOL_CPU < <(python3 -c 'import resource, subprocess, sys, time
t0 = time.monotonic()
subprocess.run(sys.argv[2:], stdout=open(sys.argv[1], "w"), stderr=subprocess.STDOUT)
t1 = time.monotonic()
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{t1 - t0:.2f} {r.ru_utime + r.ru_stime:.2f}")' "$WORK/tool.out" "$ROOT/lumbra-tool" add "$WORK/tool-index" --threads 4 "$CORPUS")

STEAL_TOOL=$(python3 "$(dirname "$0")/host_steal.py" share "$STEAL0")

mbs() { python3 -c "print(f'{$BYTES/1048576/$1:.2f}')"; }
echo "| figure ($FILES files, $((BYTES / 1048576)) MB) | value |"
echo "|---|---|"
row "program: add to every task done (s)" "$ELAPSED"
row "program: MB/s" "$(mbs "$ELAPSED")"
row "lumbra-tool add --threads 4 (s)" "$TOOL"
row "lumbra-tool: MB/s" "$(mbs "$TOOL")"
row "program CPU, add to done (s, user+sys)" "$PROGRAM_CPU"
row "lumbra-tool CPU (s, user+sys)" "$TOOL_CPU"
row "program / tool throughput" "$(python3 -c "print(f'{$TOOL/$ELAPSED*100:.0f}%')")"
row "tasks done / failed" "$DONE / $FAILED"
row "peak RSS (MB, sampled / VmHWM)" "$((peak / 1024)) / $((HWM / 1024))"
row "RSS 10 s after idle (MB)" "$((IDLE_RSS / 1024))"
row "data/fts size / corpus bytes" "$(python3 -c "print(f'{$INDEX_BYTES/$BYTES:.2f}x')")"
row "host steal, program / tool run (% busy)" "$STEAL_PROGRAM / $STEAL_TOOL"
