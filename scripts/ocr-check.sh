#!/usr/bin/env bash
# Reads pictures of known text with vornix-ocr and checks what comes back: Chinese and English
# lines, small print with a short last line, short lines ending in numbers, two columns, a page
# turned upside down, a vertical line, a JPEG stored on its side with an EXIF orientation, text on
# a transparent PNG, an image-only PDF, and the failures (a changed model file, a missing runtime
# library, a damaged picture), and pictures inside docx, pptx and xlsx packages.
#   ocr-check.sh BIN_DIR      (exit 77 when ImageMagick, the fonts or the OCR files are missing)
set -uo pipefail
BIN=$(cd "${1:?usage: ocr-check.sh BIN_DIR}" && pwd)
IM=/usr/bin/convert
ZH_FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
EN_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
MODELS=$BIN/ocr-models/ppocrv4-ch-mobile-1.4.2-int8-1
for need in "$IM" "$ZH_FONT" "$EN_FONT" /usr/bin/img2pdf "$BIN/vornix-ocr" "$BIN/libonnxruntime.so.1" "$MODELS/rec.onnx"; do
  [ -e "$need" ] || { echo "skip: $need missing"; exit 77; }
done
"$IM" -version 2>/dev/null | grep -q ImageMagick || { echo "skip: $IM is not ImageMagick"; exit 77; }

W=$(mktemp -d /tmp/vx-ocr-check.XXXXXX)
trap 'rm -rf "$W"' EXIT
cd "$W"
fails=0
checks=0
check() {  # name expected actual
  checks=$((checks + 1))
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2] got [$3]"; fails=$((fails + 1)); fi
}
has() {  # name needle haystack
  checks=$((checks + 1))
  case "$3" in *"$2"*) echo "ok   $1" ;; *) echo "FAIL $1: [$2] not in [$3]"; fails=$((fails + 1)) ;; esac
}
ocr() { "$BIN/vornix-ocr" "$@" 2>/dev/null | grep -v '^# '; }
# Paragraph breaks between close lines and full stops at line ends are not what is checked here.
flat() { sed 's/\.$//; s/\. / /g' | paste -sd' ' -; }

EN1='The quick brown fox jumps over the lazy dog'
EN2='Search your own files by name and content'
"$IM" -size 900x200 xc:white -font "$ZH_FONT" -pointsize 48 -fill black -annotate +40+120 '发票金额合计' zh.png
"$IM" -size 1400x300 xc:white -font "$EN_FONT" -pointsize 36 -fill black -annotate +40+80 "$EN1" \
  -annotate +40+160 "$EN2" en.png
"$IM" -size 1600x400 xc:white -font "$EN_FONT" -pointsize 30 -fill black \
  -annotate +60+100 'Left column first line' -annotate +60+150 'left column second line' \
  -annotate +900+100 'Right column first line' -annotate +900+150 'right column second line' cols.png
"$IM" en.png -rotate 180 en180.png
"$IM" -size 200x760 xc:white -font "$ZH_FONT" -pointsize 60 -fill black -annotate +70+100 '文' \
  -annotate +70+200 '件' -annotate +70+300 '搜' -annotate +70+400 '索' -annotate +70+500 '程' -annotate +70+600 '序' vert.png
"$IM" -size 900x200 xc:none -font "$EN_FONT" -pointsize 48 -fill black -annotate +40+120 'Transparent text' trans.png
# The page stored turned a quarter to the left, with EXIF orientation 6 asking for a quarter turn back.
"$IM" en.png -rotate 270 -quality 95 -sampling-factor 1x1 side.jpg
python3 - side.jpg side6.jpg <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
tiff = b'II*\x00' + struct.pack('<IH', 8, 1) + struct.pack('<HHII', 0x0112, 3, 1, 6) + struct.pack('<I', 0)
app1 = b'\xff\xe1' + struct.pack('>H', len(tiff) + 8) + b'Exif\x00\x00' + tiff
open(sys.argv[2], 'wb').write(data[:2] + app1 + data[2:])
PY
img2pdf en.png zh.png -o scan.pdf
# Small print at 200 dpi whose short last line used to come back without a single space.
SHORT1='The captain had a compass from the old schooner and a chart of the island'
SHORT2='drawn by his own hand long ago when he sailed the southern seas with'
SHORT3='configfs layer to bind'
"$IM" -size 1654x600 xc:white -density 200 -units PixelsPerInch -font "$EN_FONT" -pointsize 9 -fill black \
  -interline-spacing 12 -annotate +140+200 "$(printf '%s\n%s\n%s' "$SHORT1" "$SHORT2" "$SHORT3")" -type Grayscale short.png
# Short lines whose last word is a number: the gap before it used to be read as no space at all.
NUM1='Room 4B'
NUM2='Call 555 0199'
NUM3='Eggs 12'
"$IM" -size 700x330 xc:white -font "$EN_FONT" -pointsize 26 -fill black -annotate +40+70 "$NUM1" \
  -annotate +40+170 "$NUM2" -annotate +40+270 "$NUM3" numbers.png

# OCR_CHECK_PICTURES=DIR keeps the English pictures there, each beside a text file of its words
# (bench/ocr_folder_e2e.py searches every one of them through the running program).
if [ -n "${OCR_CHECK_PICTURES:-}" ]; then
  mkdir -p "$OCR_CHECK_PICTURES"
  keep() { cp "$1" "$OCR_CHECK_PICTURES/check-$1"; printf '%s\n' "$2" > "$OCR_CHECK_PICTURES/check-${1%.*}.txt"; }
  keep en.png "$EN1 $EN2"
  keep short.png "$SHORT1 $SHORT2 $SHORT3"
  keep cols.png 'Left column first line left column second line Right column first line right column second line'
  keep en180.png "$EN1 $EN2"
  keep side6.jpg "$EN1 $EN2"
  keep trans.png 'Transparent text'
  keep numbers.png "$NUM1 $NUM2 $NUM3"
fi

check "Chinese line" "发票金额合计" "$(ocr zh.png)"
check "English keeps its spaces" "$EN1 $EN2" "$(ocr en.png | flat)"
check "short last line keeps its spaces" "$SHORT1 $SHORT2 $SHORT3" "$(ocr short.png | flat)"
check "a number after a word keeps its space" "$NUM1 $NUM2 $NUM3" "$(ocr numbers.png | flat)"
check "left column before right" "$(printf '%s\n%s' 'Left column first line left column second line' \
  'Right column first line right column second line')" "$(ocr cols.png)"
check "upside-down page reads the same" "$EN1 $EN2" "$(ocr en180.png | flat)"
has "upside-down page has rotation 180" '"rotation":180' "$("$BIN/vornix-ocr" --json en180.png)"
check "vertical line" "文件搜索程序" "$(ocr vert.png)"
check "EXIF orientation 6 reads upright" "$EN1 $EN2" "$(ocr side6.jpg | flat)"
has "EXIF orientation 6 needs no page turn" '"rotation":0' "$("$BIN/vornix-ocr" --json side6.jpg)"
check "transparent PNG" "Transparent text" "$(ocr trans.png)"
pdf=$("$BIN/vornix-ocr" scan.pdf 2>&1)
check "PDF page headers" "$(printf '# scan.pdf page 1\n# scan.pdf page 2')" "$(echo "$pdf" | grep '^# ')"
check "PDF pages read in order" "$EN1 $EN2 发票金额合计" "$(echo "$pdf" | grep -v '^# ' | flat)"
has "JSON carries confidence and bbox" '"confidence":' "$("$BIN/vornix-ocr" --json zh.png)"

# A damaged picture fails with its error and exit status 1; the other file is still read.
head -c 300 en.png > broken.png
out=$("$BIN/vornix-ocr" broken.png zh.png 2>err.txt); rc=$?
check "damaged picture exit status" 1 "$rc"
has "damaged picture error" "broken.png: OCR_IMAGE: " "$(cat err.txt)"
has "the next file still reads" "发票金额合计" "$out"

# So does a directory named as a file.
mkdir -p adir
out=$("$BIN/vornix-ocr" adir zh.png 2>err.txt); rc=$?
check "directory exit status" 1 "$rc"
check "directory error" "adir: OCR_IO: read failed: adir" "$(cat err.txt)"
has "the file after the directory still reads" "发票金额合计" "$out"

# A PDF the library cannot open fails the same way.
printf '%%PDF-1.4\nbroken' > broken.pdf
"$BIN/vornix-ocr" broken.pdf >/dev/null 2>err.txt; rc=$?
check "unreadable PDF exit status" 1 "$rc"
check "unreadable PDF error" "broken.pdf: OCR_IMAGE: file not in PDF format or corrupted" "$(cat err.txt)"

# A copy of the program with one byte of rec.onnx flipped, and one without the runtime library.
mkdir -p flipped/ocr-models nolib
ln "$BIN/vornix-ocr" flipped/vornix-ocr 2>/dev/null || cp "$BIN/vornix-ocr" flipped/vornix-ocr
ln "$BIN/libonnxruntime.so.1" flipped/ 2>/dev/null || cp "$BIN/libonnxruntime.so.1" flipped/
cp -r "$MODELS" flipped/ocr-models/
python3 -c "import sys; p=sys.argv[1]; b=bytearray(open(p,'rb').read()); b[4096]^=1; open(p,'wb').write(b)" \
  flipped/ocr-models/ppocrv4-ch-mobile-1.4.2-int8-1/rec.onnx
flipped/vornix-ocr zh.png >/dev/null 2>err.txt; rc=$?
check "changed model exit status" 1 "$rc"
check "changed model error" "OCR_MODEL: checksum mismatch: $W/flipped/ocr-models/ppocrv4-ch-mobile-1.4.2-int8-1/rec.onnx" "$(cat err.txt)"
ln "$BIN/vornix-ocr" nolib/vornix-ocr 2>/dev/null || cp "$BIN/vornix-ocr" nolib/vornix-ocr
cp -r flipped/ocr-models nolib/ && cp "$MODELS/rec.onnx" nolib/ocr-models/ppocrv4-ch-mobile-1.4.2-int8-1/rec.onnx
nolib/vornix-ocr zh.png >/dev/null 2>err.txt; rc=$?
check "missing runtime exit status" 1 "$rc"
has "missing runtime error" "OCR_ENGINE_UNAVAILABLE: ONNX Runtime library $W/nolib/libonnxruntime.so.1: OCR_IO: " "$(cat err.txt)"

# Office packages holding pictures of text: each picture is listed as a unit and read.
python3 - en.png zh.png <<'PY'
import sys, zipfile
en, zh = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' \
     'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' \
     'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" ' \
     'xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" ' \
     'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"'
def rels(*items):
    body = ''.join('<Relationship Id="%s" Type="t" Target="%s"/>' % i for i in items)
    return '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % body
def pic(rid):
    return '<pic:pic><pic:blipFill><a:blip r:embed="%s"/></pic:blipFill></pic:pic>' % rid
with zipfile.ZipFile('doc.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', '<w:document %s><w:body><w:p><w:r><w:t>Before</w:t></w:r></w:p>'
               '<w:p><w:r><w:drawing>%s</w:drawing></w:r></w:p><w:p><w:r><w:t>After</w:t></w:r></w:p></w:body></w:document>' % (NS, pic('rId5')))
    z.writestr('word/_rels/document.xml.rels', rels(('rId5', 'media/image1.png')))
    z.writestr('word/media/image1.png', zh)
with zipfile.ZipFile('deck.pptx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('ppt/presentation.xml', '<p:presentation %s><p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>' % NS)
    z.writestr('ppt/_rels/presentation.xml.rels', rels(('rId2', 'slides/slide1.xml'), ('rId3', 'slides/slide2.xml')))
    for n, img in ((1, en), (2, zh)):
        z.writestr('ppt/slides/slide%d.xml' % n, '<p:sld %s><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Slide %d</a:t></a:r></a:p></p:txBody></p:sp>%s</p:spTree></p:cSld></p:sld>' % (NS, n, pic('rId1')))
        z.writestr('ppt/slides/_rels/slide%d.xml.rels' % n, rels(('rId1', '../media/image%d.png' % n)))
        z.writestr('ppt/media/image%d.png' % n, img)
with zipfile.ZipFile('book.xlsx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('xl/workbook.xml', '<workbook %s><sheets><sheet name="Invoices" sheetId="1" r:id="rId1"/></sheets></workbook>' % NS)
    z.writestr('xl/_rels/workbook.xml.rels', rels(('rId1', 'worksheets/sheet1.xml')))
    z.writestr('xl/worksheets/sheet1.xml', '<worksheet %s><sheetData/><drawing r:id="rId1"/></worksheet>' % NS)
    z.writestr('xl/worksheets/_rels/sheet1.xml.rels', rels(('rId1', '../drawings/drawing1.xml')))
    z.writestr('xl/drawings/drawing1.xml', '<xdr:wsDr %s><xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff>'
               '<xdr:row>4</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>%s</xdr:twoCellAnchor></xdr:wsDr>' % (NS, pic('rId1').replace('pic:', 'xdr:')))
    z.writestr('xl/drawings/_rels/drawing1.xml.rels', rels(('rId1', '../media/image1.png')))
    z.writestr('xl/media/image1.png', zh)
PY
docx=$("$BIN/vornix-ocr" doc.docx 2>&1)
has "docx picture unit" "# doc.docx document word/document.xml#rId5@" "$docx"
check "docx picture reads" "发票金额合计" "$(echo "$docx" | grep -v '^# ')"
pptx=$("$BIN/vornix-ocr" deck.pptx 2>&1)
check "pptx units in slide order" "$(printf 'slide 1 ppt/slides/slide1.xml\nslide 2 ppt/slides/slide2.xml')" \
  "$(echo "$pptx" | grep '^# ' | sed 's/^# deck.pptx //; s/#rId1@.*//')"
check "pptx pictures read" "$EN1 $EN2 发票金额合计" "$(echo "$pptx" | grep -v '^# ' | flat)"
xlsx=$("$BIN/vornix-ocr" --json book.xlsx 2>&1)
has "xlsx drawing anchor" '"anchor":"Invoices: col=1,colOff=0,row=4,rowOff=0"' "$xlsx"
has "xlsx picture reads" '"text":"发票金额合计"' "$xlsx"
# A package that inflates beyond its budget fails as a whole.
python3 -c "
import zipfile
with zipfile.ZipFile('bomb.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', '<w:document/>')
    z.writestr('word/media/zero.bin', b'\0' * 70000000)
"
"$BIN/vornix-ocr" bomb.docx >/dev/null 2>err.txt; rc=$?
check "zip bomb exit status" 1 "$rc"
check "zip bomb error" "bomb.docx: OCR_IMAGE: archive expansion budget exceeded" "$(cat err.txt)"

echo "$((checks - fails)) passed, $fails failed"
[ "$fails" -eq 0 ]
