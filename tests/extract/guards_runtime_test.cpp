// Text guards, the extraction runtime's gate and caps, identity-checked opens.
#include <gtest/gtest.h>

#include <fstream>

#include "helpers.h"
#include "scanner/extraction_runtime.h"
#include "scanner/parsers/text_guards.h"

using namespace tessaro_lib::scanner;
namespace rt = extraction_runtime;

namespace {

// Checks the guards that stand between raw file text and its use. The text tests call the
// garbled-text guard and the blanking and cutting of machine-made text on strings built to sit on
// either side of each threshold. The runtime tests each create their own ExtractionRuntime, so its
// permit counters and limits are never shared between them. The heavy permit test is one sequence:
// each step relies on the permits that earlier steps still hold or have given back. The last test
// follows one path from a snapshot to a checked open, before and after the file is replaced.
std::string repeat(const std::string& s, std::size_t n) {
  std::string o;
  for (std::size_t i = 0; i < n; ++i) o += s;
  return o;
}

TEST(GarbledGuard, ControlsReplacementsAndRuns) {
  // Total and count are in characters, not bytes, so a three-byte U+FFFD counts once. with(100,
  // odd, 3) gives 3 odd ones, 48 pairs of "a " and a closing "a" for the uneven 97. The spaces
  // keep the filler from forming a long run, so only the share of odd characters is tested.
  auto with = [](std::size_t total, const std::string& odd, std::size_t count) {
    std::string s = repeat(odd, count) + repeat("a ", (total - count) / 2);
    if ((total - count) % 2) s += "a";
    return s;
  };
  // The cases come in pairs around a limit: 2 controls in 100 characters are kept and 3 are not, 9
  // replacement characters are kept and 10 are not, a run of 2,048 is kept and 2,049 is not. The
  // 49 lone controls show that a short text is kept whatever its share.
  struct Case {
    std::string text;
    bool keep;
  } cases[] = {
      {repeat("\x01", 49), true},
      {with(100, "\x01", 3), false},
      {with(100, "\x01", 2), true},
      {with(100, "\xEF\xBF\xBD", 10), false},
      {with(100, "\xEF\xBF\xBD", 9), true},
      {repeat("a", 2048), true},
      {repeat("a", 2049), false},
      {repeat("字", 2049), false},
      {repeat("字", 1024) + "。" + repeat("字", 1025), true},
      {repeat("a b\t\r\n", 40), true},
      {repeat("ab ", 1366) + repeat("x", 3000), true},  // the run starts after character 4,096
  };
  for (auto& c : cases) EXPECT_EQ(parsers::block_garbled_text(c.text, "t"), c.keep) << c.text.substr(0, 30);
}

TEST(Lidd, BlanksLongRunsByTextSize) {
  std::string small = "x " + std::string(40, 'a') + " " + std::string(39, 'b') + " " +
                      std::string(63, 'z') + " " + std::string(64, 'q') + " " + std::string(39, 'f') + " end";
  // 'a' and 'b' and 'f' runs are hex digits: 40 is blanked, 39 stays; 64 others are blanked, 63 stay.
  std::string out = lidd::truncate_lidd(small, "/x/file.txt");
  // Blanking writes over a run without shortening the text, so the size stays equal.
  EXPECT_EQ(out.size(), small.size());
  EXPECT_EQ(out.find(std::string(40, 'a')), std::string::npos);
  EXPECT_NE(out.find(std::string(39, 'b')), std::string::npos);
  EXPECT_NE(out.find(std::string(63, 'z')), std::string::npos);
  EXPECT_EQ(out.find(std::string(64, 'q')), std::string::npos);
  // A run broken by a non-ASCII letter is two runs.
  std::string split = std::string(35, 'k') + "é" + std::string(35, 'k');
  // Joined, the two halves would be 70 characters and pass the limit of 64; apart, each 35 stays.
  EXPECT_EQ(lidd::truncate_lidd(split, "/x/a.txt"), split);
}

TEST(Lidd, LowDensityLogsAreCutToHeadMarkerAndTail) {
  std::string log;
  // Each line is 40 hex digits and a newline, 41 bytes, so the loop stops after 4,996 lines at
  // 204,836 bytes.
  for (int i = 0; log.size() < 200 * 1024; ++i) log += "0123456789abcdef0123456789abcdef" + std::string("01234567") + "\n";
  std::string out = lidd::truncate_lidd(log, "/x/ids.log");
  const std::string marker = "\n\n[Content truncated: low-density machine-generated text]\n\n";
  ASSERT_NE(out.find(marker), std::string::npos);
  EXPECT_GE(out.size(), 32768 + marker.size() + 8192);
  // The two bounds fix a head of 32,768 and a tail of 8,192 bytes, with fewer than 64 bytes of
  // play for where the cuts fall.
  EXPECT_LT(out.size(), 32768 + marker.size() + 8192 + 64);
  EXPECT_EQ(out.find("0123456789abcdef0123456789abcdef"), std::string::npos);  // identifiers blanked too

  std::string prose;
  while (prose.size() < 200 * 1024) prose += "The orchard produced more plums than anyone expected this year. ";
  // Prose of the same size comes back whole, so size alone does not cause the cut.
  EXPECT_EQ(lidd::truncate_lidd(prose, "/x/story.txt"), prose);
}

TEST(Runtime, HeavyGateCountsBytesAndOnePdf) {
  auto r = rt::ExtractionRuntime::create(2, 268435456);
  const std::uint64_t MiB = 1 << 20;
  auto a = rt::acquire_heavy_permit(*r, "/a.docx", 100 * MiB);
  auto b = rt::acquire_heavy_permit(*r, "/b.docx", 100 * MiB);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<rt::HeavyExtractionPermit>>(a));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<rt::HeavyExtractionPermit>>(b));
  // 200 of the 256 MiB are taken and one byte would fit, so it is the limit of two permits that
  // refuses this.
  EXPECT_TRUE(std::holds_alternative<rt::Busy>(rt::acquire_heavy_permit(*r, "/c.docx", 1)));
  auto& pa = std::get<std::unique_ptr<rt::HeavyExtractionPermit>>(a);
  pa->release();
  pa->release();  // twice changes the counters once
  EXPECT_EQ(r->gate->active, 1u);
  // One permit is free again, but 100 + 157 = 257 MiB is over the 256 MiB budget.
  EXPECT_TRUE(std::holds_alternative<rt::Busy>(rt::acquire_heavy_permit(*r, "/d.docx", 157 * MiB)));
  // Assigning another alternative destroys the unique_ptr held in the variant, and the permit's
  // destructor gives back its slot and bytes.
  b = rt::NotHeavy{};  // dropping releases
  EXPECT_EQ(r->gate->active, 0u);
  EXPECT_EQ(r->gate->reserved_bytes, 0u);
  auto pdf = rt::acquire_heavy_permit(*r, "/x.PDF", 1);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<rt::HeavyExtractionPermit>>(pdf));
  // A slot and nearly all bytes are free, so only the rule of one PDF at a time refuses this; the
  // .docx below gets in beside it.
  EXPECT_TRUE(std::holds_alternative<rt::Busy>(rt::acquire_heavy_permit(*r, "/y.pdf", 1)));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<rt::HeavyExtractionPermit>>(rt::acquire_heavy_permit(*r, "/z.docx", 1)));
  // A name that is only a dot and letters has no extension, so it is not heavy.
  EXPECT_TRUE(std::holds_alternative<rt::NotHeavy>(rt::acquire_heavy_permit(*r, "/.xlsx", 1)));
  auto over = rt::acquire_heavy_permit(*r, "/s.XLSX", 52428801);
  ASSERT_TRUE(std::holds_alternative<rt::BudgetExceeded>(over));
  EXPECT_EQ(std::get<rt::BudgetExceeded>(over).error, "EXTRACTION_INPUT_BUDGET_EXCEEDED|bytes=52428801");
  EXPECT_TRUE(rt::check_input_budget(*r, "/s.xlsx", 52428800).ok());
  EXPECT_TRUE(rt::check_input_budget(*r, "/s.pdf", 209715200).ok());
  // Without an extension no budget applies, even at the largest size.
  EXPECT_TRUE(rt::check_input_budget(*r, "/noext", UINT64_MAX).ok());
}

TEST(Runtime, FinalCapEndsOnACharacterBoundary) {
  auto r = rt::ExtractionRuntime::create(2, 1);
  r->limits.max_text_bytes = 10;
  std::string exact(10, 'a'), cut = "aaaaaaaaa\xE5\xAD\x97";
  rt::apply_final_cap(*r, exact, "/f.txt");
  // The text has 12 bytes and the limit of 10 falls after the first byte of the last character, so
  // the cut moves back to 9.
  rt::apply_final_cap(*r, cut, "/f.txt");
  EXPECT_EQ(exact.size(), 10u);
  EXPECT_EQ(cut, "aaaaaaaaa");
}

TEST(Runtime, ReplacedFileIsChanged) {
  vx_test::TempDir dir;
  auto p = dir.write("f.txt", "one");
  auto snap = rt::stat_open_file(p);
  ASSERT_TRUE(snap.ok());
  auto same = rt::open_checked_source(p, *snap);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(std::holds_alternative<rt::Unchanged>(*same));
  // Removing first makes the write below create a new file. Its length differs too, 13 bytes
  // against 3, which matters because a file system may hand out a freed inode number again.
  std::filesystem::remove(p);
  dir.write("f.txt", "other content");
  auto changed = rt::open_checked_source(p, *snap);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(std::holds_alternative<rt::Changed>(*changed));
  EXPECT_FALSE(rt::stat_open_file(dir.path / "missing").ok());
  EXPECT_EQ(rt::lowercase_extension("/a/B.TxT"), "txt");
  EXPECT_EQ(rt::lowercase_extension("/a/.bashrc"), "");
}

}  // namespace
