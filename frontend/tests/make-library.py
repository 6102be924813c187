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
(root / "<b>x<b>.txt").write_text("Angle brackets in a file name.\n", encoding="utf-8")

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

# PDFs with one text line a page (byte offsets computed for the cross-reference table).
def pdf(lines):
    n = len(lines)
    kids = " ".join("%d 0 R" % (3 + 2 * i) for i in range(n))
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids.encode(), n)]
    font = 3 + 2 * n
    for i, line in enumerate(lines):
        stream = b"BT /F1 18 Tf 72 720 Td (" + line.encode() + b") Tj ET"
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> >> >>" % (4 + 2 * i, font))
        objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    objs.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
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
    return bytes(out)


(root / "invoice.pdf").write_bytes(pdf(["Invoice for garden furniture"]))
# The word of the second page is searched for: the preview opens on that page.
(root / "catalogue.pdf").write_bytes(pdf(["Spring catalogue: seeds", "Tools: one sturdy wheelbarrow", "Order form"]))
# A PDF cut short: its preview fails into the fallback panel, never into an empty view.
(root / "broken.pdf").write_bytes(pdf(["Half a page"])[:180])

# A workbook with a shared-string header, numbers, an inline string and a second sheet.
sheet = lambda rows: ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                      + "".join('<row r="%d">%s</row>' % (i + 1, c) for i, c in enumerate(rows)) + "</sheetData></worksheet>")
with zipfile.ZipFile(root / "prices.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
               '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
               'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Plants" sheetId="1" r:id="rId1"/>'
               '<sheet name="Tools" sheetId="2" r:id="rId2"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
               '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/></Relationships>')
    z.writestr("xl/sharedStrings.xml", '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
               '<si><t>Plant</t></si><si><t>Price</t></si><si><r><t>Sun</t></r><r><t>flower</t></r></si></sst>')
    z.writestr("xl/worksheets/sheet1.xml", sheet(['<c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>',
                                                  '<c r="A2" t="s"><v>2</v></c><c r="C2"><v>4.5</v></c>']))
    z.writestr("xl/worksheets/sheet2.xml", sheet(['<c r="A1" t="inlineStr"><is><t>Rake</t></is></c>']))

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
# A Word document with a picture, for copying rich text out of the viewer.
sketch_doc = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"
 xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"
 xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"
 xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"
 xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">
<w:body>
<w:p><w:r><w:t>Garden sketch with a picture</w:t></w:r></w:p>
<w:p><w:r><w:drawing><wp:inline><wp:extent cx="381000" cy="381000"/><wp:docPr id="1" name="dot"/>
<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>
<pic:nvPicPr><pic:cNvPr id="1" name="dot.png"/><pic:cNvPicPr/></pic:nvPicPr>
<pic:blipFill><a:blip r:embed="rIdImg"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>
<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="381000" cy="381000"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr>
</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>
<w:p><w:r><w:t>Below the picture</w:t></w:r></w:p>
<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>
</w:body>
</w:document>"""
with zipfile.ZipFile(root / "sketch.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", content_types.replace('<Default Extension="xml"', '<Default Extension="png" ContentType="image/png"/>\n<Default Extension="xml"'))
    z.writestr("_rels/.rels", rels)
    z.writestr("word/document.xml", sketch_doc)
    z.writestr("word/_rels/document.xml.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
               '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rIdImg" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/dot.png"/>'
               '</Relationships>')
    z.writestr("word/media/dot.png", png(4, 4, (30, 30, 200)))
(root / "pictures-guide.md").write_text(
    "# Pictures guide\n\nLocal: ![dot](img/dot.png)\n\nRemote: ![far](https://example.com/x.png)\n\n"
    "Escaping: ![up](../secret.png)\n\n<script>window.__md_script = 1</script><img src=x onerror=\"window.__md_onerror=1\">\n\n"
    "[web](https://example.com) and [local](file:///etc/passwd)\n",
    encoding="utf-8",
)
# Code, shown highlighted; the markup inside its strings stays text.
(root / "planter.py").write_text(
    'def water(plants):\n    """Give every planter <b>some</b> water"""\n'
    '    return [p for p in plants if p != "</pre><img src=x onerror=window.__code_xss=1>"]\n', encoding="utf-8")
(root / "gbk-poem.txt").write_bytes("静夜思\n床前明月光，疑是地上霜。\n".encode("gbk"))
with zipfile.ZipFile(root / "bundle.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/a.txt", "alpha " * 100)
    z.writestr("docs/b.txt", "beta")

# A deck of six slides: a title placed by its layout, a text box, a picture, a table; the
# searched word sits on slide 5, beyond the first batch drawn.
P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
def rels_xml(items):
    return ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % i for i in items) + "</Relationships>")
def box(x, y, w, h):
    return '<a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm>' % (x, y, w, h)
def text_sp(text, xf="", ph=""):
    return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/><p:cNvSpPr/><p:nvPr>%s</p:nvPr></p:nvSpPr><p:spPr>%s</p:spPr>'
            '<p:txBody><a:bodyPr/><a:p><a:r><a:rPr sz="2400" b="1"/><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>') % (ph, xf, text)
def slide_xml(shapes):
    return '<?xml version="1.0" encoding="UTF-8"?><p:sld %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s</p:spTree></p:cSld></p:sld>' % (P, shapes)
titles = ["Garden plan", "Beds and paths", "Pictures", "Watering", "Climbing roses on a trellis", "Budget"]
with zipfile.ZipFile(root / "garden.pptx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
               '<Default Extension="png" ContentType="image/png"/>'
               '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>'
               + "".join('<Override PartName="/ppt/slides/slide%d.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>' % (i + 1) for i in range(len(titles)))
               + '</Types>')
    z.writestr("_rels/.rels", rels_xml([("rId1", REL, "officeDocument", "ppt/presentation.xml")]))
    z.writestr("ppt/presentation.xml", '<?xml version="1.0" encoding="UTF-8"?><p:presentation %s><p:sldIdLst>%s</p:sldIdLst><p:sldSz cx="9144000" cy="5143500"/></p:presentation>'
               % (P, "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i + 1) for i in range(len(titles)))))
    z.writestr("ppt/_rels/presentation.xml.rels", rels_xml([("rId%d" % (i + 1), REL, "slide", "slides/slide%d.xml" % (i + 1)) for i in range(len(titles))]))
    z.writestr("ppt/slideLayouts/slideLayout1.xml", slide_xml(text_sp("", box(457200, 228600, 8229600, 900000), '<p:ph type="title"/>')).replace("p:sld ", "p:sldLayout ").replace("</p:sld>", "</p:sldLayout>"))
    z.writestr("ppt/media/dot.png", png(16, 16, (30, 120, 30)))
    for i, title in enumerate(titles):
        shapes = text_sp(title, "", '<p:ph type="title"/>') + text_sp("Slide %d of the garden deck" % (i + 1), box(457200, 1500000, 8229600, 600000))
        items = [("rId1", REL, "slideLayout", "../slideLayouts/slideLayout1.xml")]
        if i == 2:
            shapes += ('<p:pic><p:nvPicPr><p:cNvPr id="4" name="p"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rId2"/></p:blipFill>'
                       '<p:spPr>%s</p:spPr></p:pic>') % box(457200, 2300000, 1800000, 1800000)
            items.append(("rId2", REL, "image", "../media/dot.png"))
        if i == 5:
            shapes += ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="5" name="g"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>%s'
                       '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl>'
                       '<a:tr h="300000"><a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>Seeds</a:t></a:r></a:p></a:txBody></a:tc>'
                       '<a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>12.50</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>') % box(457200, 2300000, 4000000, 600000).replace("a:xfrm", "p:xfrm")
            # A column chart beside the table: two categories of one series, with its title.
            shapes += ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="6" name="c"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>%s'
                       '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart">'
                       '<c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" r:id="rId3"/></a:graphicData></a:graphic></p:graphicFrame>') % box(4800000, 2300000, 3800000, 2500000).replace("a:xfrm", "p:xfrm")
            items.append(("rId3", REL, "chart", "../charts/chart1.xml"))
            z.writestr("ppt/charts/chart1.xml", '<?xml version="1.0" encoding="UTF-8"?><c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" '
                       'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Spend &lt;b&gt;by item&lt;/b&gt;</a:t></a:r></a:p></c:rich></c:tx></c:title>'
                       '<c:plotArea><c:barChart><c:barDir val="col"/><c:ser><c:idx val="0"/><c:tx><c:strRef><c:strCache><c:pt idx="0"><c:v>Cost</c:v></c:pt></c:strCache></c:strRef></c:tx>'
                       '<c:cat><c:strRef><c:strCache><c:ptCount val="2"/><c:pt idx="0"><c:v>Seeds</c:v></c:pt><c:pt idx="1"><c:v>Tools</c:v></c:pt></c:strCache></c:strRef></c:cat>'
                       '<c:val><c:numRef><c:numCache><c:ptCount val="2"/><c:pt idx="0"><c:v>12.5</c:v></c:pt><c:pt idx="1"><c:v>30</c:v></c:pt></c:numCache></c:numRef></c:val>'
                       '</c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>')
        z.writestr("ppt/slides/slide%d.xml" % (i + 1), slide_xml(shapes))
        z.writestr("ppt/slides/_rels/slide%d.xml.rels" % (i + 1), rels_xml(items))

# The images' modification times a day, a month and a year back: a listing without a chosen
# order shows them newest first.
import os
import time

for days, name in ((1, "trip/beach.jpg"), (30, "beach copy.jpg"), (365, "img/dot.png")):
    stamp = time.time() - days * 86400
    os.utime(root / name, (stamp, stamp))
