#!/usr/bin/env bash
# End-to-end timing of rebuild_duplicate_results against `fdupes -r -n` on one generated tree, in
# the same run and page-cache state (the tree is read once before either is timed), then a second
# rebuild on the warm hash cache. The two answers are compared as sets of groups of paths.
#   bench/duplicates.sh BIN_DIR [FILES] [WORK_DIR]
# The tree: FILES files of 1 KB to 10 MB (95 % under 64 KB), 10 % of them copies in groups of 2 to
# 5, and equal-size decoys that share head and tail with an original but not the middle.
# SMALL_MAX and MAX_SIZE (bytes) shrink the two size ranges, to fit a large tree on a small disk.
set -euo pipefail
BIN=${1:?usage: duplicates.sh BIN_DIR [FILES] [WORK_DIR]}
FILES=${2:-100000}
WORK=${3:-/var/tmp/vx-dup-bench-$FILES}
TREE=$WORK/tree
ROOT=$WORK/runtime
mkdir -p "$WORK"

if [ ! -f "$WORK/.tree-done" ]; then
  rm -rf "$TREE"
  python3 - "$TREE" "$FILES" "${SMALL_MAX:-65536}" "${MAX_SIZE:-10485760}" <<'PY'
import math, os, random, sys
root, n, small, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(24)
def size():
    lo, hi = (1024, small) if rng.random() < 0.95 else (small, top)
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
made = 0
def put(data):
    global made
    folder = os.path.join(root, f"d{made // 200:04d}", f"s{made % 7}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{made:06d}.bin"), "wb") as f:
        f.write(data)
    made += 1
copies = n // 10
decoys = n // 50
while made < n - copies - decoys:
    put(rng.randbytes(size()))
originals = n - copies - decoys
left = copies
while left > 0:  # groups of 2..5: one original re-read, 1..4 copies of it
    k = min(left, rng.randint(1, 4))
    src = rng.randrange(originals)
    with open(os.path.join(root, f"d{src // 200:04d}", f"s{src % 7}", f"f{src:06d}.bin"), "rb") as f:
        data = f.read()
    for _ in range(k):
        put(data)
    left -= k
while made < n:  # same size, same first and last 64 KiB, another middle
    data = bytearray(rng.randbytes(max(size(), 140000)))
    put(bytes(data))
    data[len(data) // 2] ^= 0xFF
    put(bytes(data)) if made < n else None
PY
  touch "$WORK/.tree-done"
fi

# Wall-clock reads without spawning a process (bash 5): no interpreter start-up inside a timing.
seconds() { echo "${EPOCHREALTIME/,/.}"; }
row() { printf '| %-40s | %12s |\n' "$1" "$2"; }
since() { local now=${EPOCHREALTIME/,/.}; python3 -c "print(f'{$now-$1:.3f}')"; }

rm -rf "$ROOT"; mkdir -p "$ROOT/data"
for f in vornix vornix-invoke libpdfium.so; do cp -l "$BIN/$f" "$ROOT/" 2>/dev/null || cp "$BIN/$f" "$ROOT/"; done
cp -rl "$BIN/data/dicts" "$ROOT/data/" 2>/dev/null || cp -r "$BIN/data/dicts" "$ROOT/data/"
XDG_DATA_HOME="$WORK/xdg" "$ROOT/vornix" --hidden > "$WORK/vornix.out" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$ROOT/vornix-invoke" --root "$ROOT" get_duplicate_result_summary '{}' > /dev/null 2>&1 && break
  sleep 0.2
done
DB="$ROOT/data/vornix.db"
"$ROOT/vornix-invoke" --root "$ROOT" add_scan_directory "{\"path\":\"$TREE\"}" > /dev/null
python3 - "$DB" "$FILES" <<'PY'
import sqlite3, sys, time
db, n = sys.argv[1], int(sys.argv[2])
while True:  # every file admitted, the scan ended and the full-text queue idle: nothing else runs
    try:
        c = sqlite3.connect(db, timeout=5)
        rows = c.execute("SELECT COUNT(*) FROM files WHERE status='active'").fetchone()[0]
        job = c.execute("SELECT status FROM scan_jobs ORDER BY id DESC LIMIT 1").fetchone()
        busy = c.execute("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN "
                         "('pending','processing','committing','pending_delete','processing_delete')").fetchone()[0]
        c.close()
        if rows >= n and busy == 0 and job and job[0] not in ("queued", "running", "stale", "unreachable"):
            break
    except sqlite3.Error:
        pass
    time.sleep(0.2)
PY

find "$TREE" -type f -exec cat {} + > /dev/null  # one page-cache state for both
BYTES=$(du -sb "$TREE" | cut -f1)
echo "| step ($FILES files, $((BYTES / 1048576)) MiB) | seconds |"
echo "|---|---|"
# The call goes to the bridge with curl, so the client's start-up is not timed.
TOKEN=$(python3 -c "import json; print(json.load(open('$ROOT/vornix.bridge'))['token'])")
PORT=$(python3 -c "import json; print(json.load(open('$ROOT/vornix.bridge'))['port'])")
rebuild() {
  curl -sf -H "X-Vornix-Token: $TOKEN" -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:$PORT/invoke/rebuild_duplicate_results" > "$1"
}
# Three rounds, medians reported: the machine may be shared. The cold rebuild starts from an empty
# hash cache; the next one follows what a scan that only sees the files does (every row's state
# version up by one); the warm one follows nothing.
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }
CACHE="$ROOT/data/duplicate-cache.db"
sql() { python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); c.execute(sys.argv[2]); c.commit()" "$@"; }
FDS=(); COLDS=(); SEENS=(); WARMS=()
for round in 1 2 3; do
  t0=$(seconds); fdupes -r -n "$TREE" > "$WORK/fdupes.txt" 2> /dev/null; FDS+=("$(since "$t0")")
  sql "$CACHE" 'DELETE FROM duplicate_hash_cache'
  t0=$(seconds); rebuild "$WORK/rebuild-cold.json"; COLDS+=("$(since "$t0")")
  sql "$DB" 'UPDATE files SET state_version=state_version+1'
  t0=$(seconds); rebuild "$WORK/rebuild-seen.json"; SEENS+=("$(since "$t0")")
  t0=$(seconds); rebuild "$WORK/rebuild-warm.json"; WARMS+=("$(since "$t0")")
done
FD=$(median "${FDS[@]}"); COLD=$(median "${COLDS[@]}"); SEEN=$(median "${SEENS[@]}"); WARM=$(median "${WARMS[@]}")
row "fdupes -r -n (runs: ${FDS[*]})" "$FD"
row "rebuild, empty cache (runs: ${COLDS[*]})" "$COLD"
row "rebuild after a rescan (runs: ${SEENS[*]})" "$SEEN"
row "rebuild, warm cache (runs: ${WARMS[*]})" "$WARM"
row "fdupes / rebuild (>= 1 wanted)" "$(python3 -c "print(f'{$FD/$COLD:.2f}')")"
row "fdupes / rebuild after a rescan" "$(python3 -c "print(f'{$FD/$SEEN:.2f}')")"
row "fdupes / warm rebuild" "$(python3 -c "print(f'{$FD/$WARM:.2f}')")"
row "load average at the end" "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/fdupes.txt" "$ROOT/data/duplicate-cache.db" <<'PY'
import sqlite3, sys
groups, cur = set(), []
for line in open(sys.argv[1], encoding="utf-8", errors="surrogateescape"):
    line = line.rstrip("\n")
    if line:
        cur.append(line)
    elif cur:
        groups.add(frozenset(cur)); cur = []
if cur:
    groups.add(frozenset(cur))
c = sqlite3.connect(sys.argv[2])
run = c.execute("SELECT id FROM duplicate_runs WHERE status='active'").fetchone()[0]
mine = {}
for h, p in c.execute("SELECT group_hash, path FROM duplicate_files WHERE run_id=?", (run,)):
    mine.setdefault(h, set()).add(p)
mine = {frozenset(v) for v in mine.values()}
print(f"| groups (fdupes / vornix) | {len(groups)} / {len(mine)} |")
print(f"| same groups as sets of paths | {'yes' if groups == mine else 'NO'} |")
PY
