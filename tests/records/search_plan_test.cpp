/*
 * Tests the planning of a search, from judging single terms to filtering the hits. Term classes
 * and terms go into build_routes, optionally with a gate from strong_gate_for, and the resulting
 * routes are paired with terms for the fuzzy token count. Around that path stand small text steps
 * that clean tokens, cut windows, strip punctuation and replace words by their canonical form.
 * Many expectations compare exact diagnostic text or order, so a change in wording or sorting
 * fails here too.
 */
#include "records/search_plan.h"

#include <gtest/gtest.h>

namespace rec = tessaro_lib::records;
using rec::TermClass;

static rec::SearchTerm T(std::string text, std::vector<std::string> tokens = {}, bool excluded = false) {
  rec::SearchTerm t;
  t.text = std::move(text);
  t.analyzed_tokens = std::move(tokens);
  t.excluded = excluded;
  return t;
}

TEST(SearchPlan, TermTests) {
  struct C {
    const char* text;
    bool english, cjk;
  };
  // An English word needs at least two characters, all ASCII letters: "a", "a1" and "café" fail.
  // One ideograph is enough for the CJK test, including those from the extension blocks such as
  // U+3400 and U+20000, but katakana and hangul do not count.
  const C cases[] = {{"ab", true, false},         {"a", false, false},          {"a1", false, false},
                     {"café", false, false},       {"", false, false},           {"中文", false, true},
                     {"カタカナ", false, false},   {"한국어", false, false},     {"\xF0\xA0\x80\x80", false, true},
                     {"x㐀", false, true}};
  for (const C& c : cases) {
    EXPECT_EQ(rec::is_english_word(c.text), c.english) << c.text;
    EXPECT_EQ(rec::contains_cjk(c.text), c.cjk) << c.text;
  }
  EXPECT_TRUE(rec::term_admitted(TermClass::PathLike, ""));
  // The same term can be admitted in general and still be refused for search: "a1" passes as
  // Unknown here and fails two lines on.
  EXPECT_TRUE(rec::term_admitted(TermClass::Unknown, "a1"));
  EXPECT_FALSE(rec::term_admitted(TermClass::English, "a1"));
  EXPECT_FALSE(rec::term_admitted_for_search(TermClass::Unknown, "a1", true));
  // The ideographic space and the no-break space count as blank, which leaves a, b and c.
  EXPECT_EQ(rec::non_blank_len(" a\u3000b\u00a0c\t"), 3u);
}

TEST(SearchPlan, RouteTextsAndBuilding) {
  auto routes = rec::build_routes({TermClass::PathLike}, {T("a/b")}, true, false, std::nullopt);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(rec::diag_text(routes),
            "[(PathLike, ContentOnly, RawContent, ExactTokenFallback, NotApplicable, Disabled, None, 1)]");

  // The last number in each route's text is its count of terms. The Cjk route takes only the first
  // term, the English route only "report", and the Unknown route takes all three, hence 1, 1 and
  // 3.
  std::vector<rec::SearchTerm> terms = {T("报告"), T("report"), T("x1")};
  auto gate = rec::strong_gate_for(true, 1);
  auto three = rec::build_routes({TermClass::Cjk, TermClass::English, TermClass::Unknown}, terms, false, true, gate);
  EXPECT_EQ(rec::diag_text(three),
            "[(Cjk, NamePathAndContent, CjkDefault, Ordinary, NotApplicable, Disabled, None, 1), "
            "(English, NamePathAndContent, English, NaturalEnglish, StaticStopwordsOnly, EnglishStrongOnly, "
            "Some(NaturalEnglishStrongGate { min_should_match: 1 }), 1), "
            "(Unknown, NamePathAndContent, UnknownGeneric, Ordinary, NotApplicable, Disabled, None, 3)]");
  EXPECT_EQ(three[0].terms, std::vector<std::string>{"报告"});

  // With the fourth argument false, an English route loses its natural-language mode, its stop
  // word policy and its gate together.
  auto plain = rec::build_routes({TermClass::English}, terms, false, false, std::nullopt);
  EXPECT_EQ(plain[0].mode, rec::RouteMode::Ordinary);
  EXPECT_EQ(plain[0].stopword_policy, rec::StopwordPolicy::Disabled);
  EXPECT_FALSE(plain[0].gate.has_value());

  // These values follow half the count rounded up, with a ceiling of 4: 5 gives 3, 7 gives 4, and
  // 20 still gives 4.
  const std::pair<std::size_t, std::int64_t> gates[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 3}, {7, 4}, {20, 4}};
  for (auto [n, m] : gates) EXPECT_EQ(rec::strong_gate_for(true, n)->min_should_match, m) << n;
  EXPECT_FALSE(rec::strong_gate_for(true, 0).has_value());
  EXPECT_FALSE(rec::strong_gate_for(false, 3).has_value());

  EXPECT_EQ(rec::diag_text(rec::SearchRequestMode{rec::SearchRequestMode::Kind::Normal,
                                                  {rec::QueryKind::Kind::Should, 2}}),
            "Normal { mode: Should { min_should_match: 2 } }");
  EXPECT_EQ(rec::diag_text(rec::SearchRequestMode{rec::SearchRequestMode::Kind::ContentOnly, {}}), "ContentOnly");
}

TEST(SearchPlan, SelectionSteps) {
  EXPECT_FALSE(rec::query_has_no_separator("foo_bar report"));
  EXPECT_FALSE(rec::query_has_no_separator("a-b"));
  EXPECT_TRUE(rec::query_has_no_separator("foo bar report"));
  // Tokens made only of punctuation are dropped, repeats are merged and the rest is sorted by
  // byte, which puts "_x" before "a".
  EXPECT_EQ(rec::clean_query_tokens({"b", "-", "a", "a", "a", " . ", "_x"}), (std::vector<std::string>{"_x", "a", "b"}));
  EXPECT_EQ(rec::related_search_terms({" Foo ", "  ", "BAR"}), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(rec::word_ngram_windows("abcabc"), (std::vector<std::string>{"abca", "bcab", "cabc"}));
  // Eight characters have five windows of four, but the last is "abca" again and is dropped; the
  // others keep the order of first appearance. Windows count characters, not bytes, as the Chinese
  // case below shows.
  EXPECT_EQ(rec::word_ngram_windows("abcaabca"), (std::vector<std::string>{"abca", "bcaa", "caab", "aabc"}));
  EXPECT_EQ(rec::word_ngram_windows("abcd"), (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(rec::word_ngram_windows("中文检索系统"), (std::vector<std::string>{"中文检索", "文检索系", "检索系统"}));

  std::vector<rec::SearchTerm> terms = {T("report", {"report"}), T("files", {"file", "files"}), T("gone", {"gone"}, true)};
  auto routes = rec::build_routes({TermClass::English, TermClass::Unknown}, terms, false, false, std::nullopt);
  // These entries point into routes and terms, so neither vector may grow or be destroyed while
  // they are in use.
  std::vector<rec::RouteTerms> rt = {{&routes[0], {&terms[0], &terms[1], &terms[2]}},
                                     {&routes[1], {&terms[0], &terms[1], &terms[2]}}};
  auto always = [](std::string_view, std::string_view) { return true; };
  // The three are "report", "file" and "files". The excluded term adds nothing, and naming the
  // same terms in a second route does not double the count.
  EXPECT_EQ(rec::fuzzy_token_count(rt, {TermClass::English}, "report files", always), 3u);
  // This callback answers from the query, not with a fixed false; the underscore in "report_files"
  // is what makes it refuse and brings the count to 0.
  auto never = [](std::string_view, std::string_view q) { return rec::query_has_no_separator(q); };
  EXPECT_EQ(rec::fuzzy_token_count(rt, {TermClass::English}, "report_files", never), 0u);

  std::vector<std::pair<std::uint32_t, float>> hits = {{1, 0.5f}, {2, 0.4f}, {3, 0.3f}};
  rec::remove_hits_by_id(hits, {}, [](const auto& h) { return h.first; });
  EXPECT_EQ(hits.size(), 3u);
  rec::remove_hits_by_id(hits, {2}, [](const auto& h) { return h.first; });
  EXPECT_EQ(hits, (std::vector<std::pair<std::uint32_t, float>>{{1, 0.5f}, {3, 0.3f}}));
}

TEST(SearchPlan, EdgePunctuation) {
  EXPECT_EQ(rec::strip_code_token("(\"std::vector\")"), "std::vector");
  // A colon at the edge stays in a path token, so a drive such as "C:" survives, but is stripped
  // from a code token.
  EXPECT_EQ(rec::strip_path_token("C:"), "C:");
  EXPECT_EQ(rec::strip_code_token("C:"), "C");
  EXPECT_EQ(rec::strip_code_token("?!"), "");
  EXPECT_EQ(rec::strip_path_token("dir/. -/\\"), "dir/. -/\\");
  int code = 0, path = 0;
  // Counting over a range catches a character added to or lost from either set without listing
  // them all. Punctuation from U+0300 upwards is not covered.
  for (char32_t c = 0; c < 0x300; ++c) {
    code += rec::is_code_token_edge_punct(c);
    path += rec::is_path_token_edge_punct(c);
  }
  EXPECT_EQ(code, 16);
  EXPECT_EQ(path, 15);
}

TEST(SearchPlan, StopWordsAndSegmentFiltering) {
  EXPECT_EQ(rec::builtin_stop_words().size(), 50u);
  EXPECT_TRUE(rec::is_stop_word("the"));
  EXPECT_FALSE(rec::is_stop_word("The"));
  std::vector<std::string> side;
  // Kept terms are replaced by their canonical form (合同 becomes 协议), while side receives the
  // original words. The number and the single character 书 are kept but do not go to side. The
  // literal is split before "1" because a hex escape would otherwise take that digit in.
  auto kept = rec::filter_segment_terms({"合同", "的", "2024", "报告书", "", "\xE3\x80\xB6" "1", "the", "The", "文件", "书"}, side);
  EXPECT_EQ(kept, (std::vector<std::string>{"协议", "2024", "报告书", "The", "文档", "书"}));
  EXPECT_EQ(side, (std::vector<std::string>{"合同", "报告书", "The", "文件"}));
  EXPECT_EQ(rec::canonical_term("影片"), "视频");
  // Only a whole word is replaced; a longer word that starts with it stays as it is.
  EXPECT_EQ(rec::canonical_term("影片集"), "影片集");
}
