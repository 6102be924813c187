#!/usr/bin/env bash
# OCR through the running program on real files: a rendered page (PNG), an image-only scan (PDF
# with English and Chinese lines), a PDF with a text layer and one picture of text, a DOCX with a
# picture of text and a text file. It starts `vornix --hidden` in a scratch root, lets the native
# text settle, switches OCR on and reports the seconds until every picture-only word is found by
# search_files; then checks what the OCR commands answer.
#   bench/ocr_store_e2e.sh BIN_DIR WORK_DIR
set -uo pipefail
BIN=$(cd "${1:?BIN_DIR}" && pwd)
WORK=${2:?WORK_DIR}
IM=/usr/bin/convert
ZH_FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
EN_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for need in "$IM" "$ZH_FONT" "$EN_FONT" /usr/bin/img2pdf /usr/bin/sqlite3 "$BIN/libonnxruntime.so.1"; do
  [ -e "$need" ] || { echo "ocr_store_e2e: missing $need"; exit 77; }
done
source "$(dirname "$0")/ocr_e2e_common.sh"

# The picture-only words (in no name and no text layer).
PNG_W=walrus PDF_W=marzipan ZH_W=发票金额 REPORT_W=kumquat DOCX_W=xylophone
"$IM" -size 1400x300 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "the quixotic $PNG_W ledger" "$LIB/scan-0412.png"
"$IM" -size 1400x500 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "a $PDF_W delivery note" \
  -font "$ZH_FONT" -annotate +40+320 "${ZH_W}合计" "$M/scan.png"
img2pdf "$M/scan.png" -o "$LIB/scan-0413.pdf"
"$IM" -size 900x200 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "ripe $REPORT_W jam" "$M/report.rgb.png"
"$IM" "$M/report.rgb.png" -depth 8 "rgb:$M/report.rgb"
"$IM" -size 1000x220 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "a $DOCX_W recital" "$M/docx.png"
python3 - "$M" "$LIB" <<'PY'
import sys, zipfile
m, lib = sys.argv[1], sys.argv[2]
# report.pdf: a line of text, then the picture placed below it (900x200 px on 450x100 pt).
pixels = open(m + '/report.rgb', 'rb').read()
content = b"BT /F1 18 Tf 72 720 Td (Quarterly figures for the board) Tj ET q 450 0 0 100 72 560 cm /Im1 Do Q"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
        b"/XObject << /Im1 6 0 R >> >> /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /XObject /Subtype /Image /Width 900 /Height 200 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        b"/Length %d >>\nstream\n" % len(pixels) + pixels + b"\nendstream"]
out, offs = b"%PDF-1.4\n", []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(lib + '/report.pdf', 'wb').write(out)
NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"')
with zipfile.ZipFile(lib + '/minutes.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="png" ContentType="image/png"/><Default Extension="xml" ContentType="application/xml"/>'
               '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<w:document %s><w:body><w:p><w:r><w:t>Minutes of the meeting</w:t></w:r></w:p>'
               '<w:p><w:r><w:drawing><pic:pic><pic:blipFill><a:blip r:embed="rId5"/></pic:blipFill></pic:pic></w:drawing></w:r></w:p>'
               '<w:p><w:r><w:t>End of minutes</w:t></w:r></w:p></w:body></w:document>' % NS)
    z.writestr('word/_rels/document.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>')
    z.writestr('word/media/image1.png', open(m + '/docx.png', 'rb').read())
open(lib + '/notes.txt', 'w').write('Plain notes about the week.\n')
PY

cd "$ROOT" || exit 1
VORNIX_LOG=debug ./vornix --hidden > "$WORK/stdout.log" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e "$ROOT/vornix.bridge" ] && break; sleep 0.2; done
status=$(inv get_ocr_status)
check "status before OCR" '"enabled":false' "$status"
check "status phase" '"phase":"idle"' "$status"
check "status resources" '"resource_state":"never_loaded"' "$status"
check "status acceleration" '"acceleration":{"requested":"auto","effective":null,"state":"idle","reason_code":null}' "$status"
inv add_scan_directory "{\"path\":\"$LIB\"}" > /dev/null
for _ in $(seq 120); do
  [ "$(sq "SELECT count(*) FROM ocr_work")" = 4 ] && [ "$(sq "SELECT count(*) FROM file_fts_tasks WHERE status NOT IN ('done','failed')")" = 0 ] && break
  sleep 0.5
done
check "ocr_work rows" "minutes.docx report.pdf scan-0412.png scan-0413.pdf" \
  "$(sq "SELECT group_concat(filename, ' ') FROM (SELECT f.filename FROM ocr_work w JOIN files f ON f.id = w.file_id ORDER BY f.filename)")"

epoch0=$(sq "SELECT epoch FROM ocr_settings")
start=$(date +%s.%N)
check "set_ocr_enabled" '"enabled":true' "$(inv set_ocr_enabled '{"enabled":true}')"
check "epoch raised by one" "$((epoch0 + 1))" "$(sq "SELECT epoch FROM ocr_settings")"
found() {  # word filename
  inv search_files "{\"query\":\"$1\",\"page\":1,\"pageSize\":20}" | grep -q "$2"
}
declare -A seen
for _ in $(seq 600); do
  all=1
  for pair in "$PNG_W:scan-0412.png" "$PDF_W:scan-0413.pdf" "$ZH_W:scan-0413.pdf" "$REPORT_W:report.pdf" "$DOCX_W:minutes.docx"; do
    w=${pair%%:*} f=${pair#*:}
    if [ -z "${seen[$w]:-}" ]; then
      if found "$w" "$f"; then seen[$w]=$(echo "$(date +%s.%N) - $start" | bc); else all=0; fi
    fi
  done
  [ $all = 1 ] && break
  sleep 0.5
done
for w in "$PNG_W" "$PDF_W" "$ZH_W" "$REPORT_W" "$DOCX_W"; do
  check "found $w" "." "${seen[$w]:-}"
  echo "      $w found after ${seen[$w]:-never} s"
done
check "mark in answer" "<mark>$REPORT_W</mark>" "$(inv search_files "{\"query\":\"$REPORT_W\",\"page\":1,\"pageSize\":20}")"
check "documents" "success success success success" "$(sq "SELECT group_concat(status, ' ') FROM ocr_documents")"
check "classes" "2 2 1 1" "$(sq "SELECT group_concat(c, ' ') FROM (SELECT w.assessed_class c FROM ocr_work w JOIN files f ON f.id = w.file_id ORDER BY f.filename)")"
check "units" "minutes.docx:word/document.xml#rId5@401 report.pdf:pdf:0:[0] scan-0412.png:image:0 scan-0413.pdf:pdf:0:page" \
  "$(sq "SELECT group_concat(x, ' ') FROM (SELECT f.filename || ':' || u.source_id x FROM ocr_units u JOIN files f ON f.id = u.file_id ORDER BY f.filename)")"
check "report picture anchored after its page's text" "$(printf 'Quarterly figures for the board' | wc -c)" \
  "$(sq "SELECT u.anchor FROM ocr_units u JOIN files f ON f.id = u.file_id WHERE f.filename = 'report.pdf'")"
png_id=$(sq "SELECT id FROM files WHERE filename = 'scan-0412.png'")
check "file status" '"status":"success","failed_units":0,"total_units":1,"projection_truncated":false,"search_revision":"' \
  "$(inv get_file_ocr_status "{\"fileId\":$png_id}")"
blocks=$(inv get_ocr_content_blocks "{\"fileId\":$png_id}")
check "content blocks" '"ocr":true' "$blocks"
check "content blocks: revision is the SHA-256 of the visible text" "revision matches" "$(printf '%s' "$blocks" | python3 -c '
import hashlib, json, sys
a = json.load(sys.stdin)
text = "".join(b["text"] for b in a["blocks"])
print("revision matches" if hashlib.sha256(text.encode()).hexdigest() == a["revision"] and "'"$PNG_W"'" in text else a)')"
check "completed files" '"completed_files":4' "$(inv get_ocr_status)"
check "processing status: OCR idle after the work" "idle" "$(inv get_processing_status | python3 -c '
import json, sys
ocr = [t for t in json.load(sys.stdin)["tasks"] if t["kind"] == "ocr"][0]
print("idle" if not ocr["active_files"] else ocr)')"

# A rescan sees the files unchanged: nothing is recognised again.
recognised() { grep -h -c "\[OCR\] Document recognised" "$ROOT"/logs/*.log | paste -sd+ | bc; }
before=$(recognised) versions=$(sq "SELECT group_concat(file_version, ' ') FROM ocr_documents ORDER BY file_id")
t_rescan=$(date +%s)
inv scan_directory "{\"dirId\":1,\"dirPath\":\"$LIB\"}" > /dev/null
for _ in $(seq 120); do
  [ "$(sq "SELECT count(*) FROM scan_jobs WHERE status IN ('queued','running')")" = 0 ] && break
  sleep 0.5
done
sleep 5
check "rescan: seen again" "5" "$(sq "SELECT count(*) FROM files WHERE last_seen_at >= $t_rescan")"
check "rescan: nothing recognised again" "$before" "$(recognised)"
check "rescan: documents keep their versions" "$versions" "$(sq "SELECT group_concat(file_version, ' ') FROM ocr_documents ORDER BY file_id")"

# Off: the recognised words leave the search text; on again: they come back.
inv set_ocr_enabled '{"enabled":false}' > /dev/null
gone=never
for i in $(seq 120); do
  if ! found "$REPORT_W" report.pdf && ! found "$PNG_W" scan-0412.png; then gone=$i; break; fi
  sleep 0.5
done
check "off: words gone" "after" "$([ "$gone" != never ] && echo "after $gone polls")"
check "off: content blocks null" "null" "$(inv get_ocr_content_blocks "{\"fileId\":$png_id}")"
inv set_ocr_enabled '{"enabled":true}' > /dev/null
back=never
for i in $(seq 120); do
  if found "$REPORT_W" report.pdf && found "$PNG_W" scan-0412.png; then back=$i; break; fi
  sleep 0.5
done
check "on again: words found" "after" "$([ "$back" != never ] && echo "after $back polls")"

# The picture replaced by a page of other words: the old words leave, the new are found.
"$IM" -size 1400x300 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "the placid narwhal ledger" \
  "$M/replaced.png"
mv "$M/replaced.png" "$LIB/scan-0412.png"
swapped=never
for i in $(seq 240); do
  if found narwhal scan-0412.png && ! found "$PNG_W" scan-0412.png; then swapped=$i; break; fi
  sleep 0.5
done
check "replaced: new words found, old gone" "after" "$([ "$swapped" != never ] && echo "after $swapped polls")"
# A truncated picture fails with its unit's error; put right and retried, it succeeds.
head -c 300 "$LIB/scan-0412.png" > "$M/cut.png" && mv "$M/cut.png" "$LIB/scan-0412.png"
state=
for _ in $(seq 240); do
  state=$(sq "SELECT d.status FROM ocr_documents d JOIN files f ON f.id = d.file_id WHERE f.filename = 'scan-0412.png' AND d.file_version = f.state_version")
  [ "$state" = failed ] && break
  sleep 0.5
done
check "truncated: failed" "failed" "$state"
check "truncated: the unit's error" "OCR_IMAGE: " "$(sq "SELECT u.error FROM ocr_units u JOIN files f ON f.id = u.file_id WHERE f.filename = 'scan-0412.png'")"
check "truncated: file status" '"status":"failed"' "$(inv get_file_ocr_status "{\"fileId\":$png_id}")"
"$IM" -size 1400x300 xc:white -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 "the placid narwhal ledger" \
  "$M/fixed.png"
mv "$M/fixed.png" "$LIB/scan-0412.png"
for _ in $(seq 240); do
  [ "$(sq "SELECT count(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE f.filename = 'scan-0412.png' AND t.status IN ('done','failed') AND t.observed_file_state_version = f.state_version")" = 1 ] && break
  sleep 0.5
done
inv retry_file_ocr "{\"fileId\":$png_id}" > /dev/null
for _ in $(seq 240); do
  state=$(sq "SELECT d.status FROM ocr_documents d JOIN files f ON f.id = d.file_id WHERE f.filename = 'scan-0412.png' AND d.file_version = f.state_version")
  [ "$state" = success ] && break
  sleep 0.5
done
check "fixed and retried: success" "success" "$state"

# The steering commands, once an engine ran.
check "acceleration auto" '{"requested":"auto","effective":"cpu","state":"ready","reason_code":"device_not_qualified"}' \
  "$(inv set_ocr_acceleration '{"value":"auto"}')"
check "acceleration cpu" '"reason_code":"explicit_cpu"' "$(inv set_ocr_acceleration '{"value":"cpu"}')"
check "acceleration gpu" "OCR_INVALID_ACCELERATION" "$(inv set_ocr_acceleration '{"value":"gpu"}')"
check "concurrency 3" "OCR_OPERATION_FAILED" "$(inv set_ocr_concurrency '{"value":3}')"
check "concurrency 3 logged" "[OCR] Command failed: OCR_INVALID_CONCURRENCY" "$(grep -h 'Command failed' "$ROOT"/logs/*.log)"
check "concurrency 6" '"target":6' "$(inv set_ocr_concurrency '{"value":6}')"
check "idle policy Unload" "OCR_INVALID_IDLE_POLICY" "$(inv set_ocr_idle_policy '{"value":"Unload"}')"
echo "ocr_store_e2e: $fails failed"
[ $fails = 0 ]
