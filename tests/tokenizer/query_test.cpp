#include <gtest/gtest.h>

#include "fixture.h"
#include "scanner/indexer/query_class.h"
#include "scanner/query/highlight.h"
#include "scanner/tokenizer/tokenizer.h"

namespace q = tessaro_lib::scanner::query;
namespace ix = tessaro_lib::scanner::indexer;
using Strs = std::vector<std::string>;

TEST(Highlight, MatchesRawTextAndEscapesEveryPiece) {
  const std::vector<std::tuple<std::string, Strs, std::string>> cases = {
      {"Report_report.txt", {"REPORT"}, "<mark>Report</mark>_<mark>report</mark>.txt"},
      {"aaa", {"aa"}, "<mark>aaa</mark>"},
      {"abab", {"ab"}, "<mark>abab</mark>"},
      {"abx", {"ab", "b"}, "<mark>ab</mark>x"},
      {"a<b", {"b"}, "a&lt;<mark>b</mark>"},
      {"a<b Q3 Report.docx", {"report"}, "a&lt;b Q3 <mark>Report</mark>.docx"},
      {"<img src=x onerror='y'>&", {"zzz"}, "&lt;img src=x onerror=&#39;y&#39;&gt;&amp;"},
      {"say \"<b>\"", {"<b>"}, "say &quot;<mark>&lt;b&gt;</mark>&quot;"},
      {"plain <i>", {}, "plain &lt;i&gt;"},
      {"ÄRGER ärger", {"ärger"}, "<mark>ÄRGER</mark> <mark>ärger</mark>"},
      {"İx", {"i̇x"}, "<mark>İx</mark>"},  // İ lowers to two characters, mapped back to one
      {"中国人民", {"人民", ""}, "中国<mark>人民</mark>"},
      {"Kelvin.txt", {"\u212Aelvin"}, "<mark>Kelvin</mark>.txt"},  // the Kelvin sign lowers to a plain k
      {"abc.txt", {"ä", "\xff"}, "abc.txt"},
      {"A-b/A-B", {"a-b", "-"}, "<mark>A-b</mark>/<mark>A-B</mark>"},
      {"&&a&'", {"a"}, "&amp;&amp;<mark>a</mark>&amp;&#39;"},
      {"x>y", {"x>y"}, "<mark>x&gt;y</mark>"},
      {"ＲＥＡＤＭＥ２０２４.txt", {"readme"}, "<mark>ＲＥＡＤＭＥ</mark>２０２４.txt"},  // full width is ASCII
      {"report 2024.txt", {"２０２４"}, "report <mark>2024</mark>.txt"},
      {"請用２０２４年", {"2024年"}, "請用<mark>２０２４年</mark>"},
      {"ﾃﾞｰﾀ一覧", {"データ"}, "<mark>ﾃﾞｰﾀ</mark>一覧"},  // ﾃﾞ, two characters, marked as one
      {"データ", {"ﾃﾞｰ"}, "<mark>デー</mark>タ"},
      // A Chinese line's break inside a word: marked across it, and not in a mark ending before it.
      {"来自华东地 \n  区的", {"地区", "华东地"}, "来自<mark>华东地 \n  区</mark>的"},
      {"来自华东地 \n  区的", {"华东地"}, "来自<mark>华东地</mark> \n  区的"},
      {"华东地\n\n区 地\nx", {"地区"}, "华东地\n\n区 地\nx"},
      // A soft hyphen inside a word is passed over as the search passes over it.
      {"a para\u00ADgraph é\u00ADté", {"paragraph", "été"}, "a <mark>para\u00ADgraph</mark> <mark>é\u00ADté</mark>"},
  };
  for (const auto& [text, terms, want] : cases) EXPECT_EQ(q::highlight_terms(text, terms), want) << text;
}

TEST(QueryTerms, EnglishStopWordsAreDroppedOnlyWhenTheyDominate) {
  EXPECT_TRUE(q::query_terms(std::nullopt).empty());
  auto words = [](std::string_view query) {
    Strs out;
    for (auto& t : q::query_terms(query))
      if (t != " ") out.push_back(t);
    return out;
  };
  EXPECT_EQ(words("of"), (Strs{"of"}));
  EXPECT_EQ(words("report of meeting and"), (Strs{"report", "meeting"}));
  EXPECT_EQ(words("to be"), (Strs{"to", "be"}));
  EXPECT_EQ(words("to be or"), (Strs{"to", "be", "or"}));  // weak words alone are what is searched
  EXPECT_EQ(words("x y z w"), Strs{});  // a single letter would be marked in every word
  EXPECT_EQ(words("to be or x"), (Strs{"to", "be", "or"}));
  EXPECT_EQ(words("of report"), (Strs{"of", "report"}));
  EXPECT_EQ(words("new test report"), (Strs{"report"}));
  EXPECT_EQ(words("due of report"), (Strs{"due", "report"}));
  EXPECT_EQ(words("use of data"), (Strs{"data"}));
  // Blank separator words are no terms: the excerpt anchors on the words, spaces stay unmarked.
  EXPECT_EQ(q::snippet_search_text("to be or"), "to be or");
  EXPECT_EQ(q::snippet_search_text("apache license"), "apache license");
  EXPECT_EQ(q::highlight_terms("Apache License.txt", q::query_terms("apache license")),
            "<mark>Apache</mark> <mark>License</mark>.txt");
  EXPECT_EQ(q::snippet_search_text(std::nullopt), "");
  // Punctuation alone is no term either: "dup-gamma" is marked, not the path's other hyphens.
  EXPECT_EQ(q::highlight_terms("/a/scratch-work/dup-gamma.bin", q::query_terms("dup-gamma")),
            "/a/scratch-work/<mark>dup-gamma</mark>.bin");
  EXPECT_EQ(q::snippet_search_text("--"), "--");
  EXPECT_FALSE(q::is_meaningful_term("ab"));
  EXPECT_TRUE(q::is_meaningful_term("a1"));
  EXPECT_TRUE(q::is_meaningful_term(""));
  EXPECT_TRUE(q::is_meaningful_term("due"));
  EXPECT_FALSE(q::is_meaningful_term("however"));
}

namespace {

// A query, a text, and the text as the query's terms mark it.
struct Marked {
  const char* query;
  const char* text;
  const char* want;
};
void expect_marks(std::initializer_list<Marked> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(q::highlight_terms(c.text, q::query_terms(c.query)), c.want) << c.query << " in " << c.text;
}

}  // namespace

// The terms hold some words in another form ("合同" as "协议"); the word as typed is what the
// text says, so it is marked too, and the excerpt anchors on it.
TEST(QueryTerms, AWordSearchedInAnotherFormIsMarkedAsTyped) {
  tessaro_lib::scanner::tokenizer::lock_resident_trie(
      vx_test::compile({{"合同", 500}, {"协议", 400}, {"照片", 90}, {"租赁", 80}}));
  expect_marks({{"合同", "租赁合同：租金每月支付", "租赁<mark>合同</mark>：租金每月支付"},
                {"合同", "租赁协议", "租赁<mark>协议</mark>"},
                {"照片 2024", "2024年的照片", "<mark>2024</mark>年的<mark>照片</mark>"},
                {"协议", "合同与协议", "合同与<mark>协议</mark>"}});
  EXPECT_NE(q::snippet_search_text("合同").find("合同"), std::string::npos) << q::snippet_search_text("合同");
}

// The query's character n-grams that run across its word gaps mark no space or bracket of a name.
TEST(QueryTerms, ANameIsMarkedByTheWordsSearchedNotTheGapsBetweenThem) {
  expect_marks({{"Report (final) v2", "Report (final) v2.docx", "<mark>Report</mark> (<mark>final</mark>) <mark>v2</mark>.docx"},
                {"张三 2024", "简历-张三 2024.pdf", "简历-<mark>张三</mark> <mark>2024</mark>.pdf"},
                {"a&b", "a&b notes.txt", "<mark>a&amp;b</mark> notes.txt"},
                {"file #3", "file #3.txt", "<mark>file</mark> #<mark>3</mark>.txt"},
                // A piece of a word of letters and digits that the query also has on its own stays a term.
                {"e1000 1000", "e1000 and 1000.txt", "<mark>e1000</mark> and <mark>1000</mark>.txt"},
                {"e1000", "e1000 and 1000.txt", "<mark>e1000</mark> and 1000.txt"}});
}

// A word with an apostrophe is marked whole, straight or typographic; a one-letter piece of it
// ("t" of "don't") marks no other "t" of the text.
TEST(QueryTerms, AWordWithAnApostropheIsMarkedWhole) {
  expect_marks({{"don't", "Note: don’t forget the total.", "Note: <mark>don’t</mark> forget the total."},
                {"don’t", "Please don't stop", "Please <mark>don&#39;t</mark> stop"},
                {"O'Brien", "O’Brien and Otto.txt", "<mark>O’Brien</mark> and Otto.txt"},
                {"l'été", "L’été dernier, le lac", "<mark>L’été</mark> dernier, le lac"},
                {"(don't,", "Please don’t stop", "Please <mark>don’t</mark> stop"},
                {"it's a plan", "it's a plan at last", "<mark>it&#39;s</mark> a <mark>plan</mark> at last"},
                {"o'clock o", "o'clock or o", "<mark>o&#39;clock</mark> <mark>o</mark>r <mark>o</mark>"},
                // A piece ending in a typographic apostrophe or quote is none of the words.
                {"O’Brien report", "O’Neil’s report for O’Brien", "O’Neil’s <mark>report</mark> for <mark>O’Brien</mark>"},
                {"“l’été” plan", "l’amour, l’été. “Plan”", "l’amour, <mark>l’été</mark>. “<mark>Plan</mark>”"},
                {"“Your” ‘plan’", "“You”, your plan", "“You”, <mark>your</mark> <mark>plan</mark>"}});
}

// A word joined by punctuation is a term whole, and its pieces stay terms.
TEST(QueryTerms, AWordJoinedByPunctuationIsMarkedWhole) {
  expect_marks({{"2024-05-31", "INV-2024-0042 due 2024-05-31", "INV-<mark>2024</mark>-0042 due <mark>2024-05-31</mark>"},
                {"(v2.3.1),", "build v2.3.1-rc2", "build <mark>v2.3.1</mark>-rc2"},
                {"“v2.3.1”", "build v2.3.1-rc2", "build <mark>v2.3.1</mark>-rc2"},
                {"John.Smith@example.com", "mail john.smith@example.com", "mail <mark>john.smith@example.com</mark>"},
                {"Budget_2024 plan", "Budget_2024 plan.xlsx", "<mark>Budget_2024</mark> <mark>plan</mark>.xlsx"},
                {"C++ -x", "C++ -x", "<mark>C</mark>++ -<mark>x</mark>"}});
}

TEST(SnippetBatches, BatchesInOrderLaterEntriesWin) {
  std::vector<std::size_t> sizes;
  std::vector<bool> marks;
  q::SnippetGenerator gen = [&](const std::vector<std::int64_t>& ids, std::string_view text, bool marked) {
    sizes.push_back(ids.size());
    marks.push_back(marked);
    std::map<std::int64_t, std::string> out;
    for (auto id : ids)
      if (id != 4) out[id] = std::string(text) + "#" + std::to_string(sizes.size());
    return out;
  };
  auto b = q::load_snippets_batch({1, 2, 3, 1, 4}, "budget", 2, gen);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(b.hit, 3u);
  EXPECT_EQ(b.snippets.at(1), "budget#2");
  EXPECT_FALSE(b.snippets.count(4));
  sizes.clear();
  EXPECT_EQ(q::load_snippets_batch({1}, "x", 0, gen).hit, 0u);
  EXPECT_EQ(q::load_snippets_batch({}, "x", 3, gen).hit, 0u);
  EXPECT_TRUE(sizes.empty());
  marks.clear();
  EXPECT_EQ(q::snippets_for_query({7}, "budget", gen).at(7), "budget#1");
  EXPECT_EQ(marks, (std::vector<bool>{false}));
}

TEST(QueryClassification, PathUrlAndCodeShapes) {
  for (auto [s, want] : std::vector<std::pair<const char*, bool>>{
           {"https://x", true}, {"git+ssh://h/r", true}, {"://x", false}, {"http://", false}, {"1http://x", false}})
    EXPECT_EQ(ix::looks_like_url(s), want) << s;
  EXPECT_TRUE(ix::looks_like_drive_path("C:\\"));
  EXPECT_FALSE(ix::looks_like_drive_path("C:"));
  for (auto [s, want] : std::vector<std::pair<const char*, bool>>{
           {"\\\\srv\\share", true}, {"//srv/share", true}, {"\\\\srv", false}, {"\\\\srv\\", false}, {"\\/srv\\x", false}})
    EXPECT_EQ(ix::looks_like_unc_path(s), want) << s;
  for (auto [s, want] : std::vector<std::pair<const char*, bool>>{
           {"docs/readme.md", true}, {"and/or", false}, {"1/2", false}, {"/usr/bin", true}, {"./run.sh", true},
           {"~/x", true}, {"/usr", false}, {"see (C:\\Users\\me\\a.txt) now", true}, {"  ", false}})
    EXPECT_EQ(ix::is_path_like_query(s), want) << s;
  for (auto [s, want] : std::vector<std::pair<const char*, bool>>{
           {"app::main", true}, {"#include", true}, {"C#", true}, {".gitignore", true}, {"config.yaml", true},
           {"ver2.1", true}, {"node.js", true}, {"1.2.3", false}, {"e.g.", false}, {"end.", false}, {"a..b", false},
           {"#!", false}})
    EXPECT_EQ(ix::is_code_like_query(s), want) << s;
}

TEST(QueryClassification, TermClassesAndFuzzyFallback) {
  using C = ix::TermClass;
  for (auto [t, c, reason] : std::vector<std::tuple<const char*, C, const char*>>{
           {"", C::Dropped, "punctuation_noise"}, {"...", C::Dropped, "punctuation_noise"},
           {"预算", C::Strong, "non_english"}, {"a1", C::Strong, "non_english"}, {"x", C::Dropped, "single_char_noise"},
           {"the", C::Weak, "static_stopword"}, {"due", C::Strong, "strong"}, {"qz", C::Weak, "short_weak"},
           {"budget", C::Strong, "strong"}}) {
    auto [cls, why] = ix::classify_query_term(t);
    EXPECT_EQ(cls, c) << t;
    EXPECT_EQ(ix::term_reason_name(why), reason) << t;
  }
  EXPECT_TRUE(ix::fuzzy_fallback_eligible("budget", "budget plan"));
  for (auto [w, query] : std::vector<std::pair<const char*, const char*>>{
           {"plans", "plans"}, {"however", "however"}, {"budgét", "budgét"}, {"budget", "budget-plan"},
           {"budget", "budget_plan"}, {"budget", "docs/budget.md"}, {"budget", "budget.yaml"}})
    EXPECT_FALSE(ix::fuzzy_fallback_eligible(w, query)) << w << " in " << query;
}
