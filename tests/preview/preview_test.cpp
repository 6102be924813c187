/*
 * Checks how files are recognised and turned into previews, from bare signatures up to text,
 * archives and Markdown images. The first tests call the rules directly on bytes in memory: image
 * signatures, entry names, size budgets, the directory precheck and the text heuristic. The
 * PreviewFiles tests then write real files and run the same rules through detection, archive
 * listing and text reading. A file is named by path with a null connection or by id through a
 * database row. Expected reasons and errors are mostly compared with the library's own constants.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "image_format/image_format.h"
#include "preview/preview.h"
#include "scanner/parsers/zip.h"
#include "support/json.h"
#include "support/sqlite.h"
#include "tests/preview/zip_builder.h"

namespace fs = std::filesystem;
namespace pv = tessaro_lib::preview;
namespace rec = tessaro_lib::records;
namespace sql = tessaro_lib::support::sqlite;
namespace zip = tessaro_lib::scanner::parsers::zip;
using tessaro_lib::image_format::ImageFormat;
using vx_test::make_zip;
using vx_test::ZipEntrySpec;

namespace {

// Gives each test an empty folder named after the process id. Its detect helpers pass no
// connection and no id, so the file is found by path alone.
class PreviewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx_preview_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes missing parent folders, so names like "notes/images/a.png" work. The temporary stream
  // closes at the end of its statement, so the bytes are written before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // A failure is recorded and an empty descriptor returned, so the test goes on to its other
  // cases.
  rec::PreviewDescriptor detect(const std::string& path, bool force = false) {
    auto d = pv::detect_file_preview(nullptr, std::nullopt, path, force);
    EXPECT_TRUE(d.ok()) << path << ": " << (d.ok() ? "" : d.error());
    return d.ok() ? d.value() : rec::PreviewDescriptor{};
  }
  // The "answered " prefix keeps an unexpected success from being mistaken for an error code and
  // shows its reason in the failure output.
  std::string detect_error(const std::string& path, bool force = false) {
    auto d = pv::detect_file_preview(nullptr, std::nullopt, path, force);
    return d.ok() ? std::string("answered ") + d->reason_code : d.error();
  }
  fs::path dir_;
};

// The four-character code must start at offset 8, after "RIFF" and a four-byte size. The explicit
// length keeps the zeros.
std::string wav_like(std::string_view fourcc) { return std::string("RIFF\x10\0\0\0", 8) + std::string(fourcc); }

// An ISO media header: box size, "ftyp", major brand, four bytes of version, then compatible
// brands. The size says 32 whatever follows; iso("avif") has just 16 bytes, so a reader must go by
// the bytes it holds.
std::string iso(std::string_view major, std::vector<std::string_view> compatible = {}) {
  std::string s("\0\0\0\x20", 4);
  s += "ftyp";
  s += major;
  s += std::string(4, '\0');
  for (auto b : compatible) s += b;
  return s;
}

}  // namespace

TEST(ImageFormat, SignaturesNeedTheirWholeLength) {
  // Cut signatures must not match: two of the three JPEG bytes give nothing. For SVG, a byte order
  // mark, blanks and an XML declaration may come first, but a comment may not, and the tag is
  // case-sensitive.
  const std::vector<std::pair<std::string, std::optional<ImageFormat>>> cases = {
      {"\xFF\xD8\xFF", ImageFormat::Jpeg},
      {"\xFF\xD8", std::nullopt},
      {"\x89PNG\r\n\x1A\n", ImageFormat::Png},
      {"GIF87a", ImageFormat::Gif},
      {"GIF89a", ImageFormat::Gif},
      {"GIF8xx", std::nullopt},
      {wav_like("WEBP"), ImageFormat::Webp},
      {wav_like("WAVE"), std::nullopt},
      {"BM", ImageFormat::Bmp},
      {"B", std::nullopt},
      {std::string("\0\0\1\0", 4), ImageFormat::Ico},
      {std::string("\0\0\2\0", 4), ImageFormat::Ico},
      {iso("avif"), ImageFormat::Avif},
      {iso("avis"), ImageFormat::Avif},
      {iso("heic"), std::nullopt},
      {"\xEF\xBB\xBF  <svg xmlns='x'>", ImageFormat::Svg},
      {"<?xml version='1.0'?>\n<svg>", ImageFormat::Svg},
      {"<?xml version='1.0'?><!-- c --><svg>", std::nullopt},
      {"<SVG>", std::nullopt},
      {"<svg\xE4", std::nullopt},  // cut inside a character
      {"", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(tessaro_lib::image_format::sniff(bytes), want) << bytes;
}

TEST(ZipRules, EntryNamesStayRelative) {
  // Backslashes become slashes, and "." parts and a trailing slash disappear. Any climb by "..", a
  // root, a drive letter even without a slash, a NUL, or a name with nothing left is refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.txt", "a/b.txt"},     {"./a/./b", "a/b"},       {"a\\b.txt", "a/b.txt"}, {"docs/", "docs"},
      {"../evil.txt", std::nullopt}, {"a/../../x", std::nullopt}, {"/etc/x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt}, {"C:/x", std::nullopt}, {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt}, {"./", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(pv::normalize_entry_name(name), want) << name;
}

TEST(ZipRules, BudgetsOnNamesSizesAndRatio) {
  // One EntryRules serves the whole list because its totals grow with each admitted entry; the
  // first refusal ends the run.
  auto admit_all = [](std::vector<zip::Entry> entries) -> std::string {
    pv::EntryRules rules;
    for (const auto& e : entries)
      if (auto r = rules.admit(e); !r.ok()) return r.error();
    return "ok";
  };
  auto entry = [](std::uint64_t c, std::uint64_t u, std::string name = "x") {
    zip::Entry e;
    e.name = std::move(name);
    e.compressed_size = c;
    e.uncompressed_size = u;
    return e;
  };
  // 10,485,761 is one byte above 10 MiB, the size up to which the ratio is not looked at.
  EXPECT_EQ(admit_all({entry(52000, 10485761)}), pv::kBombRisk);  // quotient 201
  EXPECT_EQ(admit_all({entry(1, 10485760)}), "ok");               // not above the ratio floor
  // With a compressed size of 0 there is no quotient to take, so the ratio rule is skipped.
  EXPECT_EQ(admit_all({entry(0, 10485761)}), "ok");
  // A total of exactly 2 GiB is allowed; in the next case one more byte from a second entry
  // exceeds it.
  EXPECT_EQ(admit_all({entry(2147483648ULL, 2147483648ULL)}), "ok");
  EXPECT_EQ(admit_all({entry(2147483648ULL, 2147483648ULL), entry(1, 1)}), pv::kBombRisk);
  // A ZIP64 size of 2^64-1 saturates the total instead of wrapping round.
  EXPECT_EQ(admit_all({entry(1, 5), entry(~0ULL, ~0ULL)}), pv::kBombRisk);
  // Name lengths have a budget of their own, shown with entries of size 0: 100 names of 1,024
  // bytes fill it and a single further byte breaks it.
  std::vector<zip::Entry> names;
  for (int i = 0; i < 100; ++i) names.push_back(entry(0, 0, std::string(1024, 'n')));
  EXPECT_EQ(admit_all(names), "ok");  // exactly 102,400 bytes
  names.push_back(entry(0, 0, "y"));
  EXPECT_EQ(admit_all(names), pv::kBombRisk);
}

TEST(ZipRules, PrecheckAndListingOverHostileBytes) {
  // "risky" is a successful answer that tells the caller to refuse; only a damaged directory comes
  // back as an error.
  auto precheck = [](const std::string& bytes) -> std::string {
    auto src = zip::memory_source(bytes);
    auto r = pv::zip_directory_precheck(*src);
    return r.ok() ? (r.value() ? "risky" : "fine") : r.error();
  };
  // An end record takes at least 22 bytes, so 21 cannot hold one.
  EXPECT_EQ(precheck(std::string("PK\x03\x04", 4) + std::string(17, 'x')), pv::kArchiveTruncated);  // 21 bytes
  EXPECT_EQ(precheck(std::string(100, 'x')), pv::kArchiveTruncated);                               // no end record
  // The limit is inclusive: 4,194,304 passes and one more is risky.
  EXPECT_EQ(precheck(make_zip({{"a"}}, 4194304)), "fine");
  EXPECT_EQ(precheck(make_zip({{"a"}}, 4194305)), "risky");
  // The end signature is there, but only five bytes follow it, so the record itself is cut off.
  EXPECT_EQ(precheck(make_zip({{"a"}}).substr(0, 40) + std::string("PK\x05\x06", 4) + "short"), pv::kArchiveTruncated);

  auto list = [](const std::string& bytes) -> std::string {
    auto r = pv::inspect_zip_entries(zip::memory_source(bytes), nullptr);
    return r.ok() ? std::to_string(r.value()) : r.error();
  };
  EXPECT_EQ(list(make_zip({{"a"}, {"b/c"}})), "2");
  // One bad name refuses the archive as a whole instead of being left out of the count.
  EXPECT_EQ(list(make_zip({{"a"}, {"../evil.txt"}})), pv::kBombRisk);
  std::string flipped = make_zip({{"a"}, {"b"}});
  // Breaks the signature of a central directory header while the length stays the same. Starting
  // the search at 40 skips the first local header.
  flipped[flipped.find(std::string("PK\x01\x02", 4), 40)] = 'Q';
  EXPECT_EQ(list(flipped), pv::kArchiveTruncated);
  // A ZIP64 record that claims a larger directory than the end record allows is not read.
  EXPECT_EQ(list(vx_test::make_zip64_lie(5u << 20)), pv::kBombRisk);
  // Entries past the first 2,000 are not inspected.
  std::vector<ZipEntrySpec> many;
  // The bad name gets index 2,000, the first one past the limit, and the answer still counts it.
  for (int i = 0; i < 2001; ++i) many.push_back({"f" + std::to_string(i)});
  many.back().name = "../late";
  EXPECT_EQ(list(make_zip(many)), "2001");
}

TEST(TextHeuristics, ControlBytesMarksAndNul) {
  // Both texts are 100 bytes long: two control bytes among them still pass as text, three do not.
  std::string two(98, 'a'), three(97, 'a');
  two += "\x01\x02";
  three += "\x01\x02\x03";
  EXPECT_TRUE(pv::looks_like_text(two));
  EXPECT_FALSE(pv::looks_like_text(three));
  EXPECT_TRUE(pv::looks_like_text(""));
  EXPECT_TRUE(pv::looks_like_text("tabs\tand\r\nform\ffeeds\b"));
  EXPECT_FALSE(pv::looks_like_text(std::string("a\0b", 3)));
  // The byte order mark explains the NULs, so this is text; the same bytes without it fail like
  // any others holding a NUL.
  const std::string utf16le("\xFF\xFEh\0i\0", 6);
  EXPECT_TRUE(pv::looks_like_text(utf16le));
  EXPECT_FALSE(pv::looks_like_text(utf16le.substr(2)));
  EXPECT_FALSE(pv::decoded_looks_like_text("\xC2\x85\xC2\x85 abc"));  // C1 controls count too
}

TEST_F(PreviewFiles, ByExtensionWithoutReadingAndByContentWhenForced) {
  const std::string pdf = "%PDF-1.7\n" + std::string(100, 'x');
  // One file and its expected answer; detected stays empty where the content had no say.
  struct Case {
    std::string name, bytes;
    bool force;
    const char* kind;
    const char* renderer;
    std::optional<std::string> detected;
    const char* reason;
  };
  // Unforced, most names are settled by extension: a.txt holds only NULs and is still shown as
  // text. A forced check reads the content, so a.docx without a ZIP inside becomes text. For MP4
  // files the declared extension outweighs the brand: clip.mp4 with an audio brand stays video,
  // and song.m4a with a general brand is audio.
  const std::vector<Case> cases = {
      {"a.txt", std::string("\0\0\0", 3), false, "text", "text", std::nullopt, pv::kByExtension},
      {"A.DOCX", "not a zip", false, "document", "office_word", std::nullopt, pv::kByExtension},
      {"a.docx", "not a zip", true, "text", "text", "docx", pv::kTextHeuristic},
      {"doc.dat", pdf, false, "unsupported", "unsupported", std::nullopt, pv::kUnsupportedFormat},
      {"doc.dat", pdf, true, "document", "pdf", "pdf", pv::kByMagic},
      {"noext", "plain words", false, "unsupported", "unsupported", std::nullopt, pv::kUnsupportedFormat},
      {"empty.zip", "", false, "text", "text", "zip", pv::kTextHeuristic},
      {"empty.psd", "", false, "system", "system_open", "psd", pv::kByExtension},
      {"old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 body", false, "system", "system_open", "doc", pv::kByMagic},
      {"ole", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 body", true, "system", "system_open", "ole2", pv::kByMagic},
      {"code.ts", "export const x = 1;\n", false, "text", "text", "ts", pv::kTextHeuristic},
      {"clip.mp4", iso("M4A "), false, "video", "web_video", "mp4", pv::kByMagic},
      {"song.m4a", iso("isom", {"mp42"}), false, "audio", "audio", "m4a", pv::kByMagic},
      {"book.m4b", iso("M4A "), true, "audio", "audio", "aac", pv::kByMagic},
      {"pic.heic", iso("heic"), false, "system", "system_open", "heic", pv::kByMagic},
      {"pic.heif", iso("mif1", {"heic"}), true, "system", "system_open", "heic", pv::kByMagic},
      {"scan.tif", std::string("II*\0", 4) + "rest", false, "system", "system_open", "tiff", pv::kByMagic},
      {"pic", "\x89PNG\r\n\x1A\n....", true, "image", "image", "png", pv::kByMagic},
  };
  for (const auto& c : cases) {
    const auto d = detect(write(c.name, c.bytes), c.force);
    // Kind and renderer are compared in the JSON, which also pins the names that are written out.
    const std::string json = tessaro_lib::support::json::write(d);
    EXPECT_NE(json.find(std::string("\"kind\":\"") + c.kind + "\""), std::string::npos) << c.name << " " << json;
    EXPECT_NE(json.find(std::string("\"renderer\":\"") + c.renderer + "\""), std::string::npos) << c.name << " " << json;
    EXPECT_EQ(d.detected_ext, c.detected) << c.name;
    EXPECT_EQ(d.reason_code, c.reason) << c.name;
    EXPECT_EQ(d.size, c.bytes.size()) << c.name;
  }
  // Transport stream packets are 188 bytes long and begin with 0x47, the letter G. Marks at 0, 188
  // and 376 set this file apart from TypeScript, which shares the extension.
  std::string ts(400, 'x');
  ts[0] = ts[188] = ts[376] = 'G';
  const auto video = detect(write("movie.ts", ts));
  EXPECT_EQ(video.mime, "video/mp2t");
  EXPECT_EQ(detect(write("song.m4a", iso("isom", {"mp42"}))).mime, "audio/mp4");
}

TEST_F(PreviewFiles, ZipContainersAndTheirSafetyRules) {
  auto container = [&](const std::string& name, std::vector<ZipEntrySpec> entries) {
    auto d = detect(write(name, make_zip(entries)));
    return d.detected_ext.value_or("-") + "/" + d.reason_code;
  };
  // With parts of two Office formats present, the Word part decides.
  EXPECT_EQ(container("x.zip", {{"word/document.xml"}, {"xl/workbook.xml"}}), "docx/PREVIEW_DETECTED_BY_CONTAINER");
  EXPECT_EQ(container("x.zip", {{"ppt/slides/slide1.xml"}}), "pptx/PREVIEW_DETECTED_BY_CONTAINER");
  // A manifest and content.xml show OpenDocument but not which kind. The declared extension
  // settles it, and a name that does not help gives odt.
  EXPECT_EQ(container("x.ods", {{"META-INF/manifest.xml"}, {"content.xml"}}), "ods/PREVIEW_DETECTED_BY_CONTAINER");
  EXPECT_EQ(container("x.zip", {{"META-INF/manifest.xml"}, {"content.xml"}}), "odt/PREVIEW_DETECTED_BY_CONTAINER");
  // Part names are compared with their letter case, so this stays a plain ZIP.
  EXPECT_EQ(container("x.zip", {{"Word/Document.xml"}}), "zip/PREVIEW_DETECTED_BY_CONTAINER");

  const auto office = detect(write("report.zip", make_zip({{"[Content_Types].xml"}, {"word/document.xml"}})));
  EXPECT_EQ(office.renderer, rec::PreviewRenderer::OfficeWord);
  EXPECT_EQ(office.confidence, rec::PreviewConfidence::Container);
  EXPECT_EQ(office.declared_ext, "zip");

  // An oversized directory gives an unsupported descriptor with a reason, while the bad entry
  // names below make the call fail.
  const auto risky = detect(write("big.zip", make_zip({{"a"}}, 4194305)));
  EXPECT_EQ(risky.kind, rec::PreviewKind::Unsupported);
  EXPECT_EQ(risky.reason_code, pv::kBombRisk);
  EXPECT_EQ(detect_error(write("evil.zip", make_zip({{"ok"}, {"../evil.txt"}}))), pv::kBombRisk);
  EXPECT_EQ(detect_error(write("drive.zip", make_zip({{"C:/x"}}))), pv::kBombRisk);
  // Named as Office files, they are unpacked whole by the viewer: the same rules hold.
  auto by_name = [&](const std::string& name, std::vector<ZipEntrySpec> entries) {
    // For Office names a broken rule comes back as an unsupported descriptor, not as an error.
    const auto d = detect(write(name, make_zip(entries)));
    return std::string(d.kind == rec::PreviewKind::Unsupported ? "unsupported/" : "shown/") + d.reason_code;
  };
  EXPECT_EQ(by_name("bomb.docx", {{"[Content_Types].xml"}, {"word/document.xml", 52000, 10485761}}),
            "unsupported/" + std::string(pv::kBombRisk));
  EXPECT_EQ(by_name("bomb.xlsx", {{"xl/workbook.xml"}, {"../x"}}), "unsupported/" + std::string(pv::kBombRisk));
  // The first slide is enough for a refusal: 2,147,483,648 bytes from 1 is far beyond the ratio
  // allowed.
  EXPECT_EQ(by_name("bomb.pptx", {{"ppt/slides/slide1.xml", 1, 2147483648U}, {"ppt/slides/slide2.xml", 1, 1}}),
            "unsupported/" + std::string(pv::kBombRisk));
  // The ratio is above 201 here too, but the size is exactly 10 MiB and so not yet subject to it.
  EXPECT_EQ(by_name("fine.docx", {{"word/document.xml", 52000, 10485760}}), "shown/" + std::string(pv::kByExtension));
  EXPECT_EQ(detect_error(write("short.zip", std::string("PK\x03\x04", 4) + std::string(17, 'x'))), pv::kArchiveTruncated);
  EXPECT_EQ(detect_error((dir_ / "missing.txt").string()), pv::kReadFailed);
  // A directory fails with the same code as a missing file.
  EXPECT_EQ(detect_error(dir_.string()), pv::kReadFailed);
}

TEST_F(PreviewFiles, ArchiveListing) {
  std::vector<ZipEntrySpec> six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred.push_back({"f" + std::to_string(i) + ".txt", 3, 5});
  auto big = pv::read_archive_preview(nullptr, std::nullopt, write("600.zip", make_zip(six_hundred)));
  ASSERT_TRUE(big.ok()) << big.error();
  // Only 500 entries are returned, yet all 600 are inspected and counted, so the caller can tell
  // how many are left out.
  EXPECT_EQ(big->entries.size(), 500u);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->inspected_entries, 600u);
  EXPECT_EQ(big->total_entries, 600u);
  EXPECT_EQ(big->reason_code, pv::kListTruncated);

  // Covers a folder, a backslash name and the encryption flag, bit 0. The whole JSON is compared,
  // so field names and their order count too.
  auto small = pv::read_archive_preview(
      nullptr, std::nullopt, write("s.zip", make_zip({{"docs/"}, {"a\\b.txt", 7, 9}, {"secret.bin", 4, 4, 0x0001}})));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(tessaro_lib::support::json::write(*small),
            R"({"entries":[{"name":"docs","compressed_size":0,"uncompressed_size":0,"is_dir":true,"encrypted":false},)"
            R"({"name":"a/b.txt","compressed_size":7,"uncompressed_size":9,"is_dir":false,"encrypted":false},)"
            R"({"name":"secret.bin","compressed_size":4,"uncompressed_size":4,"is_dir":false,"encrypted":true}],)"
            R"("truncated":false,"inspected_entries":3,"total_entries":3,"reason_code":"PREVIEW_DETECTED_BY_CONTAINER"})");

  // An archive without entries is valid and is listed as empty.
  auto empty = pv::read_archive_preview(nullptr, std::nullopt, write("e.zip", make_zip({})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total_entries, 0u);
  EXPECT_FALSE(empty->truncated);

  auto error_of = [&](const std::string& name, const std::string& bytes) {
    auto r = pv::read_archive_preview(nullptr, std::nullopt, write(name, bytes));
    return r.ok() ? std::string("listed") : r.error();
  };
  // Long enough to hold an end record, so what fails is the search for one.
  EXPECT_EQ(error_of("t.txt", "just some text that is long enough"), pv::kArchiveTruncated);
  // Listing reports the oversized directory as an error, where detection returns a descriptor.
  EXPECT_EQ(error_of("r.zip", make_zip({{"a"}}, 4194305)), pv::kBombRisk);
  EXPECT_EQ(error_of("abs.zip", make_zip({{"a"}, {"/etc/x"}})), pv::kBombRisk);
}

// Archives made on Chinese Windows name their entries in GBK without the UTF-8 flag.
TEST_F(PreviewFiles, ArchiveNamesInALegacyCodePageAreDecoded) {
  const std::string gbk_report = "\xB1\xA8\xB8\xE6/\xC4\xEA\xB6\xC8\xD7\xDC\xBD\xE1.txt";  // 报告/年度总结.txt
  const std::string gbk_note = "\xCB\xB5\xC3\xF7\xCE\xC4\xB5\xB5.txt";                    // 说明文档.txt
  // Decoding must come before backslashes are turned into slashes; the other way round, each 0x5C
  // would split a character and invent folders.
  const std::string gbk_backslash = "\x87\x5C\x87\x5C.txt";  // 嘰嘰.txt: each character ends in the byte of "\\"
  // Builds the Unicode path extra field 0x7075: a length, a version byte, the CRC-32 of the legacy
  // name and the UTF-8 name. The 5 counts version and CRC. With stale set, one CRC bit is flipped
  // so that it no longer matches.
  auto unicode_path = [](const std::string& legacy, const std::string& utf8, bool stale) {
    std::string x;
    vx_test::put16(x, 0x7075);
    vx_test::put16(x, std::uint32_t(5 + utf8.size()));
    x.push_back(1);
    vx_test::put32(x, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(legacy.data()), uInt(legacy.size()))) ^
                          (stale ? 1u : 0u));
    return x + utf8;
  };
  auto names = [&](const std::vector<ZipEntrySpec>& entries, const std::vector<std::string>& extras = {}) {
    auto r = pv::read_archive_preview(nullptr, std::nullopt, write("n.zip", make_zip(entries, -1, extras)));
    std::string out;
    if (!r.ok()) return r.error();
    for (const auto& e : r->entries) out += e.name + "|";
    return out;
  };
  EXPECT_EQ(names({{gbk_report}, {gbk_note}, {"plain.txt"}, {gbk_backslash}}),
            "报告/年度总结.txt|说明文档.txt|plain.txt|嘰嘰.txt|");
  // A name that is no GBK is read as CP437, as the format defines: "Café.txt" of an old DOS tool.
  EXPECT_EQ(names({{gbk_note}, {"Caf\x82.txt"}}), "说明文档.txt|Café.txt|");
  // The same alone and beside another Western name, which the detector takes for Windows-1252;
  // and a short GBK name alone, which it takes for a single-byte code page.
  EXPECT_EQ(names({{"Caf\x82.txt"}}), "Café.txt|");
  EXPECT_EQ(names({{"Caf\x82.txt"}, {"Se\xA4or M\x81ller.doc"}}), "Café.txt|Señor Müller.doc|");
  // The byte C6 is ã in code page 850 but a box-drawing sign in 437, so this pair has to be read
  // as 850.
  EXPECT_EQ(names({{"Situa\x87\xC6o.txt"}, {"Relat\xA2rio \x90TAT.doc"}}), "Situação.txt|Relatório ÉTAT.doc|");
  EXPECT_EQ(names({{"\xBA\xCF\xCD\xAC.pdf"}}), "合同.pdf|");
  // A NUL in a legacy name refuses the archive, also where a code page (here one that looks like
  // UTF-16) would read it away.
  EXPECT_EQ(names({{std::string("\xFE\xFF" "d\x14\x03\x14\0\x91\0?", 10)}}), pv::kBombRisk);
  // A flagged name is UTF-8 whatever it holds; one that is not keeps its replacement characters.
  EXPECT_EQ(names({{"中文.txt", 0, 0, 0x0800}, {"bad\xFF.txt", 0, 0, 0x0800}}), "中文.txt|bad\xEF\xBF\xBD.txt|");
  // The UTF-8 name kept beside the legacy one wins while its CRC matches that name.
  EXPECT_EQ(names({{gbk_note}, {gbk_report}},
                  {unicode_path(gbk_note, "正确名称.txt", false), unicode_path(gbk_report, "过期名称.txt", true)}),
            "正确名称.txt|报告/年度总结.txt|");
}

TEST_F(PreviewFiles, TextInItsEncoding) {
  auto text = [&](const std::string& name, const std::string& bytes) {
    return pv::read_text_preview_smart(nullptr, std::nullopt, write(name, bytes));
  };
  // "中文预览测试，这是一段用 GBK 编码的文字。" in GBK, repeated so the detector is sure.
  std::string gbk;
  for (int i = 0; i < 20; ++i)
    gbk += "\xD6\xD0\xCE\xC4\xD4\xA4\xC0\xC0\xB2\xE2\xCA\xD4\xA3\xAC\xD5\xE2\xCA\xC7\xD2\xBB\xB6\xCE\xD3\xC3 GBK "
           "\xB1\xE0\xC2\xEB\xB5\xC4\xCE\xC4\xD7\xD6\xA1\xA3\n";
  auto g = text("gbk.txt", gbk);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->encoding, "GBK");
  // Six characters of three UTF-8 bytes each make 18.
  EXPECT_EQ(g->content.substr(0, 18), "中文预览测试");
  EXPECT_EQ(g->reason_code, pv::kTextHeuristic);
  // A short note, which the detector alone reads as Greek; a short Latin one keeps its letters.
  auto note = text("note.txt", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7\r\n");
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->content, "你好世界\r\n");
  EXPECT_EQ(note->encoding, "GBK");
  auto latin = text("latin.txt", "Caf\xE9 cr\xE8me\n");
  ASSERT_TRUE(latin.ok()) << latin.error();
  EXPECT_EQ(latin->content, "Café crème\n");

  // After the mark FF FE, 2D 4E is U+4E2D and 87 65 is U+6587. The mark itself does not appear in
  // the content.
  auto le = text("le.txt", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6));
  ASSERT_TRUE(le.ok()) << le.error();
  EXPECT_EQ(le->content, "中文");
  EXPECT_EQ(le->encoding, "UTF-16LE");
  // The same two characters without a mark are refused, because the zero bytes of "hi" make the
  // file look binary.
  auto bare = text("bare.txt", std::string("\x2D\x4E\x87\x65h\0i\0", 8));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), pv::kUnsupportedFormat);

  // An empty file counts as text in UTF-8 whatever its extension.
  auto empty = text("empty.bin", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->encoding, "UTF-8");
  EXPECT_FALSE(empty->truncated);

  // 262,144 bytes in 87,382 characters: neither the read nor the character limit cuts.
  std::string exact;
  for (int i = 0; i < 87381; ++i) exact += "汉";
  exact += 'a';
  auto whole = text("exact.txt", exact);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->content, exact);
  // Byte 262,145 is not read, so the "b" is missing and the text is marked as cut.
  auto one_more = text("more.txt", exact + "b");
  EXPECT_TRUE(one_more->truncated);
  EXPECT_EQ(one_more->content, exact);
  // Past the read limit as well, but here the limit of 100,000 characters is reached first and
  // sets the length.
  auto cut = text("long.txt", std::string(262145, 'a'));
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->content.size(), 100000u);
  auto chars = text("chars.txt", std::string(100000, 'b'));
  EXPECT_FALSE(chars->truncated);
  EXPECT_EQ(chars->content.size(), 100000u);
  EXPECT_TRUE(text("chars1.txt", std::string(100001, 'b'))->truncated);

  // A long UTF-8 text whose read limit falls inside a character is still UTF-8.
  std::string han;
  while (han.size() <= 262144) han += "汉";
  // 262,144 is 3 * 87,381 + 1, so the read ends after the first byte of a character. That stray
  // byte must not push the text into another encoding.
  auto h = text("han.txt", han);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->encoding, "UTF-8");
  EXPECT_EQ(h->content.substr(0, 6), "汉汉");
  EXPECT_TRUE(h->truncated);
}

TEST_F(PreviewFiles, ManagedFilesComeFromTheirRow) {
  auto conn = sql::Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, extension TEXT, size INTEGER,"
                                  " status TEXT)").ok());
  const std::string path = write("stored.bin", "hello there");
  // All three rows point to the same file, so differences in the answers come from the row: one
  // with an extension and a size, one with neither usable, and one deleted.
  ASSERT_TRUE(conn->execute("INSERT INTO files VALUES (1, ?, 'TXT', 300000, 'active'), (2, ?, NULL, -5, 'active'),"
                            " (3, ?, 'txt', 1, 'deleted')",
                            {path, path, path})
                  .ok());
  // With an id the path argument is ignored. The extension comes from the row in lower case, and
  // so does the size, 300,000, though the file has 11 bytes.
  auto d = pv::detect_file_preview(&*conn, 1, "/ignored/path.pdf", false);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(tessaro_lib::support::json::write(*d),
            R"({"file_id":1,"source":"managed","declared_ext":"txt","kind":"text","renderer":"text",)"
            R"("mime":"text/plain","detected_ext":null,"confidence":"extension",)"
            R"("reason_code":"PREVIEW_DETECTED_BY_EXTENSION","size":300000,"is_streamable":false,"is_text_like":true})");
  auto no_ext = pv::resolve_target(&*conn, 2, "");
  ASSERT_TRUE(no_ext.ok());
  EXPECT_EQ(no_ext->declared_ext, "bin");  // from the path when the row has none
  // A negative stored size is not used; the file's own length takes its place.
  EXPECT_EQ(no_ext->size, 11u);
  // A stored size above the read limit marks the text cut even when the file is short now.
  EXPECT_TRUE(pv::read_text_preview_smart(&*conn, 1, "")->truncated);
  // A deleted row, or an id without a connection, fails although the path given exists: there is
  // no fallback to the path.
  EXPECT_EQ(pv::detect_file_preview(&*conn, 3, path, false).error(), pv::kReadFailed);
  EXPECT_EQ(pv::detect_file_preview(nullptr, 1, path, false).error(), pv::kReadFailed);
  EXPECT_TRUE(pv::active_file_row(*conn, 3).error_info().is_no_rows());
  // Id 0 or less names the file by its path.
  auto by_path = pv::detect_file_preview(nullptr, 0, path, false);
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->source, rec::PreviewSource::LocalPath);
  EXPECT_FALSE(by_path->file_id.has_value());
}

TEST_F(PreviewFiles, MarkdownAssetsStayInsideTheFolder) {
  const std::string md = write("notes/readme.md", "# notes");
  const std::string png = write("notes/images/a.png", "\x89PNG");
  write("notes/images/A.PNG", "\x89PNG");
  write("notes/diagram.svg", "<svg/>");
  write("notes/notes.txt", "x");
  write("outside.png", "\x89PNG");
  // "up/outside.png" contains no ".." and yet leads out of the notes folder, so the check has to
  // be made on the resolved path.
  fs::create_directory_symlink(dir_, dir_ / "notes" / "up");
  // The temporary folder may itself lie behind a link, so the expected path is resolved as well.
  const std::string canon = fs::canonical(png).string();
  for (std::string ok : {"images/a.png", "./images/./a.png", "images\\a.png", "images%2Fa.png", "  images/a.png "})
    EXPECT_EQ(pv::resolve_markdown_preview_asset(md, ok).value_or("blocked"), canon) << ok;
  // The extension is matched without regard to letter case, while the file is still opened under
  // its exact name.
  EXPECT_TRUE(pv::resolve_markdown_preview_asset(md, "images/A.PNG").ok());
  for (std::string bad : {"../outside.png", "%2e%2e/outside.png", "a%zz.png", "images/a.png%4", "https://x/a.png",
                          "data:image/png;base64,AAAA", "C:\\x.png", "/x.png", "\\\\server\\x.png", "images/a.png?raw=1",
                          "images/a.png#top", "diagram.svg", "notes.txt", "images/b.png", "up/outside.png", "images",
                          "", "images/\x01.png"})
    EXPECT_EQ(pv::resolve_markdown_preview_asset(md, bad).error(), pv::kAssetBlocked) << bad;
  // A reference in order reaches the missing note and fails to read; the climbing one is blocked
  // first, so the reference is checked before the note.
  EXPECT_EQ(pv::resolve_markdown_preview_asset((dir_ / "missing.md").string(), "images/a.png").error(), pv::kReadFailed);
  EXPECT_EQ(pv::resolve_markdown_preview_asset((dir_ / "missing.md").string(), "../a.png").error(), pv::kAssetBlocked);
}
