#!/usr/bin/env bash
# OCR work that is cut short, through the running program: a 30-page scanned PDF is recognised,
# the program is killed (SIGKILL) part-way and started again; recognition resumes and every page
# ends stored once. While the resumed pages are recognised a write lock is held on the database
# for 20 s: the runtime reports contention, keeps the work, and nothing fails.
#   bench/ocr_resume_e2e.sh BIN_DIR WORK_DIR
set -uo pipefail
BIN=$(cd "${1:?BIN_DIR}" && pwd)
WORK=${2:?WORK_DIR}
IM=/usr/bin/convert
EN_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for need in "$IM" "$EN_FONT" /usr/bin/img2pdf /usr/bin/sqlite3 "$BIN/libonnxruntime.so.1"; do
  [ -e "$need" ] || { echo "ocr_resume_e2e: missing $need"; exit 77; }
done
source "$(dirname "$0")/ocr_e2e_common.sh"
PID=
start_program() {
  rm -f "$ROOT/vornix.bridge"
  (cd "$ROOT" && exec env VORNIX_LOG=debug ./vornix --hidden >> "$WORK/stdout.log" 2>&1) &
  PID=$!
  for _ in $(seq 150); do [ -e "$ROOT/vornix.bridge" ] && break; sleep 0.2; done
}
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; wait 2>/dev/null' EXIT

pages=()
for i in $(seq 30); do
  "$IM" -size 1200x400 xc:white -font "$EN_FONT" -pointsize 44 -fill black -annotate +40+150 "page $i of the quince register" "$M/p$i.png"
  pages+=("$M/p$i.png")
done
img2pdf "${pages[@]}" -o "$LIB/ledger.pdf"

start_program
inv add_scan_directory "{\"path\":\"$LIB\"}" > /dev/null
for _ in $(seq 240); do
  [ "$(sq "SELECT count(*) FROM ocr_work WHERE assessed_class = 1")" = 1 ] && break
  sleep 0.5
done
inv set_ocr_enabled '{"enabled":true}' > /dev/null
for _ in $(seq 600); do
  n=$(sq "SELECT count(*) FROM ocr_units")
  [ "${n:-0}" -ge 8 ] && break
  sleep 0.2
done
kill -9 $PID; wait $PID 2>/dev/null
before=$(sq "SELECT count(*) FROM ocr_units")
echo "      killed with $before of 30 units stored"
start_program
# Recognition has resumed: hold the write lock while pages are being stored.
for _ in $(seq 600); do
  [ "$(sq "SELECT count(*) FROM ocr_units")" -gt "$before" ] 2>/dev/null && break
  sleep 0.2
done
# The processing status shows the file in flight with its pages, the resumed ones counted.
status=$(inv get_processing_status)
check "active file" '"name":"ledger.pdf"' "$status"
check "its pages" '"total":30' "$status"
check "the pool's concurrency" '"concurrency":{"target":2,"adjusting":' "$status"
printf 'BEGIN IMMEDIATE;\nSELECT 1;\n.shell sleep 20\nCOMMIT;\n' | sqlite3 "$ROOT/data/vornix.db" > /dev/null 2>&1
for _ in $(seq 900); do
  [ "$(sq "SELECT status FROM ocr_documents")" = success ] && break
  sleep 0.5
done
check "resumed" "units stored" "$(grep -h '\[OCR\] Resuming file_id=' "$ROOT"/logs/*.log)"
check "document" "success" "$(sq "SELECT status FROM ocr_documents")"
check "30 units" "30|30" "$(sq "SELECT count(*) || '|' || count(DISTINCT source_id) FROM ocr_units")"
check "total units" "30" "$(sq "SELECT total_units FROM ocr_documents")"
check "contention logged" "SQLite contention; retaining work for retry" "$(grep -h '\[OCR\] SQLite contention' "$ROOT"/logs/*.log | head -1)"
check "not stopped" "stops=0" "stops=$(grep -hc '\[OCR\] Runtime stopped' "$ROOT"/logs/*.log)"
check "no unit failed" "0" "$(sq "SELECT count(*) FROM ocr_units WHERE error IS NOT NULL")"
# The recognised text reaches the index with the projection's commit, a moment after 'success'.
for _ in $(seq 60); do
  found=$(inv search_files '{"query":"quince","page":1,"pageSize":20}')
  [[ $found == *ledger.pdf* ]] && break
  sleep 0.5
done
check "found after the lock" "ledger.pdf" "$found"
# 60 s after the last unit the engines are released under the idle policy.
for _ in $(seq 200); do
  grep -qh '\[OCR\] Idle resource reclaim: policy=unload' "$ROOT"/logs/*.log && break
  sleep 0.5
done
check "idle reclaim" "[OCR] Idle resource reclaim: policy=unload, released_workers=" "$(grep -h 'Idle resource reclaim' "$ROOT"/logs/*.log)"
check "unloaded" '"resource_state":"unloaded"' "$(inv get_ocr_status)"
echo "ocr_resume_e2e: $fails failed"
[ $fails = 0 ]
