#!/usr/bin/env bash
# Generates the extraction test fixtures once; the small results are checked in under
# tests/fixtures/extract/ so the tests need no LibreOffice. Needs: libreoffice (writer, calc,
# impress), iconv, python3. Run from the repository root.
set -euo pipefail
out=${1:-tests/fixtures/extract}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A few pages of real English prose.
cp /usr/share/common-licenses/Apache-2.0 "$tmp/document.txt"
lo() { libreoffice --headless --norestore -env:UserInstallation=file://$tmp/profile "$@" >/dev/null 2>&1; }
(cd "$tmp" && lo --convert-to docx document.txt &&
  lo --convert-to doc document.txt && lo --convert-to pdf document.txt && lo --convert-to epub document.txt)

# A workbook: words, integers and decimals on two columns.
python3 - "$tmp/workbook.csv" <<'PY'
import sys
rows = ["Item,Quantity,Price"]
fruit = ["apple", "banana", "cherry", "damson", "elderberry", "fig", "grape", "huckleberry"]
for i in range(40):
    rows.append(f"{fruit[i % len(fruit)]} crate {i},{i * 3},{i * 1.25}")
open(sys.argv[1], "w").write("\n".join(rows) + "\n")
PY
(cd "$tmp" && lo --convert-to xlsx workbook.csv && lo --convert-to ods workbook.csv &&
  lo --convert-to xls workbook.csv)
# Dates and times are not indexed as numbers.
printf 'Event,When,Count\nharvest,2024-05-01,12\npruning,2023-11-20 08:30,7\n' > "$tmp/dates.csv"
(cd "$tmp" && lo --convert-to xlsx dates.csv && lo --convert-to ods dates.csv && lo --convert-to xls dates.csv)

# A presentation of three slides, written as flat ODF and converted.
cat > "$tmp/slides.fodp" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="5cm"><draw:text-box>
   <text:p>Quarterly harvest review</text:p><text:p>Orchards produced more plums than expected</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="5cm"><draw:text-box>
   <text:p>Storage capacity</text:p><text:p>Cold rooms reached ninety percent occupancy</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="three"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="5cm"><draw:text-box>
   <text:p>Next steps</text:p><text:p>Hire seasonal pickers before the autumn</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body></office:document>
XML
(cd "$tmp" && lo --convert-to pptx slides.fodp && lo --convert-to ppt slides.fodp)

cp "$tmp"/document.{docx,doc,pdf,epub} "$tmp"/workbook.{xlsx,ods,xls} "$tmp"/dates.{xlsx,ods,xls} "$tmp"/slides.{pptx,ppt} "$out/"
cp /usr/share/common-licenses/Apache-2.0 "$out/document.txt"
# A PDF shipped in Debian documentation.
cp /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf "$out/debian-doc.pdf"

# Texts in several encodings.
zh='全文检索把文件的内容切分成词语，建立倒排索引，使用户能够按内容快速找到自己的文件。'
tw='全文檢索把檔案的內容切分成詞語，建立倒排索引，讓使用者能夠按內容快速找到自己的檔案。'
ja='全文検索はファイルの内容を単語に分割し、転置索引を作成して、利用者が内容で自分のファイルを素早く見つけられるようにします。'
fr='Le café de la rédaction était fermé; les élèves ont acheté des crêpes à la brûlerie près du théâtre.'
printf '%s\n%s\n' "$zh" "$zh" > "$out/text-utf8.txt"
printf '%s\n%s\n' "$zh" "$zh" | iconv -f UTF-8 -t GB18030 > "$out/text-gb18030.txt"
printf '%s\n%s\n' "$tw" "$tw" | iconv -f UTF-8 -t BIG5 > "$out/text-big5.txt"
printf '%s\n%s\n' "$ja" "$ja" | iconv -f UTF-8 -t SHIFT_JIS > "$out/text-sjis.txt"
printf '%s\n%s\n' "$fr" "$fr" | iconv -f UTF-8 -t WINDOWS-1252 > "$out/text-cp1252.txt"
{ printf '\xff\xfe'; printf '%s\n' "$fr" | iconv -f UTF-8 -t UTF-16LE; } > "$out/text-utf16le.txt"
{ printf '\xfe\xff'; printf '%s\n' "$zh" | iconv -f UTF-8 -t UTF-16BE; } > "$out/text-utf16be.txt"

# Source files in several languages, from Debian's own files.
head -c 6000 /usr/lib/python3.11/textwrap.py > "$out/source.py"
head -c 8000 /usr/include/zlib.h > "$out/source.h"
head -c 4000 /usr/share/doc/git/contrib/completion/git-prompt.sh > "$out/source.sh" 2>/dev/null ||
  head -c 4000 /etc/profile > "$out/source.sh"

# Hostile archives: a zip bomb (small declared sizes are patched below) and a binary xlsb.
python3 - "$out" <<'PY'
import sys, zipfile, io, struct, zlib
out = sys.argv[1]
# 80 MiB of zeros compresses to ~80 KiB; the central directory tells the truth here,
# so the declared-size check refuses it.
with zipfile.ZipFile(f"{out}/bomb-declared.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("word/document.xml", b"\0" * (80 << 20))
# Same bomb with sizes patched to lie: only the streaming check stops it.
data = bytearray(open(f"{out}/bomb-declared.docx", "rb").read())
i = 0
while True:
    i = data.find(b"PK\x01\x02", i)
    if i < 0: break
    struct.pack_into("<I", data, i + 24, 1000)
    i += 4
i = data.find(b"PK\x03\x04")
struct.pack_into("<I", data, i + 22, 1000)
open(f"{out}/bomb-lying.docx", "wb").write(bytes(data))

def rec(t, payload):
    # BIFF12 record: type and size as 7-bit varints
    def v(x):
        b = bytearray()
        while True:
            c = x & 0x7F; x >>= 7
            if x: b.append(c | 0x80)
            else:
                b.append(c); return bytes(b)
    return v(t) + v(len(payload)) + payload
def xlstr(s):
    u = s.encode("utf-16-le"); return struct.pack("<I", len(s)) + u
# workbook.bin: BrtBundleSh (0x9C) with state, id, rel id and name
wb = rec(0x83, b"") + rec(0x8F, b"") + rec(0x9C, struct.pack("<II", 0, 1) + xlstr("rId1") + xlstr("Harvest")) + rec(0x90, b"") + rec(0x84, b"")
sst = rec(0x9F, struct.pack("<II", 2, 2)) + rec(0x13, b"\x00" + xlstr("orchard plums")) + rec(0x13, b"\x00" + xlstr("cold storage")) + rec(0xA0, b"")
def cell(col, style=0): return struct.pack("<II", col, style)
sheet = rec(0x81, b"") + rec(0x91, b"")
sheet += rec(0x00, struct.pack("<I", 0) + b"\0" * 9)
sheet += rec(0x07, cell(0) + struct.pack("<I", 0)) + rec(0x05, cell(1) + struct.pack("<d", 12.5))
sheet += rec(0x00, struct.pack("<I", 1) + b"\0" * 9)
sheet += rec(0x07, cell(0) + struct.pack("<I", 1)) + rec(0x02, cell(1) + struct.pack("<I", (42 << 2) | 2))
sheet += rec(0x06, cell(2) + xlstr("inline words"))
sheet += rec(0x92, b"") + rec(0x82, b"")
with zipfile.ZipFile(f"{out}/workbook.xlsb", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/xl/workbook.bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/></Types>')
    z.writestr("xl/workbook.bin", wb)
    z.writestr("xl/_rels/workbook.bin.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>')
    z.writestr("xl/worksheets/sheet1.bin", sheet)
    z.writestr("xl/sharedStrings.bin", sst)
PY

# Excel 5.0/95 (BIFF5) workbooks, written by gnumeric's ssconvert: one in Windows-1252, and a copy
# of another whose placeholder strings and CODEPAGE record are put in GBK (936) in place, lengths
# unchanged, as a Chinese Excel 95 writes them. Needs python3-openpyxl and gnumeric.
/usr/bin/python3 - "$tmp" "$out" <<'PY'
import openpyxl, subprocess, sys
tmp, out = sys.argv[1], sys.argv[2]
def book(path, title, cells):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = title
    for ref, v in cells.items():
        ws[ref] = v
    wb.save(path)
book(f"{tmp}/west.xlsx", "Feuille", {"A1": "Straße", "B1": 42, "A2": "Ünïcödé café"})
book(f"{tmp}/cn.xlsx", "ABCD", {"A1": "XXXX", "B1": 12.5, "A2": "YYYY", "B2": "plain words"})
for name, target in (("west", "workbook-biff5.xls"), ("cn", "cn7.xls")):
    subprocess.run(["ssconvert", "-T", "Gnumeric_Excel:excel_biff7", f"{tmp}/{name}.xlsx", f"{tmp}/{target}"],
                   check=True, capture_output=True)
subprocess.run(["cp", f"{tmp}/workbook-biff5.xls", out], check=True)
d = open(f"{tmp}/cn7.xls", "rb").read()
for a, b in ((b"ABCD", "报表".encode("gbk")), (b"XXXX", "季度".encode("gbk")), (b"YYYY", "收入".encode("gbk")),
             (b"B\x00\x02\x00\xe4\x04", b"B\x00\x02\x00\xa8\x03")):
    d = d.replace(a, b)
open(f"{out}/workbook-biff5-gbk.xls", "wb").write(d)
PY
ls -la "$out"
