#!/usr/bin/env bash
# Name search over generated file rows, against plocate on the same paths.
#   bench/search_names_vs_plocate.sh BENCH_BIN WORK_DIR [ROWS] [WORDS_FILE]
# BENCH_BIN is bench_search_files of a VORNIX_BENCH build. It writes ROWS synthetic `files` rows
# with their name documents under WORK_DIR/root and times name-only searches (the page's 20 rows
# loaded, as search_files does); the same paths then go through `plocate-build -p`, and
# `plocate -d DB -l 20 QUERY` (a substring of the whole path) is timed per query with its process start, over the same queries.
# Without WORDS_FILE the words are the ASCII words of the licence texts this machine has.
# With VORNIX_BIN set to a build's bin/ the same queries also go through the running program
# (bench/search_names_e2e.py: search_files over the bridge, on the same rows).
# With NAMES_BUILD=actor the documents are written as the program writes them (upserts through the
# index actor, a commit every 1,000) and the idle compaction runs until it stops before the
# searches are timed (bench_search_files names-actor); the default is one writer and one commit.
set -euo pipefail
BENCH=${1:?usage: search_names_vs_plocate.sh BENCH_BIN WORK_DIR [ROWS] [WORDS_FILE]}
WORK=${2:?usage: search_names_vs_plocate.sh BENCH_BIN WORK_DIR [ROWS] [WORDS_FILE]}
ROWS=${3:-1000000}
WORDS=${4:-}
rm -rf "$WORK"
mkdir -p "$WORK/root/data/fts"
# The in-process search analyses queries with the program's dictionaries, as the program does.
DICTS=$(dirname "$BENCH")/../bin/data/dicts
[ -d "$DICTS" ] && cp -a "$DICTS" "$WORK/root/data/dicts"
if [ -z "$WORDS" ]; then
  WORDS=$WORK/words.txt
  cat /usr/share/common-licenses/* | tr -cs 'A-Za-z' '\n' | tr 'A-Z' 'a-z' | awk 'length($0) >= 4' | sort -u > "$WORDS"
fi
echo "words: $(wc -l < "$WORDS")  rows: $ROWS"

echo "--- vornix name-only search (search_with_fuzzy_fallback + the page's rows), ms"
STEAL=$(dirname "$0")/host_steal.py
STEAL0=$(python3 "$STEAL" snap)
if [ "${NAMES_BUILD:-}" = actor ]; then
  "$BENCH" names-actor "$WORK/root" "$ROWS" "$WORDS"
else
  "$BENCH" names "$WORK/root" "$ROWS" "$WORDS"
fi
echo "host steal over the build and the searches: $(python3 "$STEAL" share "$STEAL0")% of busy CPU time"

if [ -n "${VORNIX_BIN:-}" ]; then
  echo "--- vornix search_files through the running program, ms"
  python3 "$(dirname "$0")/search_names_e2e.py" "$VORNIX_BIN" "$WORK/root" "$WORDS" --prog "$WORK/prog"
fi

# The driver's query list: words[(k * 31 + 3) % n] for k = 0..19 (empty lines skipped).
mapfile -t ALL < <(grep -v '^$' "$WORDS")
QUERIES=()
for k in $(seq 0 19); do QUERIES+=("${ALL[$(( (k * 31 + 3) % ${#ALL[@]} ))]}"); done

sqlite3 "$WORK/root/data/vornix.db" "SELECT path FROM files" > "$WORK/paths.txt"
t0=$(date +%s.%N)
# The generated paths do not exist: plocate must not drop them for failing its visibility check.
plocate-build -l no -p "$WORK/paths.txt" "$WORK/plocate.db"
t1=$(date +%s.%N)
echo "plocate-build -p of $(wc -l < "$WORK/paths.txt") paths: $(python3 -c "print(f'{$t1-$t0:.2f}')") s"

echo "--- plocate -d DB -l 20 QUERY, one process per query, ms"
STEAL0=$(python3 "$STEAL" snap)
python3 - "$WORK/plocate.db" "${QUERIES[@]}" <<'EOF'
import subprocess, sys, time
db, queries = sys.argv[1], sys.argv[2:]
ms, hits = [], 0
for rnd in range(6):  # round 0 warms the page cache and is not counted
    for q in queries:
        t = time.perf_counter()
        out = subprocess.run(["plocate", "-d", db, "-l", "20", q], capture_output=True).stdout
        d = (time.perf_counter() - t) * 1000
        if rnd:
            ms.append(d)
            hits += out.count(b"\n")
ms.sort()
pct = lambda p: ms[min(int(p * len(ms)), len(ms) - 1)]
print(f"{'plocate':<10} {len(ms):6d} {pct(0.5):8.2f} {pct(0.99):8.2f} {hits // len(ms):8d}")
EOF
echo "host steal over the plocate runs: $(python3 "$STEAL" share "$STEAL0")% of busy CPU time"
