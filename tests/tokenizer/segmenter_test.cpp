/*
 * Checks how text is cut into words, first with segmenters built over a small in-memory dictionary
 * and then with the shared one that rebuild_segmenter replaces. A cut returns views into its
 * input, so the tests compare copied strings for content and pointer distances for position. The
 * SegmenterRebuild tests hand an in-memory SQLite database to rebuild_segmenter and read the
 * outcome through current_segmenter and current_dict_version. That state belongs to the process
 * and not to one test, so each of them rebuilds before it reads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "scanner/tokenizer/segmenter.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/sqlite.h"

namespace tok = tessaro_lib::scanner::tokenizer;
namespace sql = tessaro_lib::support::sqlite;

namespace {

std::vector<std::string> strs(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// 国人 straddles 中国 and 人民, and 华大 straddles 清华 and 大学, so a cut in the wrong place also has
// dictionary words to offer.
tok::Segmenter fixture_segmenter() {
  return tok::Segmenter(vx_test::seg_dict({{"中国", 1000}, {"中国人民银行", 230}, {"人民", 800}, {"银行", 700},
                                           {"国人", 20},   {"人民银行", 300},       {"北京", 900}, {"大学", 800},
                                           {"清华", 600},  {"清华大学", 700},       {"华大", 10}}));
}

}  // namespace

TEST(Segmenter, PreciseCutTakesTheMostProbableRouteAndKeepsAsciiRunsWhole) {
  const auto s = fixture_segmenter();
  // The counts add up to 6060. Taking probability as count over that sum, the whole word has
  // 230/6060, about 0.038, while 中国 followed by 人民银行 has 1000/6060 times 300/6060, about 0.008;
  // the rarer long word therefore wins.
  EXPECT_EQ(strs(s.cut("中国人民银行")), (std::vector<std::string>{"中国人民银行"}));
  EXPECT_EQ(strs(s.cut("北京清华大学")), (std::vector<std::string>{"北京", "清华大学"}));
  EXPECT_EQ(strs(s.cut("Report 2024")), (std::vector<std::string>{"Report", " ", "2024"}));
  EXPECT_EQ(strs(s.cut("a\r\nb，中国x2")), (std::vector<std::string>{"a", "\r\n", "b", "，", "中国", "x2"}));
}

// A word of a spaced script is whole whatever its letters, in both cuts; Han, kana, Hangul and the
// unspaced scripts go to the dictionary a character at a time.
TEST(Segmenter, WordsOfSpacedScriptsAreWholeWithTheirAccents) {
  const auto s = fixture_segmenter();
  // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
  // "cole" would be read as part of \x81.
  const std::string decomposed = "e\xCC\x81" "cole";  // e + U+0301
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"café crème", {"café", " ", "crème"}},
      {"naïve-Größe2024", {"naïve", "-", "Größe2024"}},
      {decomposed, {decomposed}},
      {"\xCC\x81x", {"\xCC\x81", "x"}},  // a mark with no letter before it starts no word
      {"Ελληνικά и русский", {"Ελληνικά", " ", "и", " ", "русский"}},
      {"m² 中国Ÿ北京", {"m²", " ", "中国", "Ÿ", "北京"}},
      {"ไทย", {"ไ", "ท", "ย"}},
      {"かな한국", {"か", "な", "한", "국"}},
  };
  // Both cuts can share one expected list because no case contains overlapping dictionary words;
  // with 清华大学 in the text they would differ.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(strs(s.cut(text)), want) << text;
    EXPECT_EQ(strs(s.cut_all(text)), want) << text;
  }
}

TEST(Segmenter, WordsAreSlicesThatCoverTheInputEvenWhenItIsNotUtf8) {
  const auto s = fixture_segmenter();
  for (std::string text : {std::string("中国\xFF\xFE人民 ok"), std::string("\xE4\xB8"), std::string("清华大学\xC3")}) {
    std::string joined;
    std::size_t at = 0;
    for (auto w : s.cut(text)) {
      // The pointer distance proves that each word is a view into text, starting exactly where the
      // previous one ended.
      EXPECT_EQ(std::size_t(w.data() - text.data()), at);
      at += w.size();
      joined += w;
    }
    // Catches a lost tail, such as the lone \xC3 at the end, which the offset check inside the
    // loop would not notice.
    EXPECT_EQ(joined, text);
  }
}

TEST(Segmenter, FullCutListsEveryDictionaryWord) {
  const auto s = fixture_segmenter();
  const std::string text = "中国人民银行";
  std::vector<std::pair<std::string, std::size_t>> got;
  // Offsets count bytes, and each of these characters takes three in UTF-8, so 人民, the third and
  // fourth characters, starts at 6.
  for (auto w : s.cut_all(text)) got.emplace_back(std::string(w), std::size_t(w.data() - text.data()));
  for (auto want : std::vector<std::pair<std::string, std::size_t>>{
           {"中国", 0}, {"中国人民银行", 0}, {"国人", 3}, {"人民", 6}, {"人民银行", 6}, {"银行", 12}})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want.first;
  // An uncovered character comes out alone; a covered one does not.
  EXPECT_EQ(strs(s.cut_all("中国x")), (std::vector<std::string>{"中国", "x"}));
  EXPECT_EQ(strs(s.cut_all("中国的")), (std::vector<std::string>{"中国", "的"}));
}

TEST(Segmenter, CustomWordsOverlayTheSharedBase) {
  const auto base = vx_test::seg_dict({{"知识", 50}, {"图谱", 50}});
  tok::Segmenter plain(base), custom(base);
  custom.add_word("知识图谱", 100000, "nz");
  EXPECT_EQ(strs(plain.cut("知识图谱")), (std::vector<std::string>{"知识", "图谱"}));
  EXPECT_EQ(strs(custom.cut("知识图谱")), (std::vector<std::string>{"知识图谱"}));
  // Both segmenters hold the same dictionary object, so the added word lives in the overlay of
  // custom alone and plain still cuts in two.
  EXPECT_EQ(&plain.base(), &custom.base());
}

class SegmenterRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = std::move(sql::Connection::open_memory()).value();
    // Entities 1, 2 and 4 yield words: MERGED counts like TRUSTED, and neither a low nor a NULL
    // score excludes an alias. The PENDING entity, the empty alias and the RETIRED alias yield
    // none.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE knowledge_entities(id INTEGER PRIMARY KEY, status TEXT, nlp_score);"
        "CREATE TABLE entity_aliases(entity_id INTEGER, alias, status TEXT);"
        "CREATE TABLE settings(key TEXT PRIMARY KEY, value);"
        "INSERT INTO knowledge_entities VALUES(1,'TRUSTED',0.5),(2,'MERGED',12.9),(3,'PENDING',50),(4,'TRUSTED',NULL);"
        "INSERT INTO entity_aliases VALUES(1,'星河计划','ACTIVE'),(2,'蓝鲸','ACTIVE'),(3,'无关','ACTIVE'),"
        "(4,'','ACTIVE'),(4,'白塔','ACTIVE'),(1,'旧名','RETIRED');"));
  }
  sql::Connection conn;
};

TEST_F(SegmenterRebuild, AddsTrustedActiveAliasesOnlyWhenSwitchedOn) {
  tok::rebuild_segmenter(false, &conn);
  EXPECT_TRUE(tok::current_segmenter()->custom_words.empty());
  const auto before = tok::current_segmenter();
  tok::rebuild_segmenter(true, &conn);
  const auto after = tok::current_segmenter();
  EXPECT_EQ(after->custom_words, (std::unordered_set<std::string>{"星河计划", "蓝鲸", "白塔"}));
  EXPECT_EQ(strs(after->segmenter.cut("星河计划")), (std::vector<std::string>{"星河计划"}));
  // A reader that took the old snapshot keeps it.
  EXPECT_TRUE(before->custom_words.empty());
  EXPECT_NE(strs(before->segmenter.cut("星河计划")), (std::vector<std::string>{"星河计划"}));
  // A null connection is accepted even when custom words are switched on, and leaves no custom
  // words and version 0.
  tok::rebuild_segmenter(true, nullptr);
  EXPECT_TRUE(tok::current_segmenter()->custom_words.empty());
  EXPECT_EQ(tok::current_dict_version(), 0);
}

TEST_F(SegmenterRebuild, DictionaryVersionParsesSignedDecimalsOnly) {
  // The whole string must be a number that fits: "12a" gives 0 and not 12, and one past INT64_MAX
  // gives 0 and is not clamped.
  for (auto [stored, want] : std::vector<std::pair<const char*, std::int64_t>>{
           {"+5", 5}, {"-3", -3}, {"12a", 0}, {"", 0}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}}) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO settings VALUES('current_dict_version', ?)", {std::string(stored)}));
    // The version is read even though custom words are switched off here.
    tok::rebuild_segmenter(false, &conn);
    EXPECT_EQ(tok::current_dict_version(), want) << stored;
  }
  ASSERT_TRUE(conn.execute("DELETE FROM settings"));
  tok::rebuild_segmenter(false, &conn);
  EXPECT_EQ(tok::current_dict_version(), 0);
}
