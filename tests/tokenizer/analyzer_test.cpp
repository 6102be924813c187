#include <gtest/gtest.h>

#include <algorithm>

#include "scanner/tokenizer/analyzer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/text.h"
#include "tests/tokenizer/custom_words.h"

namespace tok = tessaro_lib::scanner::tokenizer;
namespace vlog = tessaro_lib::support::log;

namespace {

struct Capture : vlog::Sink {
  std::vector<std::string> lines;
  void write(const vlog::Record& r) override { lines.emplace_back(r.message); }
};

using tokenizer_test::custom_words;

std::vector<lumbra::Token> stream(std::string_view text) {
  auto m = lumbra::tokenizer::TokenizerManager::with_defaults();
  tok::register_main_analyzers(m);
  auto an = m.get("kroft_analyzer");
  std::vector<lumbra::Token> out;
  an->token_stream(text).process([&](const lumbra::Token& t) { out.push_back(t); });
  return out;
}

}  // namespace

TEST(KroftAnalyzer, OverlappingWordsSharePositionsAndTextsAreLowerCased) {
  // Rare characters that no installed dictionary joins, so that only the custom words do.
  custom_words({"鼋鼍", "鼋鼍鼐", "鼐鼒"});
  // 鼋鼍 0-6, 鼋鼍鼐 0-9, 鼐鼒 6-12 share position 0; 鼗 at 12 gets 1.
  const auto t = stream("鼋鼍鼐鼒鼗");
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>> got;
  for (const auto& x : t) got.emplace_back(x.text, x.offset_from, x.offset_to, x.position);
  EXPECT_EQ(got, (decltype(got){{"鼋鼍", 0, 6, 0}, {"鼋鼍鼐", 0, 9, 0}, {"鼐鼒", 6, 12, 0}, {"鼗", 12, 15, 1}}));
  const auto e = stream(" ÀB x");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, "àb");  // an accented letter is part of its word, lower-cased with it
  EXPECT_EQ(e[0].offset_from, 1u);
  EXPECT_EQ(e[0].offset_to, 4u);
  EXPECT_EQ(e[1].position, 1u);
  EXPECT_EQ(e[1].position_length, 1u);
}

// Token texts are the source characters lower-cased one by one, ASCII words and others alike.
TEST(KroftAnalyzer, TokenTextsAreTheLoweredSourceCharacters) {
  const std::string text =
      "Linux KERNEL mmap_Region x86_64 0xDEADbeef ÀÉÎ Straße İstanbul ΣΟΦΙΑ 会议纪要 Mixed中文Words "
      "bad\xFF\xFE" "bytes cut\xC3 over\xE0\x80\x80long ZZ9 a-B.c/D\tTab\nNL\r\n\v\fx \xC2\xA0nbsp\xE3\x80\x80ideo\xC2\x85";
  const auto raw = tok::application_tokens(text);
  const auto got = stream(text);
  // The indexer's path hands out texts and positions only.
  auto m = lumbra::tokenizer::TokenizerManager::with_defaults();
  tok::register_main_analyzers(m);
  auto an = m.get("kroft_analyzer");
  auto& ts = an->token_stream(text);
  std::vector<std::pair<std::string, std::uint64_t>> viewed;
  std::string_view v;
  std::uint64_t p = 0;
  while (ts.advance_text(v, p)) viewed.emplace_back(std::string(v), p);
  ASSERT_EQ(got.size(), raw.size());
  ASSERT_EQ(viewed.size(), raw.size());
  ASSERT_GT(raw.size(), 20u);
  for (std::size_t k = 0; k < raw.size(); ++k) {
    std::string want;
    for (std::size_t i = 0; i < raw[k].text.size();)
      tessaro_lib::support::text::append_lower_char(tessaro_lib::support::text::next_char(raw[k].text, i), want);
    EXPECT_EQ(got[k].text, want) << "token " << k << " " << raw[k].text;
    EXPECT_EQ(viewed[k], std::make_pair(want, raw[k].position)) << "token " << k;
    EXPECT_EQ(tessaro_lib::support::text::trim(raw[k].text), raw[k].text) << "token " << k;
    EXPECT_EQ(got[k].offset_from, raw[k].offset_from);
    EXPECT_EQ(got[k].position, raw[k].position);
  }
}

// Characters of another width are cut as the search reads them ("２０２４" is one word, "2024",
// not four characters; "ﾃﾞｰﾀ" is "データ"), and every token's offsets are still those of the text as written, across
// chunks too.
TEST(KroftAnalyzer, CharactersOfAnotherWidthAreCutFolded) {
  namespace tx = tessaro_lib::support::text;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
  for (const auto& t : stream("请用２０２４年 Ｅｘｃｅｌ")) got.emplace_back(t.text, t.offset_from, t.offset_to);
  EXPECT_NE(std::find(got.begin(), got.end(), std::make_tuple(std::string("2024"), 6u, 18u)), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), std::make_tuple(std::string("excel"), 22u, 37u)), got.end());
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ｂ ";  // 12,000 bytes, 6,000 once folded: chunks end within
  text += "２０２４年 ＡＢＣ１２３ ﾃﾞｰﾀ plain";
  auto m = lumbra::tokenizer::TokenizerManager::with_defaults();
  tok::register_main_analyzers(m);
  auto an = m.get("kroft_analyzer");
  std::vector<lumbra::Token> tokens;
  an->token_stream(text).process([&](const lumbra::Token& t) { tokens.push_back(t); });
  auto& ts = an->token_stream(text);
  std::string_view v;
  std::uint64_t pos = 0;
  std::size_t k = 0;
  ASSERT_EQ(tokens.size(), 3007u);  // with no dictionary here each kana is a word
  for (const auto& t : tokens) {
    ASSERT_LE(t.offset_to, text.size());
    EXPECT_EQ(t.text, tx::to_lower(tx::width_variants_folded(text.substr(t.offset_from, t.offset_to - t.offset_from))))
        << t.offset_from;
    ASSERT_TRUE(ts.advance_text(v, pos));
    EXPECT_EQ(v, t.text) << k++;
  }
  EXPECT_EQ(tokens[3000].text, "2024");
  EXPECT_EQ(tokens[3000].offset_from, 12000u);
  EXPECT_EQ(tokens[3000].position, 3000u);
  EXPECT_EQ(tokens[3002].text, "abc123");
  EXPECT_EQ(tokens[3003].text, "デ");  // ﾃﾞ: two characters of three bytes each, one of three
  EXPECT_EQ(tokens[3003].offset_to - tokens[3003].offset_from, 6u);
  EXPECT_EQ(tokens[3004].text, "ー");
  EXPECT_EQ(tokens[3004].offset_from, tokens[3003].offset_to);
  EXPECT_EQ(tokens[3006].offset_from, text.size() - 5);
}

// Chinese and Japanese put no spaces between words, so a line of such text breaks inside a word
// as often as between two: a single line break there (spaces, tabs and a CR around it) parts no
// word. A blank line, Latin text and Korean, which spaces its words, still part them. The offsets
// are still those of the text as written; a word that ends at a break ends before it.
TEST(KroftAnalyzer, ALineBreakInsideChineseTextPartsNoWord) {
  custom_words({"鼋鼍", "鼐鼒"});
  using Got = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>>;
  const std::vector<std::pair<std::string, Got>> cases = {
      {"鼋\n  鼍 x", {{"鼋鼍", 0, 9, 0}, {"x", 10, 11, 1}}},
      {"鼋  \r\n\t鼍", {{"鼋鼍", 0, 11, 0}}},
      {"鼋鼍\n鼐鼒", {{"鼋鼍", 0, 6, 0}, {"鼐鼒", 7, 13, 1}}},
      {"Ａ\n鼋鼍", {{"a", 0, 3, 0}, {"鼋鼍", 4, 10, 1}}},
      {"鼋\n\n鼍", {{"鼋", 0, 3, 0}, {"鼍", 5, 8, 1}}},
      {"鼋 \n \n鼍", {{"鼋", 0, 3, 0}, {"鼍", 7, 10, 1}}},
      {"鼋\nab", {{"鼋", 0, 3, 0}, {"ab", 4, 6, 1}}},
      {"ab\n鼍", {{"ab", 0, 2, 0}, {"鼍", 3, 6, 1}}},
      {"한\n국", {{"한", 0, 3, 0}, {"국", 4, 7, 1}}},
  };
  for (const auto& [text, want] : cases) {
    Got got;
    for (const auto& t : stream(text)) got.emplace_back(t.text, t.offset_from, t.offset_to, t.position);
    EXPECT_EQ(got, want) << text;
  }
}

// A soft hyphen (a page's &shy;, a PDF's hyphenation point) parts no word; the word's offsets are
// those of the text as written.
TEST(KroftAnalyzer, ASoftHyphenPartsNoWord) {
  using Got = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>>;
  const std::vector<std::pair<std::string, Got>> cases = {
      {"para\u00ADgraph two", {{"paragraph", 0, 11, 0}, {"two", 12, 15, 1}}},
      {"Ver\u00ADsicherungs\u00ADvertrag", {{"versicherungsvertrag", 0, 24, 0}}},
      {"end\u00AD \u00ADstart", {{"end", 0, 3, 0}, {"start", 8, 13, 1}}},
  };
  for (const auto& [text, want] : cases) {
    Got got;
    for (const auto& t : stream(text)) got.emplace_back(t.text, t.offset_from, t.offset_to, t.position);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(KroftAnalyzer, InputGuardAndChunkBoundary) {
  auto cap = std::make_shared<Capture>();
  vlog::install("warn", {cap});
  // 10,240 bytes of one ASCII run pass unchecked; one byte more is checked and refused.
  EXPECT_EQ(tok::application_tokens(std::string(10240, 'a')).size(), 3u);  // three chunks
  EXPECT_TRUE(tok::application_tokens(std::string(10241, 'a')).empty());
  bool warned = false;
  for (const auto& l : cap->lines) warned |= l == "[KROFT_ANALYZER] 拒绝可疑输入 len=10241";
  EXPECT_TRUE(warned);
  vlog::uninstall();
  // A chunk ends before the word that would cross the 4,096-byte boundary, so the word is whole;
  // a multi-byte character is not split.
  std::string text(4095, ' ');
  text += "ab";
  auto t = tok::application_tokens(text);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "ab");
  EXPECT_EQ(t[0].offset_from, 4095u);
  std::string zh(4095, ' ');
  zh += "中";
  t = tok::application_tokens(zh);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "中");
  auto words = [](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& w : tok::application_tokens(s)) out.push_back(w.text);
    return out;
  };
  // Sentences whose word at the boundary was cut in two, as appended to a file of 4,089 bytes.
  std::string prose;
  while (prose.size() < 4089) prose += "word ";
  prose.resize(4089);
  prose.back() = '\n';
  const auto at_boundary = words(prose + "stressword2043 appended\n");
  EXPECT_NE(std::find(at_boundary.begin(), at_boundary.end(), "stressword2043"), at_boundary.end());
  EXPECT_EQ(std::find(at_boundary.begin(), at_boundary.end(), "stressw"), at_boundary.end());
  // CJK text has no spaces: the chunk ends after its last full stop.
  std::string cjk;
  while (cjk.size() < 4090) cjk += "\u6587\u4ef6\u3002";  // 文件。
  cjk.resize(4090 - 4090 % 9);
  auto zh_words = words(cjk + "\u641c\u7d22\u5f15\u64ce");  // 搜索引擎 across the boundary
  const auto alone = words("\u641c\u7d22\u5f15\u64ce");
  ASSERT_GE(zh_words.size(), alone.size());
  zh_words.erase(zh_words.begin(), zh_words.end() - static_cast<std::ptrdiff_t>(alone.size()));
  EXPECT_EQ(zh_words, words("\u641c\u7d22\u5f15\u64ce")) << "the words of 搜索引擎 alone";
  // A run without a break in the chunk's second half is still cut at the character boundary.
  const auto run = words(std::string(100, ' ') + std::string(4900, 'a'));
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].size(), 3996u);
}

TEST(KroftAnalyzer, MaskCharacterIsOrdinaryText) {
  const auto t = stream("〶0 中");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "〶");
}

TEST(KroftAnalyzer, NgramRegistrations) {
  auto grams = [](void (*reg)(lumbra::tokenizer::TokenizerManager&), std::string_view text) {
    auto m = lumbra::tokenizer::TokenizerManager::with_defaults();
    reg(m);
    std::vector<std::string> out;
    m.get("ngram")->token_stream(text).process([&](const lumbra::Token& t) { out.push_back(t.text); });
    return out;
  };
  EXPECT_EQ(grams(tok::register_main_analyzers, "abcde").size(), 14u);  // 5 + 4 + 3 + 2
  EXPECT_EQ(grams(tok::register_history_analyzers, "abcde").size(), 9u);
}

// The stream cuts a long text chunk by chunk: positions run on across the chunks, overlapping
// words share theirs in any chunk, and one stream serves a second text from its start.
TEST(KroftAnalyzer, PositionsRunOnAcrossChunks) {
  custom_words({"鼋鼍", "鼋鼍鼐", "鼐鼒"});
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "abc ";  // 12,000 bytes: three chunks, no word cut at their ends
  text += "鼋鼍鼐鼒鼗 end";
  auto m = lumbra::tokenizer::TokenizerManager::with_defaults();
  tok::register_main_analyzers(m);
  auto an = m.get("kroft_analyzer");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;  // offset, position
    an->token_stream(text).process([&](const lumbra::Token& t) { got.emplace_back(t.offset_from, t.position); });
    ASSERT_EQ(got.size(), 3000u + 5u);
    for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_EQ(got[i], std::make_pair(4 * i, i)) << i;
    EXPECT_EQ(got[3000].second, 3000u);  // 鼋鼍, 鼋鼍鼐 and 鼐鼒 share one position
    EXPECT_EQ(got[3002].second, 3000u);
    EXPECT_EQ(got[3003].second, 3001u);  // 鼗
    EXPECT_EQ(got[3004].second, 3002u);  // end
    const auto whole = tok::application_spans(text);
    ASSERT_EQ(whole.size(), got.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].position, got[i].second);
  }
}
