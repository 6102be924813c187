// Truncated and bit-flipped copies of every fixture give an outcome or an error, never a crash
// or a hang. Deterministic: the same mutations on every run.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "scanner/parsers/extract.h"

using namespace tessaro_lib::scanner;

namespace {

TEST(Corruption, EveryFamilySurvivesDamage) {
  const char* names[] = {"document.docx", "document.doc",  "document.pdf", "document.epub", "slides.pptx",  "slides.ppt",
                         "workbook.xlsx", "workbook.xls",  "workbook.ods", "workbook.xlsb", "text-gb18030.txt",
                         "source.py",     "workbook-biff5-gbk.xls"};
  std::mt19937 rng(12345);
  std::size_t runs = 0;
  vx_test::TempDir dir;
  for (const char* name : names) {
    const std::string orig = vx_test::slurp(vx_test::fixture(name));
    std::string ext = std::filesystem::path(name).extension().string().substr(1);
    std::vector<std::string> variants;
    for (int k = 1; k <= 12; ++k) variants.push_back(orig.substr(0, orig.size() * k / 13));
    for (int k = 0; k < 60; ++k) {
      std::string m = orig;
      int flips = 1 + int(rng() % 8);
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= char(1 << (rng() % 8));
      variants.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
      auto& v = variants[i];
      auto r = parsers::extract_rich_document(ext, v, v.size(), name, {});
      if (r.ok() && r.outcome().is_indexed()) {
        EXPECT_LE(r.outcome().text.size(), 10485760u);
      }
      // Every third variant also takes the streaming road through the bounded file reader.
      if (i % 3 == 0) {
        auto f = vx_test::extract_file(dir.write(std::string("v.") + ext, v));
        if (f.ok() && f.outcome().is_indexed()) {
          EXPECT_LE(f.outcome().text.size(), 10485760u);
        }
      }
      ++runs;
    }
  }
  EXPECT_EQ(runs, std::size(names) * 72);
}

}  // namespace
