#!/usr/bin/env python3
"""make-library.py DIR WORD: a small folder of real documents (txt, md, docx, pdf) where WORD
appears only inside the docx."""
import sys
import zipfile
from pathlib import Path

root = Path(sys.argv[1])
word = sys.argv[2]
root.mkdir(parents=True, exist_ok=True)

(root / "notes.txt").write_text("Meeting notes about the quarterly budget and travel plans.\n", encoding="utf-8")
(root / "readme.md").write_text("# Project overview\n\nA short **markdown** file about gardening tools.\n", encoding="utf-8")

content_types = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
</Types>"""
rels = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>"""
document = f"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:body>
<w:p><w:r><w:t>Quarterly report draft</w:t></w:r></w:p>
<w:p><w:r><w:t xml:space="preserve">The archive mentions {word} twice: {word} appears in this paragraph.</w:t></w:r></w:p>
</w:body>
</w:document>"""
with zipfile.ZipFile(root / "report.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", content_types)
    z.writestr("_rels/.rels", rels)
    z.writestr("word/document.xml", document)

# A one-page PDF with a text line (byte offsets computed for the cross-reference table).
stream = b"BT /F1 18 Tf 72 720 Td (Invoice for garden furniture) Tj ET"
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
(root / "invoice.pdf").write_bytes(bytes(out))

# Two identical copies of a photo-like file: one duplicate group for the duplicates screen.
blob = bytes((i * 37 + 11) % 251 for i in range(20000))
(root / "trip").mkdir(exist_ok=True)
(root / "trip" / "beach.jpg").write_bytes(blob)
(root / "beach copy.jpg").write_bytes(blob)

# Previews: Markdown with a local, a remote and an escaping image; a GBK text; a zip archive.
import struct
import zlib


def png(w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


(root / "img").mkdir(exist_ok=True)
(root / "img" / "dot.png").write_bytes(png(8, 8, (200, 30, 30)))
(root / "pictures-guide.md").write_text(
    "# Pictures guide\n\nLocal: ![dot](img/dot.png)\n\nRemote: ![far](https://example.com/x.png)\n\n"
    "Escaping: ![up](../secret.png)\n\n<script>window.__md_script = 1</script><img src=x onerror=\"window.__md_onerror=1\">\n\n"
    "[web](https://example.com) and [local](file:///etc/passwd)\n",
    encoding="utf-8",
)
(root / "gbk-poem.txt").write_bytes("静夜思\n床前明月光，疑是地上霜。\n".encode("gbk"))
with zipfile.ZipFile(root / "bundle.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/a.txt", "alpha " * 100)
    z.writestr("docs/b.txt", "beta")
