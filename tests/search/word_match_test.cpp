// The several-word English clause: which words it takes, how many must match, and its fuzzy terms.
#include <gtest/gtest.h>

#include <string>

#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/term_query.h"
#include "scanner/indexer/word_match.h"

namespace {

namespace s = tessaro_lib::search;
namespace lq = lumbra::query;

// "min2[a|b]" for a boolean of two needing two; "t:x" a term, "f:x" its one-edit fuzzy form.
std::string shape(const lq::Query* q) {
  if (!q) return "none";
  if (auto* b = dynamic_cast<const lq::BooleanQuery*>(q)) {
    std::string out = "min" + std::to_string(b->minimum_number_should_match()) + "[";
    for (std::size_t i = 0; i < b->clauses().size(); ++i) {
      // A clause of another kind fails the running test here, so the string can leave the kind
      // out.
      EXPECT_EQ(b->clauses()[i].first, lq::Occur::Should);
      out += (i ? "|" : "") + shape(b->clauses()[i].second.get());
    }
    return out + "]";
  }
  if (auto* t = dynamic_cast<const lq::TermQuery*>(q)) return "t:" + std::string(*t->term().value().as_str());
  if (auto* f = dynamic_cast<const lq::FuzzyTermQuery*>(q)) {
    // The fuzzy settings are checked here against the debug text and the result is a bare "f", so
    // a shape shows where a fuzzy term stands but not its word.
    const std::string d = f->debug();
    EXPECT_NE(d.find("distance: 1, transposition_cost_one: true, prefix: false"), std::string::npos) << d;
    return "f";
  }
  return "?";
}

// Both plan flags start on, so a test that turns one off sees the effect of that flag alone.
s::WordMatchPlan plan_of(std::vector<s::WordMatchWord> words) {
  s::WordMatchPlan p;
  p.multi_word = true;
  p.has_english_part = true;
  p.words = std::move(words);
  return p;
}

s::WordMatchWord w(std::string text, std::vector<std::string> variants = {}, bool excluded = false, bool fuzzy = false) {
  // This copy has to come before text is moved from below. An empty list becomes the word itself,
  // so a word with no variants at all is written out in braces, as the tests do for "beta".
  if (variants.empty()) variants = {text};
  return {std::move(text), std::move(variants), excluded, fuzzy};
}

TEST(WordMatchQuery, NeedsHalfTheEnglishWordsAtMostFour) {
  // An odd count rounds its half up: 3 words need 2 and 5 need 3.
  EXPECT_EQ(s::word_match_minimum(3), 2u);
  EXPECT_EQ(s::word_match_minimum(5), 3u);
  EXPECT_EQ(s::word_match_minimum(8), 4u);

  auto three = s::build_word_match_query(plan_of({w("alpha"), w("beta"), w("gamma")}), true, false, 7);
  EXPECT_EQ(shape(three.get()), "min2[t:alpha|t:beta|t:gamma]");
  std::vector<s::WordMatchWord> eight;
  for (const char* t : {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"}) eight.push_back(w(t));
  EXPECT_EQ(shape(s::build_word_match_query(plan_of(eight), true, false, 7).get()),
            "min4[t:aa|t:bb|t:cc|t:dd|t:ee|t:ff|t:gg|t:hh]");
}

TEST(WordMatchQuery, OnlyPlainEnglishWordsCountAndContribute) {
  // Digits, accents, CJK, one letter and excluded words are left out and do not count: n = 2.
  auto q = s::build_word_match_query(
      plan_of({w("report"), w("abc1"), w("caf\xC3\xA9"), w("\xE6\x96\x87\xE4\xBB\xB6"), w("a"), w("draft", {"draft"}, true),
               w("notes", {"notes", "note"})}),
      true, false, 3);
  // Seven words go in and two count, so one match is enough. The variants of "notes" share a
  // nested group that is one clause of the outer query, while the lone variant of "report" stands
  // as a bare term.
  EXPECT_EQ(shape(q.get()), "min1[t:report|min0[t:notes|t:note]]");
  // A counted word without variants contributes nothing but still counts.
  auto r = s::build_word_match_query(plan_of({w("alpha"), {"beta", {}, false, false}, w("gamma")}), true, false, 3);
  // The minimum is still that of three words, so both remaining clauses have to match.
  EXPECT_EQ(shape(r.get()), "min2[t:alpha|t:gamma]");
}

TEST(WordMatchQuery, BuildsNothingOutsideItsPlans) {
  auto two = [] { return plan_of({w("alpha"), w("beta")}); };
  EXPECT_NE(s::build_word_match_query(two(), true, false, 1), nullptr);
  auto single = plan_of({w("alpha")});
  EXPECT_EQ(s::build_word_match_query(single, true, false, 1), nullptr);  // one English word never
  auto p = two();
  p.multi_word = false;
  EXPECT_EQ(s::build_word_match_query(p, true, false, 1), nullptr);
  p = two();
  p.has_english_part = false;
  EXPECT_EQ(s::build_word_match_query(p, true, false, 1), nullptr);
  EXPECT_EQ(s::build_word_match_query(two(), false, false, 1), nullptr);
  EXPECT_EQ(s::build_word_match_query(plan_of({w("abc1"), w("x")}), true, false, 1), nullptr);
  // Two words count here, but without variants there is no clause to build, and turning fuzzy
  // terms on does not change that.
  EXPECT_EQ(s::build_word_match_query(plan_of({{"alpha", {}, false, false}, {"beta", {}, false, false}}), true, true, 1),
            nullptr);
}

TEST(WordMatchQuery, FuzzyTermsFollowEachVariantOfEligibleWordsOnly) {
  auto words = [] { return plan_of({w("running", {"running", "run"}, false, true), w("fast", {"fast"}, false, false)}); };
  // The four clauses of "running" stay inside its own group, so the outer query still counts two
  // words and needs 1.
  EXPECT_EQ(shape(s::build_word_match_query(words(), true, true, 1).get()), "min1[min0[t:running|f|t:run|f]|t:fast]");
  // With the switch off, the word's own fuzzy mark has no effect.
  EXPECT_EQ(shape(s::build_word_match_query(words(), true, false, 1).get()), "min1[min0[t:running|t:run]|t:fast]");
}

}  // namespace
