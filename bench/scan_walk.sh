#!/usr/bin/env bash
# End-to-end timing of the directory walk and admission against find and updatedb.plocate.
#   bench/scan_walk.sh BIN_DIR [FILES] [WORK_DIR]
# BIN_DIR holds vornix and vornix-invoke (a build's bin/); its files are hard-linked (symbolic
# links across file systems) so the program runs with a runtime root of its own without a copy.
# Prints one table row per step.
set -euo pipefail
BIN=${1:?usage: scan_walk.sh BIN_DIR [FILES] [WORK_DIR]}
FILES=${2:-200000}
WORK=${3:-/var/tmp/vx-scan-bench-$FILES}
TREE=$WORK/tree
ROOT=$WORK/runtime
mkdir -p "$WORK"

if [ ! -f "$WORK/.tree-done" ]; then
  rm -rf "$TREE"
  python3 "$(dirname "$0")/word_tree.py" "$TREE" "$FILES"
  touch "$WORK/.tree-done"
fi

seconds() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
row() { printf '| %-34s | %10s |\n' "$1" "$2"; }

# Warm the page cache.
find "$TREE" > /dev/null
find "$TREE" > /dev/null

echo "| step ($FILES files) | seconds |"
echo "|---|---|"
t0=$(seconds); find "$TREE" -printf '%s %T@ %p\n' > /dev/null; t1=$(seconds)
FIND=$(python3 -c "print(f'{$t1-$t0:.3f}')"); row "find -printf" "$FIND"
if command -v updatedb.plocate > /dev/null; then
  t0=$(seconds); updatedb.plocate -U "$TREE" -o "$WORK/plocate.db" -l 0; t1=$(seconds)
  row "updatedb.plocate" "$(python3 -c "print(f'{$t1-$t0:.3f}')")"
else
  row "updatedb.plocate" "not installed"
fi

rm -rf "$ROOT"; mkdir -p "$ROOT"
cp -al "$BIN"/. "$ROOT"/ 2>/dev/null || cp -as "$(cd "$BIN" && pwd)"/. "$ROOT"/
"$ROOT/vornix" --hidden > "$WORK/vornix.out" 2>&1 &
PID=$!
# Peak anonymous and file-backed resident memory, sampled (VmHWM has only their sum).
rm -f "$WORK/rss-samples"
( while kill -0 $PID 2>/dev/null; do
    awk '/RssAnon|RssFile/ {print $2}' /proc/$PID/status 2>/dev/null | paste -sd' ' >> "$WORK/rss-samples"
    sleep 0.2
  done ) &
SAMPLER=$!
trap 'kill $PID $SAMPLER 2>/dev/null || true' EXIT
cpu() { awk '{printf "%.2f", ($14 + $15) / 100}' /proc/$PID/stat; }
for _ in $(seq 100); do
  "$ROOT/vornix-invoke" --root "$ROOT" get_scan_directories '{}' > /dev/null 2>&1 && break
  sleep 0.2
done
DB="$ROOT/data/vornix.db"
max_job() { python3 -c "import sqlite3; print(sqlite3.connect('$DB').execute('SELECT COALESCE(MAX(id),0) FROM scan_jobs').fetchone()[0])" 2>/dev/null || echo 0; }
# Waits until the directory's first scan job after job AFTER has ended and prints its status. The
# scoped resyncs that follow (the first ignore-rule observation of a new root queues one) are
# other jobs and are not counted.
wait_job() {
  python3 - "$DB" "$1" "$2" <<'PY'
import sqlite3, sys, time
db, dir_id, after = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
while True:
    try:
        c = sqlite3.connect(db, timeout=5)
        r = c.execute("SELECT status FROM scan_jobs WHERE dir_id=? AND id>? AND kind<>'scoped_subtree_resync'"
                      " ORDER BY id LIMIT 1", (dir_id, after)).fetchone()
        c.close()
        if r and r[0] not in ("queued", "running", "stale", "unreachable"):
            print(r[0]); break
    except sqlite3.Error:
        pass
    time.sleep(0.05)
PY
}
BEFORE=0
c0=$(cpu)
t0=$(seconds)
DIR_ID=$("$ROOT/vornix-invoke" --root "$ROOT" add_scan_directory "{\"path\":\"$TREE\"}" | tr -dc '0-9')
STATUS=$(wait_job "$DIR_ID" "$BEFORE")
t1=$(seconds)
COLD=$(python3 -c "print(f'{$t1-$t0:.3f}')"); row "cold scan ($STATUS)" "$COLD"
row "program CPU during the cold scan" "$(python3 -c "print(f'{$(cpu)-$c0:.2f}')")"
# The peak so far is the walk's own; the indexing that follows it adds its own memory.
row "peak RSS at the cold scan's end (MB)" "$(awk '/VmHWM/ {printf "%.1f", $2/1024}' /proc/$PID/status)"
# The rescan starts once the cold scan's follow-up jobs have ended, as a user's second scan would.
while [ -n "$(python3 -c "import sqlite3; print(sqlite3.connect('$DB').execute(\"SELECT 1 FROM scan_jobs WHERE status IN ('queued','running')\").fetchone() or '')")" ]; do sleep 0.2; done
BEFORE=$(max_job)
c0=$(cpu)
t0=$(seconds)
"$ROOT/vornix-invoke" --root "$ROOT" scan_directory "{\"dirId\":$DIR_ID,\"dirPath\":\"$TREE\"}" > "$WORK/rescan.json"
STATUS=$(wait_job "$DIR_ID" "$BEFORE")
t1=$(seconds)
RESCAN=$(python3 -c "print(f'{$t1-$t0:.3f}')"); row "unchanged rescan ($STATUS)" "$RESCAN"
row "program CPU during the rescan" "$(python3 -c "print(f'{$(cpu)-$c0:.2f}')")"
row "peak RSS (VmHWM, MB)" "$(awk '/VmHWM/ {printf "%.1f", $2/1024}' /proc/$PID/status)"
row "sampled peak anon / file MB" "$(awk '{if ($1 > a) a = $1; if ($2 > f) f = $2} END {printf "%.1f / %.1f", a/1024, f/1024}' "$WORK/rss-samples")"
row "cold / find" "$(python3 -c "print(f'{$COLD/$FIND:.2f}')")"
row "rescan / find" "$(python3 -c "print(f'{$RESCAN/$FIND:.2f}')")"
row "cold us per file" "$(python3 -c "print(f'{$COLD*1e6/$FILES:.1f}')")"
row "active rows" "$(python3 -c "import sqlite3; print(sqlite3.connect('$DB').execute(\"SELECT COUNT(*) FROM files WHERE status='active'\").fetchone()[0])")"
