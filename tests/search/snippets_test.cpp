#include "scanner/indexer/snippets.h"

#include <gtest/gtest.h>

#include "scanner/query/highlight.h"
#include "support/text.h"

#include "tests/search/fixture.h"

namespace ix = tessaro_lib::scanner::indexer;
using searchtest::MainIndex;

namespace {

// A text of `n` characters: '.' everywhere, `word` at character `at`.
std::string text_with(std::size_t n, std::size_t at, const std::string& word) {
  std::string t(n, '.');
  t.replace(at, word.size(), word);
  return t;
}

TEST(Excerpt, WindowAroundTheTermWithEllipses) {
  struct Case {
    std::size_t len, at;
    std::size_t want_start;
    bool lead, trail;
  };
  const Case cases[] = {
      {400, 10, 0, false, true},
      {400, 100, 85, true, true},
      {120, 40, 25, true, false},
      {150, 5, 0, false, false},
  };
  for (const auto& c : cases) {
    const std::string t = text_with(c.len, c.at, "kiwi");
    const std::string got = ix::excerpt(t, "kiwi", {"kiwi"}, false);
    std::string want = (c.lead ? "..." : "") + t.substr(c.want_start, 150) + (c.trail ? "..." : "");
    EXPECT_EQ(got, want) << c.len << "@" << c.at;
  }
  // No occurrence at all: the first 150 characters.
  EXPECT_EQ(ix::excerpt(std::string(200, 'x'), "kiwi", {"kiwi"}, false), std::string(150, 'x') + "...");
}

TEST(Excerpt, CaseAndLongerLowerCaseFormsDoNotShiftTheWindow) {
  // U+0130 lower-cases to two characters (three bytes): offsets must still land on the word.
  std::string t;
  for (int i = 0; i < 50; ++i) t += "\u0130";
  t += std::string(50, '.') + "KIWI" + std::string(200, '.');
  const std::string got = ix::excerpt(t, "kiwi", {"kiwi"}, false);
  // The anchor is character 100; the window starts 15 characters earlier.
  EXPECT_EQ(got.substr(0, 3 + 15 + 4), "..." + std::string(15, '.') + "KIWI");
}

TEST(Excerpt, DensestClusterWhenTheWholeTermIsAbsent) {
  // "alpha" alone early, then "alpha" and "beta" close together later.
  std::string t = "alpha" + std::string(300, '.') + "alpha..beta" + std::string(300, '.');
  const std::string got = ix::excerpt(t, "alpha beta", {"alpha", "beta"}, false);
  EXPECT_NE(got.find("alpha..beta"), std::string::npos) << got;
  EXPECT_EQ(got.rfind("...", 0), 0u);
  // A cluster spanning more than 120 characters ends with its last occurrence, whole (the final
  // 'a' of "beta" is character 338).
  std::string wide = std::string(200, '.') + "alpha" + std::string(130, '.') + "beta" + std::string(200, '.');
  const std::string w = ix::excerpt(wide, "alpha beta", {"alpha", "beta"}, false);
  EXPECT_EQ(w, "..." + wide.substr(338 - 149, 150) + "...");
}

TEST(Excerpt, TheClusterIsOfWordsNotOfTheirLetters) {
  // Prose dense in the letters of "keyboard layout" holds one of its words once, far on: the
  // excerpt shows that word, not the prose.
  const std::string prose =
      "Broadly, the keyed boards are ordered by year; a daily report notes the output of every tray. ";
  std::string t;
  for (int i = 0; i < 8; ++i) t += prose;
  t += std::string(200, '.') + " the layout " + std::string(100, '.');
  const std::string got = ix::excerpt(t, "keyboard layout", {"keyboard", "layout"}, true);
  EXPECT_NE(got.find("<mark>layout</mark>"), std::string::npos) << got;
  // Nor are the digits of a number: a stretch with "04-20" and "2.0" does not beat the word.
  const std::string d = "Released on 04-20, see the 2.0 notes for details. " + std::string(300, '.') + " the fs table " +
                        std::string(100, '.');
  EXPECT_NE(ix::excerpt(d, "fs 2024", {"fs", "2024"}, false).find("the fs table"), std::string::npos);
  // In a script written without spaces one character is a word: lone characters of the term
  // anchor the excerpt when no word of it occurs.
  const std::string c = std::string(300, '.') + "存储与管道" + std::string(300, '.');
  EXPECT_NE(ix::excerpt(c, "内存管理", {"内存", "管理"}, false).find("存储与管道"), std::string::npos);
  // A word of the term still beats several of its lone characters.
  const std::string w = "内容存放管道处理" + std::string(300, '.') + "项目管理" + std::string(300, '.');
  EXPECT_NE(ix::excerpt(w, "内存管理", {"内存", "管理"}, false).find("项目管理"), std::string::npos);
}

// A text of megabytes is lowered a piece at a time: a term found in a later piece, one that
// crosses from one piece into the next, and the cluster of a term that is absent whole land on
// the same characters, after text whose lower-case forms are longer (U+0130) or the same length
// (a final sigma) as the capitals.
TEST(Excerpt, LargeTextsLandOnTheSameCharacters) {
  const std::string unit = "\u0130x \u039F\u0394\u039F\u03A3 ";  // 8 characters, 13 bytes
  auto filler = [&](std::size_t units) {
    std::string t;
    for (std::size_t i = 0; i < units; ++i) t += unit;
    return t;
  };
  const std::size_t piece = 64 * 1024;
  for (const std::size_t bytes : {piece - 3, piece + 5, 3 * piece + 1, 20 * piece}) {
    // Filler up to about `bytes`, then ASCII dots to reach it exactly, then the term.
    std::string t = filler(bytes / unit.size());
    const std::size_t chars = bytes / unit.size() * 8 + (bytes - t.size());
    t += std::string(bytes - t.size(), '.');
    t += "KIWI" + std::string(300, '.');
    const std::string got = ix::excerpt(t, "kiwi", {"kiwi"}, false);
    // The window starts 15 characters before the term: the dots, or the filler's last characters.
    EXPECT_NE(got.find("KIWI"), std::string::npos) << bytes;
    EXPECT_EQ(got.find("KIWI"), got.size() - 3 - (150 - 15)) << bytes << " chars " << chars;
    EXPECT_EQ(got.rfind("...", 0), 0u) << bytes;
  }
  // The cluster: "alpha" alone early, "alpha..beta" deep in the text.
  std::string t = "alpha" + filler(12000) + "alpha..beta" + filler(100);
  const std::string got = ix::excerpt(t, "alpha beta", {"alpha", "beta"}, false);
  EXPECT_NE(got.find("alpha..beta"), std::string::npos) << got.substr(0, 200);
  // Offsets in the lower-cased text map to the characters that hold them, past many pieces.
  const std::string big = filler(20000);
  const std::string lower = tessaro_lib::support::text::to_lower(big);
  const std::size_t at = lower.size() - 7;
  const auto mapped = ix::map_lowercase_offsets_to_chars(big, {{3, 1}, {at, 2}});
  ASSERT_EQ(mapped.size(), 2u);
  // Character 0 lowers to three bytes: offset 3 is the x; the last unit's delta is its fifth.
  EXPECT_EQ(mapped[0], (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(mapped[1], (std::pair<std::size_t, std::size_t>{20000u * 8 - 4, 2}));
}

TEST(Excerpt, MarkedExcerptsAreEscaped) {
  const std::string t = "zanzibar and a<b <script>alert(1)</script>";
  const std::string got = ix::excerpt(t, "zanzibar", {"zanzibar"}, true);
  EXPECT_EQ(got, "<mark>zanzibar</mark> and a&lt;b &lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(ix::excerpt(t, "zanzibar", {"zanzibar"}, false), t);
}

class Snippets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = searchtest::fs::temp_directory_path() / ("vx_snip_" + std::to_string(::getpid()));
    index_ = std::make_unique<MainIndex>(dir_);
  }
  void TearDown() override {
    index_.reset();
    searchtest::fs::remove_all(dir_);
  }
  searchtest::fs::path dir_;
  std::unique_ptr<MainIndex> index_;
};

TEST_F(Snippets, MarkersTellWhyAFileHasNoExcerpt) {
  index_->add({1, "/d/notes.txt", "the kiwi grows", 0});
  index_->add({2, "/d/blank.txt", "   ", 0});
  index_->add({3, "/d/report.pdf", std::nullopt, 0});
  index_->add({4, "/d/photo.png", std::nullopt, 0});
  index_->commit();
  auto s = index_->searcher();
  auto marked = ix::generate_snippets(s.get(), {1, 2, 3, 4, 5}, "kiwi", true);
  EXPECT_EQ(marked[1], "the <mark>kiwi</mark> grows");
  EXPECT_EQ(marked[2], ix::kEmptyContentMarker);
  EXPECT_EQ(marked[3], ix::kWaitingQueueMarker);
  EXPECT_EQ(marked[4], ix::kEmptyContentMarker);
  EXPECT_EQ(marked[5], ix::kWaitingQueueMarker);
  auto plain = ix::generate_snippets(s.get(), {1, 2, 3, 4, 5}, "kiwi", false);
  EXPECT_EQ(plain, (std::map<std::uint32_t, std::string>{{1, "the kiwi grows"}}));
  // Two words: each is marked, the space between them is not.
  EXPECT_EQ(ix::generate_snippets(s.get(), {1}, "grows kiwi", true)[1], "the <mark>kiwi</mark> <mark>grows</mark>");
  EXPECT_TRUE(ix::generate_snippets(s.get(), {1}, "  ", true).empty());
  EXPECT_TRUE(ix::generate_snippets(nullptr, {1}, "kiwi", true).empty());
  // The query module's form skips ids that do not fit 32 bits instead of aliasing file 1.
  auto gen = ix::snippet_generator([&] { return index_->searcher(); });
  auto wide = gen({(std::int64_t{1} << 32) + 1, 1}, "kiwi", true);
  EXPECT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide.count(1), 1u);
}

TEST_F(Snippets, DigitsOfTheQuerysMasksAreNotMarked) {
  index_->add({1, "/d/journal.rst", "s_uuid[16] 128-bit uuid of the journal, 0 if not; see ext4 and jbd2", 0});
  index_->commit();
  auto s = index_->searcher();
  // The page asks with the query's terms joined, as the search command passes them.
  const std::string text = tessaro_lib::scanner::query::snippet_search_text("ext4 journal");
  EXPECT_EQ(ix::generate_snippets(s.get(), {1}, text, true)[1],
            "...it uuid of the <mark>journal</mark>, 0 if not; see <mark>ext4</mark> and jbd2");
  EXPECT_EQ(ix::generate_snippets(s.get(), {1}, "128 bit", true)[1],
            "s_uuid[16] <mark>128</mark>-<mark>bit</mark> uuid of the journal, 0 if not; see ext4 and jbd2");
}

// The page asks for "don't" with its terms joined: the word is marked, straight or typographic as
// the text writes it, and no other "t" of the excerpt.
TEST_F(Snippets, AWordWithAnApostropheIsMarkedAndNotItsLetters) {
  index_->add({1, "/d/curly.txt", "Totals first. Please don’t forget O’Brien.", 0});
  index_->add({2, "/d/straight.txt", "Totals first. Please don't forget O'Brien.", 0});
  index_->commit();
  auto s = index_->searcher();
  const auto got = ix::generate_snippets(s.get(), {1, 2}, tessaro_lib::scanner::query::snippet_search_text("don't"), true);
  EXPECT_EQ(got.at(1), "... first. Please <mark>don’t</mark> forget O’Brien.");
  EXPECT_EQ(got.at(2), "... first. Please <mark>don&#39;t</mark> forget O&#39;Brien.");
}

// A word written with a soft hyphen is found, and the excerpt stands at it and marks it whole.
TEST_F(Snippets, AWordWithASoftHyphenIsFoundAndMarked) {
  index_->add({1, "/d/page.html", std::string(400, 'x') + " the insurance para\u00ADgraph here", 0});
  index_->commit();
  auto s = index_->searcher();
  const auto got = ix::generate_snippets(s.get(), {1}, tessaro_lib::scanner::query::snippet_search_text("paragraph"), true);
  EXPECT_EQ(got.at(1), "... the insurance <mark>para\u00ADgraph</mark> here");
}

// A date, an amount or a version searched whole: the excerpt stands where the text writes it so,
// not where its pieces crowd.
TEST_F(Snippets, AWordJoinedByPunctuationAnchorsTheExcerpt) {
  index_->add({1, "/d/ledger.txt",
               "Dates: 31.05.2024, 2024/05/31 and 05-31-2024, 2024 05 31." + std::string(300, ' ') + "Paid on 2024-05-31 in full.",
               0});
  index_->commit();
  auto s = index_->searcher();
  const std::string got =
      ix::generate_snippets(s.get(), {1}, tessaro_lib::scanner::query::snippet_search_text("2024-05-31"), true)[1];
  EXPECT_NE(got.find("<mark>2024-05-31</mark> in full"), std::string::npos) << got;
}

TEST_F(Snippets, AnExcerptShowsTheWordsOfTheQueryBeforeTheirPieces) {
  // "1024" holds pieces of "2024"; the word "内存" comes later, once.
  index_->add({1, "/d/damon.rst",
               "quota: $((1 * 1024 * 1024 * 1024)) > quota_sz" + std::string(300, ' ') + "空闲内存率低于20%时开始回收。" +
                   std::string(300, ' '),
               0});
  index_->commit();
  auto s = index_->searcher();
  const std::string got =
      ix::generate_snippets(s.get(), {1}, tessaro_lib::scanner::query::snippet_search_text("内存 2024"), true)[1];
  EXPECT_NE(got.find("<mark>内存</mark>"), std::string::npos) << got;
}

// Versions, model numbers and the like mix letters and digits; the terms keep only some of their
// pieces, and the terms joined by spaces give n-grams across the joins.
TEST_F(Snippets, AWordOfLettersAndDigitsIsMarkedWholeAndNoSpaceIs) {
  index_->add({1, "/d/notes.txt", "release notes: version v2beta shipped; abc123def was the build, see x86_64 and utf8mb4", 0});
  index_->commit();
  auto s = index_->searcher();
  const auto marked = [&](const char* query) {
    return ix::generate_snippets(s.get(), {1}, tessaro_lib::scanner::query::snippet_search_text(query), true)[1];
  };
  EXPECT_EQ(marked("v2beta"), "...notes: version <mark>v2beta</mark> shipped; abc123def was the build, see x86_64 and utf8mb4");
  EXPECT_EQ(marked("abc123def"), "...2beta shipped; <mark>abc123def</mark> was the build, see x86_64 and utf8mb4");
  EXPECT_EQ(marked("utf8mb4"), "...see x86_64 and <mark>utf8mb4</mark>");
  // A word that is no piece of the mixed one stays marked beside it.
  EXPECT_EQ(marked("utf8mb4 build"), "...123def was the <mark>build</mark>, see x86_64 and <mark>utf8mb4</mark>");
  EXPECT_EQ(tessaro_lib::scanner::query::highlight_terms("V2beta notes.txt", tessaro_lib::scanner::query::query_terms("v2beta")),
            "<mark>V2beta</mark> notes.txt");
}

}  // namespace
