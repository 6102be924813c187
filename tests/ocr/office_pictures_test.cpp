// Pictures inside Office packages: units, their anchors and text positions, the refusals that
// fail a document and the preparation of a unit's pixels.
#include <gtest/gtest.h>

#include "ocr/office/pictures.h"
#include "scanner/parsers/office_package.h"
#include "tests/extract/helpers.h"
#include "tests/ocr/png_fixture.h"

namespace {

namespace office = tessaro_lib::ocr::office;
using tessaro_lib::scanner::parsers::open_office_package_bytes;
using vx_test::ZipEntry;

// All three channels of pixel n hold n mod 251, so the picture is gray and neighbouring pixels
// differ. The preparation test relies on this to tell from one value which source pixel landed in
// a corner.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i / 3 % 251);
  auto bytes = vx_test::png_encode(w, h, rgb, false);
  return std::string(bytes.begin(), bytes.end());
}

// Leaves the root element open; rels() appends the relationships and closes it.
const char* kRelsHead = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";

std::string rels(const std::string& body) { return kRelsHead + body + "</Relationships>"; }
std::string rel(const std::string& id, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"x\" Target=\"" + target + "\"/>";
}
// The extra markup goes inside blipFill after the blip, which is where the markup test puts both
// its xfrm and its srcRect elements.
std::string pic(const std::string& id, const std::string& extra = "") {
  return "<pic:pic><pic:blipFill><a:blip r:embed=\"" + id + "\"/>" + extra + "</pic:blipFill></pic:pic>";
}
std::string word_doc(const std::string& body) {
  return R"(<?xml version="1.0"?><w:document xmlns:w="w" xmlns:r="r" xmlns:a="a" xmlns:pic="p"><w:body>)" + body +
         "</w:body></w:document>";
}
std::string run(const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; }

// Keeps the package bytes alive for as long as the archive opened from them.
struct Opened {
  std::string bytes;
  std::shared_ptr<office::PackageArchive> archive;
};
// A package that does not open is recorded as a test failure without ending the test, and the
// archive then stays null.
Opened open(const std::vector<ZipEntry>& entries) {
  Opened o{vx_test::make_zip(entries), nullptr};
  auto a = open_office_package_bytes(o.bytes);
  EXPECT_TRUE(a.ok()) << a.error();
  if (a) o.archive = *a;
  return o;
}

TEST(OfficePictures, WordBodyHeadersAndFootersInTextOrder) {
  // Offsets used below: "Intro line" ends at 10, "After the chart" runs from 12 to 27, and the
  // whole text is 32 long. A picture is placed at the end of the text that precedes it.
  const std::string text = "Intro line\n\nAfter the chart\n\nEnd";
  // The second run carries spaces that the extracted text lacks, so it must be matched without
  // them. The header is referenced from two sections but is expected to yield its picture once.
  const std::string body = run("Intro line") + pic("rId1") + run("  After the chart ") + pic("rId1") +
                           pic("rId2") + pic("rId3") + pic("rId4") +
                           "<w:sectPr><w:headerReference r:id=\"rH\"/><w:footerReference r:id=\"rF\"/></w:sectPr>"
                           "<w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr>";
  // The external relationship climbs above the package root and is still tolerated; an internal
  // target doing the same fails the document in the damaged-package test. Targets resolve against
  // the folder of the part that owns them, so "../word/media/a.png" from the header names the same
  // picture as "media/a.png".
  auto o = open({{"word/document.xml", word_doc(body)},
                 {"word/_rels/document.xml.rels",
                  rels(rel("rId1", "media/a.png") + rel("rId2", "media/thin.png") + rel("rId3", "media/bad.png") +
                       rel("rId4", "media/gone.png") + rel("rH", "header1.xml") + rel("rF", "footer1.xml") +
                       "<Relationship Id=\"rW\" TargetMode=\"External\" Target=\"https://x.example/../../a\"/>")},
                 {"word/header1.xml", word_doc(run("head") + pic("rHi"))},
                 {"word/_rels/header1.xml.rels", rels(rel("rHi", "../word/media/a.png"))},
                 {"word/footer1.xml", word_doc(pic("rFi") + pic("nope"))},
                 {"word/_rels/footer1.xml.rels", rels(rel("rFi", "media/a.png"))},
                 {"word/media/a.png", png(4, 128)},
                 {"word/media/thin.png", png(3, 1000)},
                 {"word/media/bad.png", "not a picture"}});
  auto pkg = office::extract_images(o.archive, "docx", text);
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  struct Want {
    std::string anchor, target;
    std::uint64_t position;
    bool error;
  };
  // thin.png is absent although its 3 × 1000 = 3000 pixels outnumber the 4 × 128 = 512 of a.png,
  // so a larger pixel count does not save it. A picture that cannot be read or found keeps its
  // place as a unit with an error. Header units sit at 0 and footer units at the end of the text.
  const std::vector<Want> want = {
      {"document", "word/media/a.png", 10, false},   {"document", "word/media/a.png", 27, false},
      {"document", "word/media/bad.png", 27, true},  {"document", "word/media/gone.png", 27, true},
      {"header", "word/media/a.png", 0, false},      {"footer", "word/media/a.png", text.size(), false},
      {"footer", "", text.size(), true},
  };
  // A wrong count has to stop the test here, since the loop and the checks after it index both
  // lists by position.
  ASSERT_EQ(pkg->units.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pkg->units[i].anchor, want[i].anchor);
    EXPECT_EQ(pkg->units[i].target, want[i].target);
    EXPECT_EQ(pkg->units[i].position, want[i].position);
    EXPECT_EQ(pkg->units[i].error.has_value(), want[i].error);
  }
  // Same picture twice: two occurrences told apart by the element offset.
  EXPECT_NE(pkg->units[0].source_id, pkg->units[1].source_id);
  // A rfind from position 0 that returns 0 is a prefix test: the part and relationship id are
  // fixed, while the offset after the @ is left open.
  EXPECT_EQ(pkg->units[0].source_id.rfind("word/document.xml#rId1@", 0), 0u);
  EXPECT_EQ(*pkg->units[3].error, "OCR_IMAGE: specified file not found in archive");
  EXPECT_EQ(*pkg->units[6].error, "OCR_IMAGE: missing embedded image relationship nope");
  EXPECT_EQ(pkg->units[6].source_id.rfind("word/footer1.xml#nope@", 0), 0u);
}

TEST(OfficePictures, PictureMarkupBecomesTurnsCropsOrUnitErrors) {
  struct Case {
    std::string xfrm_and_crop;
    std::uint32_t turns;
    office::Crop crop;
    bool flip_h;
    std::string error;
  };
  // Rotation counts 60000ths of a degree: 5400000 is 90 degrees and one turn, -5400000 wraps round
  // to three, and 2700000 is 45 degrees and refused. An empty or overflowing rotation is invalid.
  // Crops are listed left, top, right, bottom; a negative edge becomes 0, a plus sign is accepted
  // and a fraction is refused.
  const std::vector<Case> cases = {
      {"<a:xfrm rot=\"5400000\"/>", 1, {}, false, ""},
      {"<a:xfrm rot=\"-5400000\" flipH=\"1\" flipV=\"true\"/>", 3, {}, true, ""},
      {"<a:xfrm rot=\"2700000\"/>", 0, {}, false, "non-orthogonal image rotation unsupported"},
      {"<a:xfrm rot=\"\"/>", 0, {}, false, "OCR_IMAGE: invalid rotation"},
      {"<a:xfrm rot=\"99999999999\"/>", 0, {}, false, "OCR_IMAGE: invalid rotation"},
      {"<a:srcRect l=\"-5000\" t=\"+10\" r=\"250\"/>", 0, {0, 10, 250, 0}, false, ""},
      {"<a:srcRect l=\"12.5\"/>", 0, {}, false, "OCR_IMAGE: invalid crop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xfrm_and_crop);
    // The wrapper declares the prefixes that pic() uses, since the fragment has no namespace
    // declarations of its own.
    auto tree = office::parse_xml("<w:x xmlns:a=\"a\" xmlns:pic=\"p\" xmlns:r=\"r\">" + pic("rId1", c.xfrm_and_crop) +
                                  "</w:x>");
    ASSERT_TRUE(tree.ok()) << tree.error();
    std::size_t blip = tree->find_in(0, "blip");
    std::vector<office::OfficeImageUnit> units;
    // The unit is built directly, without a package, so the picture named in the map need not
    // exist. The position 7 is only handed through, which the check below confirms.
    office::push_image(units, "word/document.xml", "document", *tree, blip, {{"rId1", "word/media/a.png"}}, 7);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].quarter_turns, c.turns);
    EXPECT_EQ(units[0].crop, c.crop);
    EXPECT_EQ(units[0].flip_h, c.flip_h);
    EXPECT_FALSE(units[0].flip_v);
    // The rotation message has no OCR_IMAGE prefix at this stage; decode_office_unit adds it when
    // the unit is prepared.
    EXPECT_EQ(units[0].error.value_or(""), c.error);
    EXPECT_EQ(units[0].position, 7u);
    // Only the rotation's own failure keeps the target.
    const bool keeps_target = c.error.empty() || c.error.rfind("non-", 0) == 0;
    EXPECT_EQ(units[0].target.empty(), !keeps_target);
  }
}

// Opens n elements before closing the first, so the nesting depth equals n.
std::string nested_paragraphs(int n) {
  std::string d;
  for (int i = 0; i < n; ++i) d += "<w:p>";
  for (int i = 0; i < n; ++i) d += "</w:p>";
  return d;
}

TEST(OfficePictures, DamagedPackagesFailTheDocument) {
  const auto doc_rels = [](const std::string& target) {
    return ZipEntry{"word/_rels/document.xml.rels", rels(rel("rId9", target))};
  };
  // The explicit length is needed because the text contains zero bytes: built from the literal
  // alone, the string would end after its first three bytes.
  const std::string utf16("\xff\xfe<\0w\0/\0>\0", 10);
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string ext;
    std::string error;
  };
  // In the first two rows no picture uses the bad relationship, yet the document fails, so targets
  // are checked when the relationships are read. The "upper" row holds a sound package and fails
  // on the extension alone, which is compared case-sensitively. The last row has a slide entry
  // with an id but no r:id.
  const std::vector<Case> cases = {
      {"escape", {{"word/document.xml", word_doc("")}, doc_rels("../../x.png")}, "docx",
       "OCR_IMAGE: relationship escapes package"},
      {"colon", {{"word/document.xml", word_doc("")}, doc_rels("c:/x.png")}, "docx", "OCR_IMAGE: invalid package target"},
      {"no body", {{"word/other.xml", word_doc("")}}, "docx", "OCR_IMAGE: specified file not found in archive"},
      {"doctype",
       {{"word/document.xml", "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>"}},
       "docx", "OCR_IMAGE: word/document.xml: document type declaration not allowed"},
      {"bomb", {{"word/document.xml", word_doc(""), true, 70000000}}, "docx",
       "OCR_IMAGE: archive expansion budget exceeded"},
      {"upper", {{"word/document.xml", word_doc("")}}, "DOCX", "OCR_IMAGE: unsupported Office format"},
      {"deep", {{"word/document.xml", word_doc(nested_paragraphs(20000))}}, "docx",
       "OCR_IMAGE: word/document.xml: XML nested too deeply"},
      {"slide id", {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"><p:sldId id=\"256\"/></p:presentation>"}},
       "pptx", "OCR_IMAGE: slide relationship missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open(c.entries);
    auto pkg = office::extract_images(o.archive, c.ext, "");
    ASSERT_FALSE(pkg.ok());
    EXPECT_EQ(pkg.error(), c.error);
  }
  // Kept out of the table because only the beginning of this message is pinned, while the rows
  // compare the whole text.
  auto o = open({{"word/document.xml", utf16}});
  auto pkg = office::extract_images(o.archive, "docx", "");
  ASSERT_FALSE(pkg.ok());
  EXPECT_EQ(pkg.error().rfind("OCR_IMAGE: invalid utf-8", 0), 0u) << pkg.error();
}

TEST(OfficePictures, SlidesOrderedAsShownPositionedAsExtracted) {
  // Shown order: slide10 first, then slide2; the extractor writes slide10 before slide2 too
  // (bytewise order), slide3 is shown last but written in between.
  auto slide = [](const std::string& t) {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\" xmlns:r=\"r\"><a:t>" + t + "</a:t>" + pic("rI") + "</p:sld>";
  };
  // A template whose name is filled in per slide below; push_back stores a copy, so the one object
  // can be renamed and added again.
  auto slide_rels = ZipEntry{"", rels(rel("rI", "../media/i.png"))};
  std::vector<ZipEntry> e = {
      {"ppt/presentation.xml",
       "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"s10\"/>"
       "<p:sldId id=\"257\" r:id=\"s2\"/><p:sldId id=\"258\" r:id=\"s3\"/></p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       rels(rel("s10", "slides/slide10.xml") + rel("s2", "slides/slide2.xml") + rel("s3", "slides/slide3.xml"))},
      {"ppt/slides/slide10.xml", slide("ten")},
      {"ppt/slides/slide2.xml", slide("two")},
      {"ppt/slides/slide3.xml", slide("three")},
      {"ppt/media/i.png", png(200, 50)}};
  for (auto name : {"slide10", "slide2", "slide3"}) {
    slide_rels.name = std::string("ppt/slides/_rels/") + name + ".xml.rels";
    e.push_back(slide_rels);
  }
  auto o = open(e);
  // "ten" ends at 3, "two" runs from 5 to 8 and "three" from 10 to 15, which gives the three
  // positions expected below.
  const std::string text = "ten\n\ntwo\n\nthree";
  auto pkg = office::extract_images(o.archive, "pptx", text);
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  ASSERT_EQ(pkg->units.size(), 3u);
  // The number is the slide's place in the presentation's list, not the one in its file name:
  // slide10.xml is "slide 1".
  EXPECT_EQ(pkg->units[0].anchor, "slide 1");
  EXPECT_EQ(pkg->units[0].position, 3u);
  EXPECT_EQ(pkg->units[1].anchor, "slide 2");
  EXPECT_EQ(pkg->units[1].position, 8u);
  EXPECT_EQ(pkg->units[2].anchor, "slide 3");
  EXPECT_EQ(pkg->units[2].position, text.size());
  EXPECT_EQ(pkg->units[2].target, "ppt/media/i.png");
}

// Builds a workbook whose second sheet, "Data", can reach a drawing with two anchored copies of
// one picture. The drawing counts only if the sheet markup passed in refers to rD, so a test can
// leave it out by omitting that element.
std::vector<ZipEntry> workbook(const std::string& sheet_xml, bool cell_images) {
  std::vector<ZipEntry> e = {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Intro\" sheetId=\"1\" r:id=\"rS1\"/>"
       "<sheet name=\"Data\" sheetId=\"2\" r:id=\"rS2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", rels(rel("rS1", "worksheets/sheet1.xml") + rel("rS2", "worksheets/sheet2.xml"))},
      {"xl/worksheets/sheet1.xml", "<worksheet/>"},
      {"xl/worksheets/sheet2.xml", sheet_xml},
      {"xl/worksheets/_rels/sheet2.xml.rels", rels(rel("rD", "../drawings/drawing1.xml"))},
      {"xl/drawings/drawing1.xml",
       "<xdr:wsDr xmlns:xdr=\"x\" xmlns:a=\"a\" xmlns:r=\"r\"><xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col>"
       "<xdr:colOff>0</xdr:colOff><xdr:row>4</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>"
       "<xdr:pic><xdr:blipFill><a:blip r:embed=\"rP\"/></xdr:blipFill></xdr:pic></xdr:twoCellAnchor>"
       "<xdr:absoluteAnchor><xdr:pic><xdr:blipFill><a:blip r:embed=\"rP\"/></xdr:blipFill></xdr:pic>"
       "</xdr:absoluteAnchor></xdr:wsDr>"},
      {"xl/drawings/_rels/drawing1.xml.rels", rels(rel("rP", "../media/p.png"))},
      {"xl/media/p.png", png(300, 40)}};
  // The picture's name, ID_1, is what a DISPIMG formula asks for; the relationship of this part
  // then leads to the media file.
  if (cell_images) {
    e.push_back({"xl/cellimages.xml",
                 "<etc:cellImages xmlns:etc=\"e\" xmlns:xdr=\"x\" xmlns:a=\"a\" xmlns:r=\"r\"><etc:cellImage><xdr:pic>"
                 "<xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"ID_1\"/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rC\"/>"
                 "</xdr:blipFill></xdr:pic></etc:cellImage></etc:cellImages>"});
    e.push_back({"xl/_rels/cellimages.xml.rels", rels(rel("rC", "media/p.png"))});
  }
  return e;
}

// The first cell has a reference and a usable id behind the _xlfn. prefix. The second has neither,
// so it must fail by itself without disturbing the rest of the sheet.
const std::string kDataSheet =
    "<worksheet xmlns:r=\"r\"><sheetData><row><c r=\"B7\"><f>_xlfn.DISPIMG(\"ID_1\",1)</f></c>"
    "<c><f>DISPIMG(\"\",1)</f></c></row></sheetData><drawing r:id=\"rD\"/></worksheet>";

TEST(OfficePictures, WorkbookDrawingsAndDispimgCells) {
  const std::string text = "Intro\nhello\nData\nvalues";
  auto o = open(workbook(kDataSheet, true));
  auto pkg = office::extract_images(o.archive, "xlsx", text);
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  ASSERT_EQ(pkg->units.size(), 4u);
  // "Data" starts at 12, so this is 16: pictures of a sheet are placed right after its name, ahead
  // of its values.
  const std::uint64_t after_data = text.find("Data") + 4;
  EXPECT_EQ(pkg->units[0].anchor, "Data: col=1,colOff=0,row=4,rowOff=0");
  EXPECT_EQ(pkg->units[0].target, "xl/media/p.png");
  EXPECT_EQ(pkg->units[1].anchor, "Data: absolute");
  EXPECT_EQ(pkg->units[2].source_id, "xl/worksheets/sheet2.xml!B7:ID_1");
  EXPECT_EQ(pkg->units[2].anchor, "Data!B7");
  EXPECT_EQ(pkg->units[2].target, "xl/media/p.png");
  EXPECT_FALSE(pkg->units[2].error);
  // A cell without a reference is identified by an offset instead, so its source id and anchor are
  // checked by prefix only.
  EXPECT_EQ(pkg->units[3].source_id.rfind("xl/worksheets/sheet2.xml!DISPIMG@", 0), 0u);
  EXPECT_EQ(pkg->units[3].anchor.rfind("Data: cell@", 0), 0u);
  EXPECT_EQ(pkg->units[3].error.value_or(""), "OCR_IMAGE: invalid DISPIMG formula");
  for (const auto& u : pkg->units) EXPECT_EQ(u.position, after_data);

  // Without the cell pictures part only that cell fails; the drawing still yields its units.
  auto bare = open(workbook(kDataSheet, false));
  auto pkg2 = office::extract_images(bare.archive, "xlsx", text);
  ASSERT_TRUE(pkg2.ok()) << pkg2.error();
  ASSERT_EQ(pkg2->units.size(), 4u);
  EXPECT_EQ(pkg2->units[2].error.value_or(""), "OCR_IMAGE: cell images part missing");
  EXPECT_TRUE(pkg2->units[2].target.empty());
}

TEST(OfficePictures, NativeCellPicturesFollowTheMetadataChain) {
  const std::string sheet =
      "<worksheet><sheetData><row><c r=\"C3\" vm=\"1\"/><c r=\"C4\" vm=\"2\"/></row></sheetData></worksheet>";
  auto entries = workbook(sheet, false);
  // The chain for vm="1": the first valueMetadata block has t="2", the second metadata type
  // (XLRICHVALUE), and v="0", the first block of its futureMetadata. That block's i="0" selects
  // the first rich value, whose structure says that its first field is the local image identifier.
  // The identifier indexes the rels of richValueRel.xml, counted from 0, and rV leads to the
  // picture. Thus vm and t count from 1, the other indexes from 0.
  const std::string metadata =
      "<metadata><metadataTypes><metadataType name=\"XLDAPR\"/><metadataType name=\"XLRICHVALUE\"/></metadataTypes>"
      "<futureMetadata name=\"XLRICHVALUE\"><bk><extLst><ext><xlrd:rvb xmlns:xlrd=\"d\" i=\"0\"/></ext></extLst></bk>"
      "</futureMetadata><valueMetadata><bk><rc t=\"2\" v=\"0\"/></bk></valueMetadata></metadata>";
  // Works on a copy of the base entries, so the valid and the broken package differ only in the
  // slot value.
  auto with_chain = [&](const std::string& slot) {
    auto e = entries;
    e.push_back({"xl/metadata.xml", metadata});
    e.push_back({"xl/richData/rdrichvalue.xml", "<rvData><rv s=\"0\"><v>" + slot + "</v><v>5</v></rv></rvData>"});
    e.push_back({"xl/richData/rdrichvaluestructure.xml",
                 "<rvStructures><s t=\"_localImage\"><k n=\"_rvRel:LocalImageIdentifier\" t=\"i\"/><k n=\"CalcOrigin\"/>"
                 "</s></rvStructures>"});
    e.push_back({"xl/richData/richValueRel.xml", "<richValueRels xmlns:r=\"r\"><rel r:id=\"rV\"/></richValueRels>"});
    e.push_back({"xl/richData/_rels/richValueRel.xml.rels", rels(rel("rV", "../media/p.png"))});
    return e;
  };
  auto o = open(with_chain("0"));
  auto pkg = office::extract_images(o.archive, "xlsx", "Intro Data");
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  // The drawing part is in the package too, but this sheet does not refer to it, so it adds no
  // unit.
  ASSERT_EQ(pkg->units.size(), 1u);  // vm=2 is not in the map
  EXPECT_EQ(pkg->units[0].source_id, "xl/worksheets/sheet2.xml!C3:vm1");
  EXPECT_EQ(pkg->units[0].anchor, "Data!C3");
  EXPECT_EQ(pkg->units[0].target, "xl/media/p.png");

  // Only one relationship is listed, so slot 3 points past the end. Unlike the unmapped vm=2, a
  // chain that starts and then breaks fails the whole document.
  auto broken = open(with_chain("3"));
  auto failed = office::extract_images(broken.archive, "xlsx", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "OCR_IMAGE: invalid native cell image metadata chain");

  // No metadata part is present here; the index is refused because it is not a number.
  auto bad_vm = open(workbook("<worksheet><sheetData><row><c r=\"A1\" vm=\"x\"/></row></sheetData></worksheet>", false));
  auto refused = office::extract_images(bad_vm.archive, "xlsx", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "OCR_IMAGE: invalid value metadata index");
}

TEST(OfficePictures, PreparationCropsMirrorsAndTurns) {
  auto o = open({{"m/a.png", png(1000, 800)}});
  office::OfficePackage pkg = office::open_package(o.archive);
  const auto fresh = [] {
    office::OfficeImageUnit u;
    u.target = "m/a.png";
    return u;
  };
  office::OfficeImageUnit u = fresh();
  // Edges are in 100000ths of the side: the left takes 100 and the right 250 of 1000 columns,
  // leaving 650, and the bottom takes 400 of 800 rows, leaving 400.
  u.crop = {10000, 0, 25000, 50000};
  auto cut = office::decode_office_unit(pkg, u);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->width, 650u);
  EXPECT_EQ(cut->height, 400u);

  // The crop from above is still set, so the quarter turn swaps the cut's 650 × 400 to 400 × 650.
  u.quarter_turns = 1;
  u.flip_h = true;
  auto turned = office::decode_office_unit(pkg, u);
  ASSERT_TRUE(turned.ok()) << turned.error();
  EXPECT_EQ(turned->width, 400u);
  EXPECT_EQ(turned->height, 650u);
  // Mirrored then turned clockwise: the cut's top-right pixel ends up top-left.
  auto plain = office::decode_office_unit(pkg, fresh());
  ASSERT_TRUE(plain.ok());
  const std::size_t src = (std::size_t(0) * 1000 + 100) * 3;  // cut's (0,0) in the source
  const std::size_t mirrored_src = (std::size_t(0) * 1000 + 100 + 649) * 3;
  // Guards the comparison below: the two ends of the cut's first row hold 100 and 749 mod 251 =
  // 247, so a missing mirror cannot go unnoticed through equal values.
  EXPECT_NE(plain->data[src], plain->data[mirrored_src]);
  // Clockwise turn of a mirrored cut: new (0,0) comes from cut (0, h-1) after the mirror.
  const std::size_t from = ((std::size_t(399)) * 1000 + 100 + 649) * 3;
  // The source is row 399, column 749, with value 399749 mod 251 = 157. Turning without the mirror
  // would give 10, mirroring without the turn 247, and turning before mirroring 100, so this pixel
  // also fixes the order of the steps.
  EXPECT_EQ(turned->data[0], plain->data[from]);

  u = fresh();
  // Left and right together take 60000 + 40000 = 100000, the full width, so no column remains.
  u.crop = {60000, 0, 40000, 0};
  auto extent = office::decode_office_unit(pkg, u);
  ASSERT_FALSE(extent.ok());
  EXPECT_EQ(extent.error(), "OCR_IMAGE: invalid crop extent");
  u = fresh();
  // The target is a readable picture, so this shows that an error already on the unit wins over
  // decoding it.
  u.error = "OCR_IMAGE: invalid crop";
  EXPECT_EQ(office::decode_office_unit(pkg, u).error(), "OCR_IMAGE: invalid crop");
  u = fresh();
  // The prefix is added only where it is lacking; the message in the case before, which has it
  // already, comes back unchanged.
  u.error = "non-orthogonal image rotation unsupported";
  EXPECT_EQ(office::decode_office_unit(pkg, u).error(), "OCR_IMAGE: non-orthogonal image rotation unsupported");
}

}  // namespace
