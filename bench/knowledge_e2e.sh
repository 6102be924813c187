#!/usr/bin/env bash
# End-to-end cost of the knowledge features: the same corpus scanned and indexed through the
# running program with `config.knowledge` all off, then all on (mining, relations, dictionary
# re-index), each until every full-text task is done and, with knowledge on, the mining covered
# the highest file id and no file is indexed under an older dictionary. Re-index tasks still
# pending then (each pass takes five) are counted, not waited for. One run each; prints the ratio.
#   bench/knowledge_e2e.sh BIN_DIR CORPUS_DIR [WORK_DIR]
set -euo pipefail
BIN=${1:?usage: knowledge_e2e.sh BIN_DIR CORPUS_DIR [WORK_DIR]}
CORPUS=$(cd "${2:?usage: knowledge_e2e.sh BIN_DIR CORPUS_DIR [WORK_DIR]}" && pwd)
WORK=${3:-/var/tmp/vx-knowledge-bench}
seconds() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
run() {  # run MODE(true|false) -> seconds
  local on=$1 root=$WORK/root-$1
  rm -rf "$root" && mkdir -p "$root/xdg" && cp -al "$BIN"/. "$root"/
  rm -rf "$root/data/vornix.db"* "$root/data/fts" "$root/data/fts_history"
  local q="sqlite3 $root/data/vornix.db"
  (cd "$root" && XDG_DATA_HOME=$root/xdg ./vornix --hidden > "$root/out" 2>&1 &)
  for _ in $(seq 600); do [ -f "$root/vornix.bridge" ] && break; sleep 0.1; done
  kill "$(python3 -c "import json;print(json.load(open('$root/vornix.bridge'))['pid'])")"; sleep 1; rm -f "$root/vornix.bridge"
  $q "INSERT OR REPLACE INTO settings(key,value) VALUES('config.knowledge','{\"time_cluster_threshold_days\":7,\"ui_enabled\":$on,\"auto_mining_enabled\":$on,\"auto_reindex_enabled\":$on,\"search_dictionary_integration_enabled\":$on}')"
  (cd "$root" && XDG_DATA_HOME=$root/xdg ./vornix --hidden > "$root/out" 2>&1 &)
  for _ in $(seq 600); do [ -f "$root/vornix.bridge" ] && break; sleep 0.1; done
  local pid; pid=$(python3 -c "import json;print(json.load(open('$root/vornix.bridge'))['pid'])")
  sleep 4
  local t0; t0=$(seconds)
  "$root/vornix-invoke" add_scan_directory "{\"path\":\"$CORPUS\"}" > /dev/null
  # A scan of all directories once the first scan of the new one let go of the worker.
  until "$root/vornix-invoke" scan_all_directories '{}' 2>&1 | grep -q '"success"'; do sleep 0.5; done
  while :; do
    sleep 0.5
    local left; left=$($q "SELECT (SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.status <> 'done' AND f.can_analyze = 1) +
      (SELECT COUNT(*) FROM files f JOIN file_fts_tasks t ON t.file_id = f.id WHERE t.status = 'done' AND f.can_analyze = 1 AND f.dict_version <
        CAST(IFNULL((SELECT value FROM settings WHERE key = 'current_dict_version'), '0') AS INTEGER)) +
      (CASE WHEN $on THEN (SELECT COUNT(*) FROM settings WHERE key = 'last_mined_max_id' AND
        CAST(value AS INTEGER) >= (SELECT IFNULL(MAX(id), 0) FROM files)) = 0 ELSE 0 END)" 2>/dev/null || echo 1)
    local total; total=$($q "SELECT COUNT(*) FROM file_fts_tasks" 2>/dev/null || echo 0)
    [ "$total" -gt 0 ] && [ "$left" = 0 ] && break
  done
  local t1; t1=$(seconds)
  echo "$on $(python3 -c "print(f'{$t1 - $t0:.2f}')") files=$total entities=$($q 'SELECT COUNT(*) FROM knowledge_entities') dict=$($q "SELECT IFNULL((SELECT value FROM settings WHERE key='current_dict_version'),0)") reindex_tasks_pending=$($q "SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE status IN ('pending', 'processing')")" >&2
  kill "$pid"; sleep 1
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}
off=$(run false)
on=$(run true)
printf '| knowledge off | %8s s |\n| knowledge on  | %8s s |\n| on / off      | %8s   |\n' "$off" "$on" \
  "$(python3 -c "print(f'{$on / $off:.3f}')")"
rm -rf "$WORK/root-false" "$WORK/root-true"
