// Real files made by other programs extract the words a reader sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "helpers.h"
#include "tests/fixtures/fifo.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/zip.h"

using namespace tessaro_lib::scanner;
using vx_test::fixture;

namespace {

std::string indexed_text(const std::string& name) {
  auto r = vx_test::extract_file(fixture(name));
  EXPECT_TRUE(r.ok()) << name << ": " << r.describe();
  if (!r.ok()) return {};
  EXPECT_TRUE(r.outcome().is_indexed()) << name << ": " << r.describe();
  return r.outcome().text;
}

class Families : public ::testing::Test {};

TEST_F(Families, DocumentsKeepTheWordsOfTheirSourceText) {
  auto expected = vx_test::words(vx_test::slurp(fixture("document.txt")));
  for (const char* name : {"document.docx", "document.doc", "document.pdf", "document.epub"}) {
    auto got = vx_test::words(indexed_text(name));
    EXPECT_GE(vx_test::recall(expected, got), 0.97) << name;
  }
}

// WPS Office's documents and presentations are Word's and PowerPoint's binary formats under names
// of their own; one saved as a Word 2007 document keeps the name and is read as that.
TEST_F(Families, WpsDocumentsAndPresentationsAreReadAsWordAndPowerPoint) {
  vx_test::TempDir dir;
  const struct {
    const char *name, *fixture;
  } cases[] = {{"合同.wps", "document.doc"}, {"zip.WPS", "document.docx"}, {"汇报.dps", "slides.ppt"}};
  for (const auto& c : cases) {
    auto as_wps = vx_test::extract_file(dir.write(c.name, vx_test::slurp(fixture(c.fixture))));
    ASSERT_TRUE(as_wps.ok() && as_wps.outcome().is_indexed()) << c.name << ": " << as_wps.describe();
    EXPECT_EQ(as_wps.outcome().text, indexed_text(c.fixture)) << c.name;
  }
}

// A manual line break (Shift+Enter) and a non-breaking hyphen are characters of a Word 97 text of
// their own; dropped like the other control characters, they joined the words on both sides.
TEST_F(Families, WordBreaksAndHyphensKeepTheWordsApart) {
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += c, out += '\0';
    return out;
  };
  std::string doc = vx_test::slurp(fixture("document.doc"));
  auto replace_all = [&](const std::string& from, const std::string& to) {
    int n = 0;
    for (std::size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size()), ++n)
      doc.replace(at, from.size(), to);
    return n;
  };
  ASSERT_GT(replace_all(utf16("Apache License"), utf16("Apache\x0bLicense")), 0);
  ASSERT_GT(replace_all(utf16("royalty-free"), utf16("royalty\x1e" "free")), 0);
  vx_test::TempDir dir;
  auto r = vx_test::extract_file(dir.write("breaks.doc", doc));
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << r.describe();
  const std::string& t = r.outcome().text;
  EXPECT_NE(t.find("Apache\nLicense"), std::string::npos);
  EXPECT_NE(t.find("royalty-free"), std::string::npos);
  EXPECT_EQ(t.find("ApacheLicense"), std::string::npos);
  EXPECT_EQ(t.find("royaltyfree"), std::string::npos);
}

TEST_F(Families, PresentationsGiveTheirSlideText) {
  for (const char* name : {"slides.pptx", "slides.ppt"}) {
    std::string t = indexed_text(name);
    for (const char* w : {"Quarterly harvest review", "Cold rooms reached ninety percent", "Hire seasonal pickers"})
      EXPECT_NE(t.find(w), std::string::npos) << name << " lacks " << w;
    EXPECT_EQ(t.find("Click to edit"), std::string::npos) << name;
  }
}

TEST_F(Families, WorkbooksGiveSheetNameAndRows) {
  for (const char* name : {"workbook.xlsx", "workbook.xls", "workbook.ods"}) {
    std::string t = indexed_text(name);
    EXPECT_NE(t.find("Item Quantity Price \n"), std::string::npos) << name;
    EXPECT_NE(t.find("banana crate 1 3 1.25 \n"), std::string::npos) << name;
    EXPECT_NE(t.find("huckleberry crate 39 117 48.75"), std::string::npos) << name;
  }
  // Date cells write nothing, in every format.
  for (const char* name : {"dates.xlsx", "dates.xls", "dates.ods"})
    EXPECT_NE(indexed_text(name).find("\nharvest 12 \n"), std::string::npos) << name;
  EXPECT_EQ(indexed_text("workbook.xlsb"), "Harvest\norchard plums 12.5 \ncold storage 42 inline words");
  // Excel 5.0/95 workbooks keep their strings in the code page their CODEPAGE record names
  // (Windows-1252, and 936 in a copy whose strings and record were put in GBK).
  EXPECT_EQ(indexed_text("workbook-biff5.xls"), "Feuille\nStraße 42 \nÜnïcödé café");
  EXPECT_EQ(indexed_text("workbook-biff5-gbk.xls"), "报表\n季度 12.5 \n收入 plain words");
}

// The workbook's parts rewritten as some writers save them, with the main namespace bound to a
// prefix: "<x:row>" for "<row>".
std::string with_prefix(const std::string& xml) {
  std::string out;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    out += xml[i];
    if (xml[i] != '<') continue;
    std::size_t at = i + 1;
    if (at < xml.size() && xml[at] == '/') out += xml[at++];
    std::size_t end = at;
    while (end < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[end])) || xml[end] == ':')) ++end;
    const std::string_view name(xml.data() + at, end - at);
    if (!name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) && name.find(':') == name.npos) out += "x:";
    out.append(name);
    i = end - 1;
  }
  for (std::size_t at = 0; (at = out.find(" xmlns=\"", at)) != out.npos;) out.replace(at, 8, " xmlns:x=\"");
  return out;
}

TEST_F(Families, WorkbooksWithAPrefixedNamespaceReadAlike) {
  vx_test::TempDir dir;
  for (const char* name : {"workbook.xlsx", "dates.xlsx"}) {
    const std::string bytes = vx_test::slurp(fixture(name));
    auto a = parsers::zip::Archive::open(parsers::zip::memory_source(bytes));
    ASSERT_TRUE(a.ok()) << name;
    std::vector<vx_test::ZipEntry> parts;
    for (std::size_t i = 0; i < (*a)->size(); ++i) {
      auto part = (*a)->read_entry(i, 1 << 20);
      ASSERT_TRUE(part.ok()) << name;
      parts.push_back({(*a)->entry(i).name, with_prefix(*part)});
    }
    const std::string text = indexed_text(name);
    auto r = vx_test::extract_file(dir.write(std::string("prefixed-") + name, vx_test::make_zip(parts)));
    ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << name << ": " << r.describe();
    EXPECT_EQ(r.outcome().text, text) << name;
  }
}

TEST_F(Families, DebianManualPdf) {
  auto got = vx_test::words(indexed_text("debian-doc.pdf"));
  for (const char* w : {"shared", "mime", "info", "database", "glob", "magic", "freedesktop"})
    EXPECT_TRUE(got.count(w)) << w;
}

// A page set in two columns reads one column after the other, each paragraph whole: laid out as
// the eye sees it, every line of the left column would run on into its neighbour on the right.
TEST_F(Families, APdfInTwoColumnsKeepsItsParagraphsWhole) {
  auto collapse = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (!std::isspace(static_cast<unsigned char>(c)) || (!out.empty() && out.back() != ' ')) out += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    return out;
  };
  const std::string got = collapse(indexed_text("columns.pdf"));
  std::stringstream paragraphs(vx_test::slurp(fixture("columns.txt")));
  int n = 0;
  for (std::string p; std::getline(paragraphs, p);)
    if (!p.empty()) {
      ++n;
      EXPECT_NE(got.find(collapse(p)), std::string::npos) << p << "\nin: " << got;
    }
  EXPECT_EQ(n, 6);
}

TEST_F(Families, SourceFilesGiveTheirComments) {
  std::string py = indexed_text("source.py");
  EXPECT_NE(py.find("Text wrapping and filling."), std::string::npos);
  EXPECT_EQ(py.find("import re"), std::string::npos);
  std::string h = indexed_text("source.h");
  EXPECT_NE(h.find("Jean-loup Gailly"), std::string::npos);
  EXPECT_EQ(h.find("#define ZLIB_VERSION"), std::string::npos);
}

TEST_F(Families, TextsInEveryCommonEncoding) {
  const std::string zh = "全文检索把文件的内容切分成词语";
  const std::string tw = "全文檢索把檔案的內容切分成詞語";
  const std::string ja = "全文検索はファイルの内容を単語に分割し";
  const std::string fr = "Le café de la rédaction était fermé";
  struct Case {
    const char* file;
    const std::string* expect;
  } cases[] = {{"text-utf8.txt", &zh},  {"text-gb18030.txt", &zh}, {"text-big5.txt", &tw},   {"text-sjis.txt", &ja},
               {"text-cp1252.txt", &fr}, {"text-utf16le.txt", &fr}, {"text-utf16be.txt", &zh}};
  for (auto& c : cases) EXPECT_NE(indexed_text(c.file).find(*c.expect), std::string::npos) << c.file;
}

TEST_F(Families, DisguisedFilesAreRescuedOrSkipped) {
  vx_test::TempDir dir;
  auto docx = vx_test::slurp(fixture("document.docx"));
  auto doc = vx_test::slurp(fixture("document.doc"));
  auto xls = vx_test::slurp(fixture("workbook.xls"));
  // A ZIP package named .doc reads as .docx; a compound file named .xlsx reads as .xls.
  auto r = vx_test::extract_file(dir.write("report.doc", docx));
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << r.describe();
  EXPECT_NE(r.outcome().text.find("Apache License"), std::string::npos);
  r = vx_test::extract_file(dir.write("sheet.xlsx", xls));
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << r.describe();
  EXPECT_NE(r.outcome().text.find("banana crate"), std::string::npos);
  r = vx_test::extract_file(dir.write("old.docx", doc));
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << r.describe();

  struct Case {
    const char* name;
    const std::string* bytes;
    ContentOutcome expect;
  } cases[] = {
      {"book.epub", &doc, ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedDisguisedFormat)},
      {"paper.pdf", &docx, ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedDisguisedFormat)},
      {"notes.txt", &docx, ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike)},
      {"page.html", &doc, ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike)},
      {"picture.png", &doc, ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedExtension)},
      {"README", &doc, ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedExtension)},
      {".docx", &docx, ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedExtension)},
  };
  for (auto& c : cases) {
    auto res = vx_test::extract_file(dir.write(c.name, *c.bytes));
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.describe();
    EXPECT_EQ(res.outcome(), c.expect) << c.name << ": " << res.describe();
  }
  // An empty .docx has no signature: detected as text, which has no rescue.
  r = vx_test::extract_file(dir.write("empty.docx", ""));
  EXPECT_EQ(r.outcome(), ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedDisguisedFormat));
}

TEST_F(Families, ZipBombsAreRefused) {
  // One bomb declares its 80 MiB honestly, the other lies with 1,000 bytes.
  for (const char* name : {"bomb-declared.docx", "bomb-lying.docx"}) {
    auto r = vx_test::extract_file(fixture(name));
    ASSERT_TRUE(r.ok()) << name << ": " << r.describe();
    EXPECT_EQ(r.outcome(), ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge)) << name;
  }
  // In memory as well (the rescue road).
  auto bytes = vx_test::slurp(fixture("bomb-lying.docx"));
  auto r = parsers::extract_rich_document("docx", bytes, bytes.size(), "bomb", {});
  EXPECT_EQ(r.outcome(), ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge));
}

TEST_F(Families, SizeLimitsAreCheckedBeforeReading) {
  auto xlsx = fixture("workbook.xlsx");
  auto size = std::filesystem::file_size(xlsx);
  parsers::ExtractionLimits limits;
  limits.max_spreadsheet_bytes = size - 1;
  auto r = vx_test::extract_file(xlsx, limits);
  EXPECT_EQ(r.outcome(), ContentOutcome::skipped(ContentKind::RichDocument, SkipReason::FileTooLarge));
  limits.max_spreadsheet_bytes = size;  // exactly the limit passes
  EXPECT_TRUE(vx_test::extract_file(xlsx, limits).outcome().is_indexed());
  limits = {};
  limits.max_rich_document_bytes = std::filesystem::file_size(fixture("document.pdf")) - 1;
  EXPECT_EQ(vx_test::extract_file(fixture("document.pdf"), limits).outcome(),
            ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::FileTooLarge));
}

TEST_F(Families, GrownFileIsReadOnlyUpToItsAdmittedSize) {
  vx_test::TempDir dir;
  auto p = dir.write("grow.txt", "first words here\nlater words appended");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = parsers::extract_text(p, fd, 16, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.outcome().text, "first words here");
}

TEST_F(Families, ExtractedTextIsCutAtTheTextLimitOnACharacterBoundary) {
  parsers::ExtractionLimits limits;
  limits.max_text_bytes = 102;  // inside the three-byte character at 101
  vx_test::TempDir dir;
  std::string t;
  for (int i = 0; i < 40; ++i) t += "词语 ";
  auto r = vx_test::extract_file(dir.write("zh.md", t), limits);
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed());
  EXPECT_EQ(r.outcome().text.size(), 101u);
}

TEST_F(Families, LegacyPathReadsTextOfAnyFamily) {
  EXPECT_NE(parsers::extract_text_legacy(fixture("document.docx"), 1)->find("Apache License"), std::string::npos);
  EXPECT_NE(parsers::extract_text_legacy(fixture("workbook.xls"), 1)->find("banana"), std::string::npos);
  vx_test::TempDir dir;
  EXPECT_FALSE(parsers::extract_text_legacy(dir.write("x.txt", "%PDF-1.4 fake"), 13));
  EXPECT_EQ(parsers::extract_text_legacy(dir.write("x.html", "<head><title>t</title></head>"), 29), "");
  EXPECT_FALSE(parsers::extract_text_legacy(fixture("document.txt"), 209715201));
}

// A FIFO (or a socket, a device) under a document's name is refused at once: opening a FIFO for
// reading waited for a writer that never came, and the command waited with it.
TEST_F(Families, LegacyPathRefusesWhatIsNoRegularFileWithoutWaiting) {
  vx_test::TempDir dir;
  const auto fifo = dir.path / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read = vx_test::unless_waiting_on_fifo(fifo, [&] { return parsers::extract_text_legacy(fifo, 0); });
  ASSERT_TRUE(read) << "the read waited on the FIFO";
  EXPECT_FALSE(*read);
  std::filesystem::create_directory(dir.path / "folder.txt");
  EXPECT_FALSE(parsers::extract_text_legacy(dir.path / "folder.txt", 0));
}

}  // namespace
