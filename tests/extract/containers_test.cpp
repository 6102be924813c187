// ZIP budget and probe, the DOCX/PPTX/EPUB readers, the sheet walk, legacy Office and PDF.
#include <gtest/gtest.h>

#include "helpers.h"
#include "scanner/parsers/legacy_office.h"
#include "scanner/parsers/ooxml.h"
#include "scanner/parsers/pdf.h"
#include "scanner/parsers/spreadsheet.h"
#include "support/charset.h"
#include "support/text.h"

using namespace tessaro_lib::scanner;
using namespace tessaro_lib::scanner::parsers;

namespace {

std::shared_ptr<zip::Archive> archive_of(const std::string& bytes) {
  auto a = zip::Archive::open(zip::memory_source(bytes));
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return a.ok() ? *a : nullptr;
}

std::string docx(const std::string& body) {
  return vx_test::make_zip({{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
}

TEST(ZipBudget, DeclaredAndActualSizes) {
  const std::uint64_t budget = 1000;
  std::string exact = vx_test::make_zip({{"a", std::string(600, 'x')}, {"b", std::string(400, 'y')}});
  std::string over = vx_test::make_zip({{"a", std::string(600, 'x')}, {"b", std::string(401, 'y')}});
  std::string lying = vx_test::make_zip({{"a", std::string(5000, 'x'), true, 10}});
  std::string empty = vx_test::make_zip({});
  auto bytes_sz = [&](const std::string& z) { return *read_zip_within_budget(*archive_of(z), budget, nullptr); };
  EXPECT_EQ(bytes_sz(exact), ZipBudgetOutcome::WithinBudget);
  EXPECT_EQ(bytes_sz(over), ZipBudgetOutcome::OverBudget);
  EXPECT_EQ(bytes_sz(lying), ZipBudgetOutcome::OverBudget);
  ZipWorkbookProbe probe;
  EXPECT_EQ(*read_zip_within_budget(*archive_of(empty), budget, &probe), ZipBudgetOutcome::WithinBudget);
  EXPECT_FALSE(probe.has_workbook_xml || probe.saw_ooxml_sheet_type);
  // A corrupt stream is an error, not a budget outcome.
  std::string bad = vx_test::make_zip({{"a", std::string(3000, 'x')}});
  bad[40] ^= 0x55;
  EXPECT_FALSE(read_zip_within_budget(*archive_of(bad), 1 << 20, nullptr).ok());
  EXPECT_FALSE(zip::Archive::open(zip::memory_source("PK\x03\x04 not really")).ok());
}

TEST(ZipBudget, ProbeFindsTypesAcrossChunks) {
  std::string pad(65536 - 20, ' ');
  std::string types = pad + "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  ZipWorkbookProbe probe;
  auto z = vx_test::make_zip({{"[Content_Types].xml", types},
                              {"xl/workbook.xml", "application/vnd.oasis.opendocument.spreadsheet"},
                              {"Content.xml", ""}});
  ASSERT_EQ(*read_zip_within_budget(*archive_of(z), 1 << 20, &probe), ZipBudgetOutcome::WithinBudget);
  EXPECT_TRUE(probe.has_workbook_xml);
  EXPECT_TRUE(probe.saw_ooxml_sheet_type);
  EXPECT_FALSE(probe.saw_ods_type);     // a type name outside the marker entries counts for nothing
  EXPECT_FALSE(probe.has_content_xml);  // names compare with their case
}

TEST(Docx, ParagraphsRunsAndLimits) {
  auto text = [](const std::string& body, std::uint64_t limit = 1 << 20) {
    return extract_docx_text(*archive_of(docx(body)), limit);
  };
  // Runs keep the spaces that join them.
  EXPECT_EQ(text("<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p><w:p/>"
                 "<w:p><w:r><w:t>Next</w:t></w:r></w:p>"),
            "Hello world\n\nNext");
  // Tab and break marks between runs keep the words apart.
  EXPECT_EQ(text("<w:p><w:r><w:t>Name</w:t><w:tab/><w:t>Value</w:t><w:br/><w:t>More</w:t></w:r></w:p>"),
            "Name Value More");
  // A non-breaking hyphen is a hyphen, not a join; an optional one is no character.
  EXPECT_EQ(text("<w:p><w:r><w:t>well</w:t><w:noBreakHyphen/><w:t>known</w:t><w:softHyphen/><w:t>ly</w:t></w:r></w:p>"),
            "well-knownly");
  EXPECT_EQ(text("<w:p><w:r><w:t>  </w:t></w:r></w:p><w:p><w:r><w:t>only</w:t></w:r></w:p>"), "only");
  EXPECT_FALSE(text("<ns0:p><ns0:t>hidden</ns0:t></ns0:p>"));
  EXPECT_EQ(text("<w:p><w:t>Hello</w:t></w:p><w:p><w:t>World!</w:t></w:p>", 12), "Hello\n\nWorld");
  EXPECT_EQ(text("<w:p><w:t>Hello</w:t></w:p><w:p><w:t>World</w:t></w:p>", 6), "Hello");
  EXPECT_EQ(text("<w:p><w:t>ab</w:t></w:p><w:p><w:t>字x</w:t></w:p>", 6), "ab");
  // Malformed XML keeps what came before the fault.
  EXPECT_EQ(text("<w:p><w:t>kept</w:t></w:p><w:p><w:t>lost</w:x></w:p>"), "kept");
  EXPECT_FALSE(extract_docx_text(*archive_of(vx_test::make_zip({{"other.xml", "<a/>"}})), 100));
}

TEST(Docx, TextBoxesInsideAParagraph) {
  auto text = [](const std::string& body, std::uint64_t limit = 1 << 20) {
    return extract_docx_text(*archive_of(docx(body)), limit);
  };
  auto para = [](const std::string& words) { return "<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>"; };
  auto box = [&](const std::string& words) { return "<w:txbxContent>" + para(words) + "</w:txbxContent>"; };
  // As Word saves a text box: the shape, then the same text again in the form older readers use.
  const std::string shape = "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>" +
                            box("Sidebar: revenue up") + "</wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>" +
                            box("Sidebar: revenue up") + "</w:pict></mc:Fallback></mc:AlternateContent></w:r>";
  const std::string anchored = "<w:p><w:r><w:t xml:space=\"preserve\">Results are </w:t></w:r>" + shape +
                               "<w:r><w:t>better than forecast.</w:t></w:r></w:p>";
  EXPECT_EQ(text(para("First") + anchored + para("Last")),
            "First\n\nSidebar: revenue up\n\nResults are better than forecast.\n\nLast");
  // A box in the older form alone, and an alternative with no choice, are read once.
  EXPECT_EQ(text("<w:p><w:r><w:t>Before</w:t></w:r><w:r><w:pict>" + box("boxed") + "</w:pict></w:r>"
                 "<w:r><w:t>after</w:t></w:r></w:p>"),
            "boxed\n\nBeforeafter");
  EXPECT_EQ(text("<w:p><mc:AlternateContent><mc:Fallback>" + box("only form") + "</mc:Fallback></mc:AlternateContent></w:p>"),
            "only form");
  // An alternative inside a branch passed over changes nothing of the one around it.
  EXPECT_EQ(text("<mc:AlternateContent><mc:Choice>" + para("one") + "</mc:Choice><mc:Fallback><mc:AlternateContent>"
                 "<mc:Choice>" + para("two") + "</mc:Choice></mc:AlternateContent>" + para("three") +
                 "</mc:Fallback></mc:AlternateContent>" + para("four")),
            "one\n\nfour");
  // The open paragraphs share the limit: the box gets what the anchoring paragraph's first words
  // leave, and that paragraph, ending last, what is left after the box.
  EXPECT_EQ(text(anchored, 22), "Sidebar: r\n\nResults ar");
  // Deeply nested paragraphs give their text once; past the XML reader's depth bound (a few
  // kilobytes opening millions of elements took gigabytes) the document reads as cut off there.
  auto nested = [](int n, const std::string& inner) {
    std::string d;
    for (int i = 0; i < n; ++i) d += "<w:p>";
    d += inner;
    for (int i = 0; i < n; ++i) d += "</w:p>";
    return d;
  };
  EXPECT_EQ(text(nested(5000, "<w:r><w:t>deepword</w:t></w:r>")), "deepword");
  EXPECT_EQ(text(para("before") + nested(20000, "<w:r><w:t>deepword</w:t></w:r>") + para("after")), "before");
}

// OpenDocument texts and presentations, in the form LibreOffice writes them.
TEST(Odf, TextsAndPresentationsGiveWhatTheyShow) {
  const std::string ns =
      " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
      " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
      " xmlns:ns0=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
      " xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\"";
  auto text = [&](const std::string& body, std::uint64_t limit = 1 << 20) {
    const std::string content = "<office:document-content" + ns + "><office:body>" + body + "</office:body></office:document-content>";
    return extract_odf_text(*archive_of(vx_test::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                           {"content.xml", content}})),
                            limit);
  };
  EXPECT_EQ(text("<office:text><text:sequence-decls><text:sequence-decl text:name=\"Figure\"/></text:sequence-decls>"
                 "<text:h text:outline-level=\"1\">Harvest <text:span>review</text:span></text:h>"
                 "<text:p>Cold rooms\n   reached <text:s text:c=\"3\"/>ninety<text:tab/>percent<text:line-break/>of "
                 "<text:a xlink:href=\"x\">capacity</text:a><text:soft-page-break/>.</text:p>"
                 "<text:list><text:list-item><text:p>Hire pickers</text:p></text:list-item></text:list>"
                 "<table:table><table:table-row><table:table-cell><text:p>Gala</text:p></table:table-cell>"
                 "<table:table-cell><text:p>120</text:p></table:table-cell></table:table-row></table:table>"
                 "<text:p>Before the frame <draw:frame><svg:title>frame title</svg:title><draw:text-box>"
                 "<text:p>Boxed text</text:p></draw:text-box></draw:frame>after the frame, a note"
                 "<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>The note.</text:p>"
                 "</text:note-body></text:note> here.</text:p>"
                 "<text:p><office:annotation><dc:creator>Ann</dc:creator><text:p>a comment</text:p></office:annotation>Kept"
                 "</text:p><text:tracked-changes><text:changed-region><text:deletion><text:p>deleted words</text:p>"
                 "</text:deletion></text:changed-region></text:tracked-changes>"
                 "<text:table-of-content><text:table-of-content-source><text:index-title-template>Contents"
                 "</text:index-title-template></text:table-of-content-source></text:table-of-content>"
                 "<ns0:p>Another <ns0:s ns0:c=\"2\"/>prefix</ns0:p><text:p>  </text:p></office:text>"),
            "Harvest review\n\nCold rooms reached    ninety percent of capacity.\n\nHire pickers\n\nGala\n\n120\n\n"
            "Boxed text\n\nThe note.\n\nBefore the frame after the frame, a note here.\n\nKept\n\nAnother   prefix");
  // A presentation's slides, without their speaker notes.
  EXPECT_EQ(text("<office:presentation><draw:page draw:name=\"page1\"><draw:frame><draw:text-box><text:p>Quarterly "
                 "review</text:p></draw:text-box></draw:frame><presentation:notes><draw:frame><draw:text-box><text:p>"
                 "say hello</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>"
                 "<draw:page><draw:frame><draw:text-box><text:p>Next slide</text:p></draw:text-box></draw:frame>"
                 "</draw:page></office:presentation>"),
            "Quarterly review\n\nNext slide");
  // The limit, an empty body, a package without content, and paragraphs nested without end.
  EXPECT_EQ(text("<office:text><text:p>Hello</text:p><text:p>World!</text:p></office:text>", 12), "Hello\n\nWorld");
  EXPECT_FALSE(text("<office:text><text:p> </text:p></office:text>"));
  EXPECT_FALSE(extract_odf_text(*archive_of(vx_test::make_zip({{"mimetype", "x"}})), 100));
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<text:p>";
  deep += "word";
  for (int i = 0; i < 5000; ++i) deep += "</text:p>";
  EXPECT_EQ(text("<office:text>" + deep + "</office:text>"), "word");
}

TEST(Docx, FootnotesAndEndnotesFollowTheBody) {
  auto notes = [](const std::string& kind, const std::string& id, const std::string& words) {
    const std::string open = "<w:" + kind, close = "</w:" + kind + ">";
    const std::string separator =
        open + " w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>" + close;
    const std::string note = open + " w:id=\"" + id + "\"><w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>" + close;
    return open + "s>" + separator + note + "</w:" + kind + "s>";
  };
  const std::string body = "<w:document><w:body><w:p><w:r><w:t>Body text</w:t></w:r></w:p></w:body></w:document>";
  auto z = vx_test::make_zip({{"word/document.xml", body},
                              {"word/endnotes.xml", notes("endnote", "2", "winpty endnote")},
                              {"word/footnotes.xml", notes("footnote", "1", "mintty footnote")}});
  EXPECT_EQ(extract_docx_text(*archive_of(z), 1 << 20), "Body text\n\nmintty footnote\n\nwinpty endnote");
  // The limit holds across them.
  EXPECT_EQ(extract_docx_text(*archive_of(z), 17), "Body text\n\nmintty");
}

TEST(Pptx, SlidesInByteOrderWithBlankSlides) {
  auto slide = [](const std::string& t) {
    return t.empty() ? std::string("<p:sld/>") : "<p:sld><a:p><a:r><a:t>" + t + "</a:t></a:r></a:p></p:sld>";
  };
  auto z = vx_test::make_zip({{"ppt/slides/slide2.xml", slide("")},
                              {"ppt/slides/slide10.xml", slide("ten")},
                              {"ppt/slides/slide1.xml", slide("first")},
                              {"ppt/slides/slide3.xml", slide("third")},
                              {"ppt/slides/_rels/slide1.xml.rels", slide("rels")},
                              {"ppt/slideLayouts/slideLayout1.xml", slide("layout")}});
  auto a = archive_of(z);
  EXPECT_EQ(list_pptx_slide_entries(*a), (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide10.xml",
                                                                    "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}));
  EXPECT_EQ(extract_pptx_text(*a, 1 << 20), "first\n\nten\n\n\n\nthird");
  // A shape written twice as alternatives gives its text once.
  auto twice = vx_test::make_zip({{"ppt/slides/slide1.xml",
                                   "<p:sld><mc:AlternateContent><mc:Choice><a:p><a:r><a:t>formula</a:t></a:r></a:p>"
                                   "</mc:Choice><mc:Fallback><a:p><a:r><a:t>formula</a:t></a:r></a:p></mc:Fallback>"
                                   "</mc:AlternateContent><a:p><a:r><a:t>after</a:t></a:r></a:p></p:sld>"}});
  EXPECT_EQ(extract_pptx_text(*archive_of(twice), 1 << 20), "formula\n\nafter");
  EXPECT_FALSE(extract_pptx_text(*archive_of(vx_test::make_zip({})), 100));
}

TEST(Epub, PagesInArchiveOrder) {
  auto z = vx_test::make_zip({{"a.xhtml", "<html><p>One</p><p>Two</p></html>"},
                              {"b.html", "<p>Three</p>"},
                              {"c.XHTML", "<p>Four</p>"},
                              {"d.htm", "<!DOCTYPE html><p>Five &amp; six</p>"}});
  EXPECT_EQ(extract_epub_text(*archive_of(z), 1 << 20), "One Two Three Five & six");
  // XHTML's named characters come from its document type, which is never read: each stands for
  // its character, and an unknown one for nothing.
  auto named = vx_test::make_zip({{"ch1.xhtml",
                                   "<?xml version=\"1.0\"?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                                   "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\"><html><p>caf&eacute; "
                                   "dash&mdash;word &#20013;&#25991; a&nbsp;b &nosuch;end</p></html>"}});
  EXPECT_EQ(extract_epub_text(*archive_of(named), 1 << 20), "caf\u00E9 dash\u2014word \u4E2D\u6587 a\u00A0b end");
  // A page that is not well-formed XML is read as a browser reads HTML, past the fault: an HTML
  // name with no document type, and raw HTML a converter let through (an unclosed <details>).
  auto sloppy = vx_test::make_zip({{"ch2.xhtml", "<html><p>kept words &eacute; kept too</p></html>"},
                                   {"ch3.xhtml",
                                    "<html><body><section><details><summary>Members</summary></section>"
                                    "<section><h4>Emeriti</h4><p>aardvark zebu</p></section></body></html>"}});
  EXPECT_EQ(extract_epub_text(*archive_of(sloppy), 1 << 20), "kept words é kept too Members Emeriti aardvark zebu");
  // A page in the code page its declaration names (an old e-book's "gb2312" holds GBK), also
  // where a character straddles two reads; an unknown name leaves the page as UTF-8.
  std::string zhong;
  for (int i = 0; i < 5000; ++i) zhong += "\xD6\xD0";
  auto legacy = vx_test::make_zip({{"1.xhtml", "<?xml version=\"1.0\" encoding=\"gb2312\"?><p>\xC4\xE3\xBA\xC3 \xE9\x46</p>"},
                                   {"2.xhtml", "<?xml version='1.0' encoding = 'ISO-8859-1'?><p>caf\xE9</p>"},
                                   {"3.xhtml", "<?xml version=\"1.0\" encoding=\"gb2312\"?><p>x" + zhong + "</p>"},
                                   {"4.xhtml", "<?xml version=\"1.0\" encoding=\"x-no-such\"?><p>\u4E2D\u6587</p>"}});
  std::string expect = "\u4F60\u597D \u9555 caf\u00E9 x";
  for (int i = 0; i < 5000; ++i) expect += "\u4E2D";
  EXPECT_EQ(extract_epub_text(*archive_of(legacy), 1 << 20), expect + " \u4E2D\u6587");
  // A page as EPUB 3 writes it: HTML names with no document type to declare them stand for their
  // characters and the page goes on past them (it ended there: "caf", the rest of the page lost
  // when the lenient reading, without the title and the style rules, came out shorter); words
  // run on across inline elements (a drop cap, a styled syllable) and part at blocks and breaks;
  // scripts and style rules are no text.
  auto epub3 = vx_test::make_zip(
      {{"ch1.xhtml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Ch1</title><style>.dropcap { float: left; font-size: 3em; line-height: 1; margin-right: 0.1em }"
        " h1 { text-align: center; font-variant: small-caps; letter-spacing: 0.2em }"
        " .epigraph { font-style: italic; margin: 2em 3em }</style></head><body><h1>One</h1>"
        "<p>caf&eacute;&nbsp;closed at dawn.</p><script>var w = \"scriptword\";</script>"
        "<p><span class=\"dropcap\">T</span>he keeper&rsquo;s log: Final<span>ly</span> the <em>ship</em> "
        "ar<b>rived</b>.<br/>Next<SPAN>line</SPAN></p><ul><li>a</li><li>b</li></ul></body></html>"},
       {"ch2.xhtml", "<html><body><p>second page</p></body></html>"}});
  EXPECT_EQ(extract_epub_text(*archive_of(epub3), 1 << 20),
            "Ch1 One caf\u00E9\u00A0closed at dawn. The keeper\u2019s log: Finally the ship arrived. Nextline a b "
            "second page");
  // Entity declarations are refused: no expansion bombs.
  auto bomb = vx_test::make_zip({{"x.html", "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]><p>&b;</p>"}});
  EXPECT_EQ(extract_epub_text(*archive_of(bomb), 1 << 20), "");
}

class FakeWorkbook : public Workbook {
 public:
  std::vector<std::pair<std::string, std::vector<std::vector<Cell>>>> sheets;
  std::vector<std::string> sheet_names() override {
    std::vector<std::string> n;
    for (auto& s : sheets) n.push_back(s.first);
    return n;
  }
  tessaro_lib::support::Status read_sheet(std::size_t i, const std::function<bool(const std::vector<Cell>&)>& row) override {
    for (auto& r : sheets[i].second)
      if (!row(r)) break;
    return tessaro_lib::support::ok_status();
  }
};

Cell str(std::string s) {
  Cell c;
  c.kind = Cell::Kind::String;
  c.s = std::move(s);
  return c;
}

TEST(Sheets, LayoutRowCapAndLimit) {
  FakeWorkbook wb;
  Cell one;
  one.kind = Cell::Kind::Int;
  one.i = 1;
  Cell date;
  date.kind = Cell::Kind::DateTime;
  wb.sheets = {{"One", {{one, str(" a ")}, {date}}}, {"Two", {}}};
  EXPECT_EQ(workbook_to_text(wb, 1 << 20), "One\n1 a \n\nTwo");
  std::vector<std::vector<Cell>> many(6000, std::vector<Cell>{str("row")});
  wb.sheets = {{"Big", many}, {"After", {{str("x")}}}};
  auto t = *workbook_to_text(wb, 1 << 20);
  EXPECT_EQ(t.find("...[TRUNCATED_DUE_TO_SIZE]\n\nAfter\nx"), 4 + 5000 * 5);
  wb.sheets = {{"S", {{str("abcdefghijklmnopqrstuvwxy")}}}};
  EXPECT_EQ(workbook_to_text(wb, 12), "S\nabcdefghij");
  EXPECT_FALSE(workbook_to_text(wb, 0));
  struct F {
    double v;
    const char* text;
  } floats[] = {{3.0, "3"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {-7, "-7"}, {12.5, "12.5"}};
  for (auto& f : floats) EXPECT_EQ(float_cell_text(f.v), f.text);
}

TEST(LegacyWord, FieldCodesAreRemoved) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"TOC \\o \\h \\z Intro", "\\h \\z Intro"},
               {"Page PAGEREF _Toc12345 \\h 7 end", "Page  end"},
               {"see HYPERLINK \\l _Toc1 here", "see  here"},
               {"TITLE \\* MERGEFORMAT x", " x"},
               {"toc \\o y", "y"},
               {"plain text stays", "plain text stays"}};
  for (auto& c : cases) EXPECT_EQ(strip_word_field_codes(c.in), c.out) << c.in;
}

// An 8-bit piece is Windows-1252, as Word writes it: its quotation marks, apostrophe and dashes
// are those characters, so "don’t" is one word to the search, not "don" and "t" around a control.
TEST(LegacyWord, CompressedPiecesAreWindows1252) {
  const std::pair<unsigned char, char32_t> cases[] = {{'a', U'a'},     {0xE9, U'é'},     {0x92, U'\u2019'},
                                                      {0x93, U'\u201C'}, {0x94, U'\u201D'}, {0x96, U'\u2013'},
                                                      {0x97, U'\u2014'}, {0x80, U'\u20AC'}, {0x85, U'\u2026'},
                                                      {0x9F, U'\u0178'}, {0xA0, U'\u00A0'}, {0x81, 0},
                                                      {0x9D, 0},          {0x1F, 0}};
  for (const auto& [byte, want] : cases) EXPECT_EQ(compressed_piece_char(byte), want) << int(byte);
}

TEST(LegacyWord, SweepScanOfUtf16Text) {
  std::string body(512, '\0');
  for (char c : std::string("The quick brown fox, jumping over lazy dogs.")) body += c, body += '\0';
  EXPECT_EQ(extract_doc_text(body), "The quick brown fox, jumping over lazy dogs.");
  std::string toc(512, '\0');
  for (char c : std::string("_Toc123456 The quick brown fox, jumping")) toc += c, toc += '\0';
  EXPECT_FALSE(doc_sweep_scan(toc));
}

std::string atom(std::uint16_t type, const std::string& data, std::uint8_t ver = 0) {
  std::string r;
  r += char(ver);
  r += '\0';
  vx_test::put16(r, type);
  vx_test::put32(r, std::uint32_t(data.size()));
  return r + data;
}

TEST(LegacyPowerPoint, RecordWalk) {
  std::string slide = atom(0x0FA8, "Orchard plums"), notes = atom(0x03F0, atom(0x0FA8, "speaker notes"), 0x0F);
  std::string master = atom(0x0FA8, "Click to edit Master title style");
  std::string stream = atom(0x03E8, slide + notes + master + atom(0x0FA8, "*") + slide, 0x0F);
  BoundedText out{{}, 1 << 20};
  EXPECT_TRUE(walk_ppt_records(stream, 0, stream.size(), out));
  EXPECT_EQ(out.text, "Orchard plums\nOrchard plums");
  // The linear scan finds atoms anywhere and drops repeats.
  BoundedText scan{{}, 1 << 20};
  ppt_linear_scan("junk" + stream, scan);
  EXPECT_EQ(scan.text, "Orchard plums\nspeaker notes");
  // Deep nesting is walked with an explicit stack.
  // 100,000 nested containers around one text atom, headers written outermost first.
  const std::string inner = atom(0x0FA8, "deep text");
  const std::size_t depth = 100000;
  std::string deep;
  deep.reserve(depth * 8 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) {
    deep += '\x0F';
    deep += '\0';
    vx_test::put16(deep, 0x03E8);
    vx_test::put32(deep, std::uint32_t(inner.size() + 8 * (depth - 1 - i)));
  }
  deep += inner;
  BoundedText d{{}, 1 << 20};
  EXPECT_TRUE(walk_ppt_records(deep, 0, deep.size(), d));
  EXPECT_EQ(d.text, "deep text");
  BoundedText small{{}, 5};
  EXPECT_FALSE(push_line_bounded(small, "abc字"));
  EXPECT_EQ(small.text, "abc");
}

TEST(Pdf, GarbledPagesAndParagraphs) {
  std::string priv;
  for (int i = 0; i < 53; ++i) priv += "a";
  for (int i = 0; i < 7; ++i) priv += "\xEE\x80\x80";
  EXPECT_TRUE(is_garbled_page_text(priv));
  EXPECT_FALSE(is_garbled_page_text(priv.substr(11)));  // 49 characters
  std::string run80, run81;
  for (int i = 0; i < 80; ++i) run80 += "中";
  run81 = run80 + "中";
  EXPECT_FALSE(is_garbled_page_text(run80));
  EXPECT_TRUE(is_garbled_page_text(run81));
  EXPECT_EQ(pdf_paragraphs("Hello\nworld\nnext page", 100), "Hello world next page");
  EXPECT_EQ(pdf_paragraphs("A\n\n\nB", 100), "A\n\nB");
  EXPECT_EQ(pdf_paragraphs("abc\n\n字", 6), "abc");
  // Chinese and Japanese lines end anywhere, inside a word too: they join with no space; a line
  // of another script, and Korean, which breaks at its spaces, keep one.
  EXPECT_EQ(pdf_paragraphs("主要来自华东地\n区的新客户。\n  「四半期の売上\nデータ」\nrevenue\n增长\n한국어\n문장", 200),
            "主要来自华东地区的新客户。「四半期の売上データ」 revenue 增长 한국어 문장");
  EXPECT_EQ(pdf_paragraphs("全角，\n（注）\nＡＢＣ\nｶﾀｶﾅ", 100), "全角，（注）ＡＢＣｶﾀｶﾅ");
  // A Chinese line that ends short of the text's full lines (a heading, a paragraph's end) ended
  // its words there.
  EXPECT_EQ(pdf_paragraphs("第三季度报告\n本报告总结了第三季度的销售情况，主要来自华东地\n区的新客户。请各部门负责人于周五之前核对数据并反\n"
                           "馈意见。\n附录\n详见附表。",
                           300),
            "第三季度报告 本报告总结了第三季度的销售情况，主要来自华东地区的新客户。请各部门负责人于周五之前核对数据并反馈意见。 "
            "附录 详见附表。");
  // A word broken at a soft hyphen goes on on the next line; a browser's PDF draws the hyphen as a
  // line of its own.
  EXPECT_EQ(pdf_paragraphs("a para\u00AD\ngraph and hy\u00AD\n\u2010\nphens\n-\nend", 100),
            "a para\u00ADgraph and hy\u00ADphens - end");
}

TEST(Pdf, TimeLimits) {
  auto pdf = vx_test::slurp(vx_test::fixture("debian-doc.pdf"));
  // Nothing after 3 s: the walk gives up with no text.
  EXPECT_FALSE(extract_pdf_text(pdf, 1 << 20, [] { return 3.5; }));
  // Past 15 s after the first page: text so far and the timeout marker.
  int calls = 0;
  auto t = extract_pdf_text(pdf, 1 << 20, [&] { return calls++ == 0 ? 0.0 : 15.5; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->substr(t->size() - 31), "\n\n...[TRUNCATED_DUE_TO_TIMEOUT]");
  EXPECT_FALSE(extract_pdf_text("%PDF-1.4 broken", 100));
}

TEST(Pdf, LoneCarriageReturnSeparatesLines) {
  EXPECT_EQ(pdf_normalise_line_ends("x\r\ny\rz"), "x\ny\nz");
  EXPECT_EQ(pdf_paragraphs(pdf_normalise_line_ends("first\rsecond"), 100), "first second");
}

}  // namespace

namespace {

TEST(Sheets, DateFormats) {
  struct Case {
    unsigned id;
    const char* code;
    bool date;
  } cases[] = {{14, "", true},          {0, "", false},           {164, "yyyy-mm-dd", true}, {165, "0.00", false},
               {166, "[Red]0.00", false}, {167, "[h]:mm", true},  {168, "\"d\"0", false},    {169, "#,##0\\ \"m\"", false},
               {47, "", true}};
  for (auto& c : cases) EXPECT_EQ(is_date_format(c.id, c.code), c.date) << c.id << " " << c.code;
}

TEST(Charset, Utf8ErrorsAndBoundaries) {
  namespace cs = tessaro_lib::support::charset;
  std::size_t len = 9;
  EXPECT_EQ(cs::utf8_error("ok", &len), std::string_view::npos);
  EXPECT_EQ(cs::utf8_error("ab\xE5\xAD", &len), 2u);  // incomplete at the end
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(cs::utf8_error("ab\xE5(x", &len), 2u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(cs::utf8_error("\xED\xA0\x80", &len), 0u);  // an encoded surrogate is invalid
  EXPECT_EQ(cs::utf8_error("\xF0\x9F\x98x", &len), 0u);
  EXPECT_EQ(len, 3u);
  // Long ASCII runs are checked eight bytes at a time: a bad byte is found at any place in or
  // after them, and characters of several bytes after them are still read whole.
  for (std::size_t at : {7u, 8u, 9u, 15u, 16u, 23u, 40u}) {
    const std::string text = std::string(at, 'a') + "\xFF" + std::string(20, 'b');
    EXPECT_EQ(cs::utf8_error(text), at) << at;
    EXPECT_EQ(cs::utf8_error(std::string(at, 'a') + "\u5B57" + std::string(20, 'b')), std::string_view::npos) << at;
  }
  EXPECT_EQ(tessaro_lib::support::text::floor_char_boundary("a字", 2), 1u);
  auto d = cs::decode("\x93quoted\x94", "windows-1252");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "\u201Cquoted\u201D");
  EXPECT_EQ(d->replacements, 0u);
  auto bad = cs::decode("\x81\x30", "Shift_JIS");
  ASSERT_TRUE(bad);
  EXPECT_GT(bad->replacements, 0u);
  EXPECT_FALSE(cs::decode("x", "no-such-charset"));
  EXPECT_FALSE(cs::utf16_to_utf8(std::string("\x00\xDC", 2), true));
}

}  // namespace

namespace {

TEST(Sheets, OdsRepeatsAreBounded) {
  std::string content =
      "<office:document-content><office:body><office:spreadsheet><table:table table:name=\"Wide\">"
      "<table:table-row table:number-rows-repeated=\"1000000\">"
      "<table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"1000000\"><text:p>w</text:p>"
      "</table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>";
  auto z = vx_test::make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false},
                              {"content.xml", content}});
  auto wb = open_workbook(WorkbookFormat::Ods, zip::memory_source(z));
  ASSERT_TRUE(wb.ok());
  auto t = workbook_to_text(**wb, 1 << 20);
  ASSERT_TRUE(t);
  EXPECT_GE(t->size(), (std::size_t(1) << 20) - 1);  // the text limit ends the walk, not memory
}

}  // namespace

#include "platform/fake/pdfium_fake.h"

namespace {

namespace fake = tessaro_lib::platform::pdfium::fake;

struct FakePdf : ::testing::Test {
  void TearDown() override { fake::uninstall(); }
};

TEST_F(FakePdf, PagesAreJoinedCleanedAndClosed) {
  std::u16string garbled(60, u'a');
  for (int i = 0; i < 7; ++i) garbled[std::size_t(i)] = u'\uE000';
  std::u16string lone = u"broken ";
  lone.push_back(char16_t(0xDC00));
  fake::install({{u"Hello\r\nworld", garbled, lone, u"   ", u"next\rpage"}});
  auto t = extract_pdf_text("%PDF", 1 << 20);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "Hello world next page");
  EXPECT_EQ(fake::open_handles(), 0);
}

TEST_F(FakePdf, LigaturesOfTypesetTextBecomeTheirLetters) {
  fake::install({{u"the \uFB01nancial \uFB02ow of e\uFB00ort, o\uFB03ce and ba\uFB04e; \uFB06op \uFB05", u"\uFB07 \uFB00"}});
  auto t = extract_pdf_text("%PDF", 1 << 20);
  ASSERT_TRUE(t);
  // U+FB07 is not a ligature: it stays.
  EXPECT_EQ(*t, "the financial flow of effort, office and baffle; stop st \uFB07 ff");
}

TEST_F(FakePdf, TimeoutMarkerFitsTheRoomLeft) {
  fake::install({{u"abcdefghij", u"second"}});
  int calls = 0;
  // 10 bytes of text and its separator leave 5 bytes: only "\n...[" of the marker fits.
  auto t = extract_pdf_text("%PDF", 16, [&] { return calls++ == 0 ? 0.0 : 16.0; });
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "abcdefghij\n\n...[");
}

TEST_F(FakePdf, OpenFailureAndUnloadablePages) {
  fake::install({{u"text"}, true, 4});
  EXPECT_FALSE(extract_pdf_text("%PDF", 100));
  fake::install({{u"first page", u"second page"}, false, 0, 1});
  EXPECT_EQ(extract_pdf_text("%PDF", 100), "first page");
  EXPECT_EQ(fake::open_handles(), 0);
}

}  // namespace
