#!/usr/bin/env bash
# Where the indexing daemon's time goes while it indexes a corpus: the running program under
# `perf record` (sampling, no call graphs), a folder added, and every full-text task done. Prints,
# for the window from the add to the last task, how busy each kind of thread was (cores in use on
# average, then second by second) and, on the engine's indexing threads, the share of the text analysis (the segmenter,
# its dictionary walk and the "kroft_analyzer" stream) against the engine's own tokenizers and
# indexing. Shows whether the analyzer is what holds the daemon back.
#   bench/fts_analyzer_share.sh BIN_DIR CORPUS_DIR [WORK_DIR]
set -euo pipefail
BIN=${1:?usage: fts_analyzer_share.sh BIN_DIR CORPUS_DIR [WORK_DIR]}
CORPUS=$(cd "${2:?usage: fts_analyzer_share.sh BIN_DIR CORPUS_DIR [WORK_DIR]}" && pwd)
WORK=${3:-/var/tmp/vx-fts-share}
ROOT=$WORK/runtime
command -v perf > /dev/null || { echo "perf is not installed" >&2; exit 1; }
rm -rf "$ROOT"; mkdir -p "$ROOT"
cp -al "$BIN"/. "$ROOT"/ 2>/dev/null || cp -a "$BIN"/. "$ROOT"/
q() { sqlite3 "$ROOT/data/vornix.db" "$1" 2>/dev/null || echo 0; }
now() { python3 -c 'import time; print(f"{time.clock_gettime(time.CLOCK_MONOTONIC):.3f}")'; }
find "$CORPUS" -type f > /dev/null

# The monotonic clock in the samples, so the window below can be cut from them.
perf record -q -F 999 -k CLOCK_MONOTONIC -o "$WORK/daemon.perf" -- "$ROOT/vornix" --hidden > "$WORK/vornix.out" 2>&1 &
PERF=$!
stop() {
  local vx
  vx=$(pgrep -P "$PERF" || true)
  [ -n "$vx" ] && kill "$vx" 2>/dev/null || true
  wait "$PERF" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 100); do [ -f "$ROOT/vornix.bridge" ] && break; sleep 0.1; done
sleep 4  # the daemon starts about 3 s after the program

t0=$(now)
"$ROOT/vornix-invoke" --root "$ROOT" add_scan_directory "{\"path\":\"$CORPUS\"}" > /dev/null
while :; do
  sleep 0.5
  total=$(q "SELECT COUNT(*) FROM file_fts_tasks")
  open=$(q "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending', 'processing', 'committing', 'pending_delete', 'processing_delete')")
  scanning=$(q "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued', 'running')")
  if [ "$total" -gt 0 ] && [ "$open" -eq 0 ] && [ "$scanning" -eq 0 ]; then break; fi
done
t1=$(now)
stop
trap - EXIT

perf script -i "$WORK/daemon.perf" -F comm,time,ip,sym,dso 2> /dev/null | python3 -c '
import collections, re, sys
t0, t1, hz = float(sys.argv[1]), float(sys.argv[2]), 999.0
line = re.compile(r"^\s*(.+?)\s+(\d+\.\d+):\s+[0-9a-f]+\s+(.*)$")
ours = re.compile(r"scanner::tokenizer|scanner::trie_cache|support::text::|block_garbled|icu_|ucase_|u_hasBinaryProperty")
threads, indexing = collections.Counter(), collections.Counter()
seconds = collections.defaultdict(collections.Counter)
for raw in sys.stdin:
    m = line.match(raw)
    if not m:
        continue
    comm, t, sym = m.group(1).strip(), float(m.group(2)), m.group(3)
    if not t0 <= t <= t1:
        continue
    kind = re.sub(r"-\d+$", "", comm)
    threads[kind] += 1
    seconds[int(t - t0)][kind] += 1
    if kind.startswith("thrd-lumbra-ind"):
        if ours.search(sym):
            indexing["text analysis (segmenter, dictionary, kroft_analyzer)"] += 1
        elif "libstemmer" in sym:
            indexing["English stemming (libstemmer, the content_en field)"] += 1
        elif "lumbra::tokenizer" in sym:
            indexing["engine tokenizers (name, path, content_en)"] += 1
        elif "lumbra::" in sym:
            indexing["engine indexing (terms, postings, segments)"] += 1
        else:
            indexing["other (allocator, kernel, libc)"] += 1
wall = t1 - t0
print(f"window: add to last task {wall:.2f} s")
print("| threads | cores busy on average |\n|---|---:|")
for k, n in threads.most_common(8):
    print(f"| {k} | {n / hz / wall:.2f} |")
top = [k for k, _ in threads.most_common(4)]
print("\n| second | " + " | ".join(top) + " |\n|---|" + "---:|" * len(top))
for sec in sorted(seconds):
    print(f"| {sec} | " + " | ".join(f"{seconds[sec][k] / hz:.2f}" for k in top) + " |")
total = sum(indexing.values()) or 1
print("\n| engine indexing threads (thrd-lumbra-ind) | share of their CPU |\n|---|---:|")
for k, n in indexing.most_common():
    print(f"| {k} | {100 * n / total:.1f} % |")
' "$t0" "$t1"
