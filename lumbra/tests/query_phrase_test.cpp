/*
 * Checks phrase queries against three references: hand-written texts with known counts, a scan of
 * random token lists, and the same search run without pruning. The helpers turn words and offsets
 * into terms of the body field, and in-memory segments hold the documents. A query passes through
 * a weight to a scorer, or through the searcher to a collector, and the phrase count is then used
 * as the term frequency when the expected BM25 score is computed. Random tests are seeded by their
 * loop counter, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using namespace lumbra::query;
using collector::DocAddress;
using collector::TopDocs;
using testing::MemSegment;
using testing::body;

// The space added to the input flushes the last word. Runs of spaces give no empty token, and an
// empty string gives an empty list.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + " ") {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Each pair is the word's offset within the phrase and the word itself. Offsets need not be
// adjacent: 0 and 2 demand exactly one token in between when the slop is 0.
PhraseQuery phrase(std::vector<std::pair<uint64_t, std::string>> t, uint32_t slop = 0) {
  std::vector<std::pair<uint64_t, Term>> pairs;
  for (auto& [o, w] : t) pairs.emplace_back(o, body(w));
  return PhraseQuery(std::move(pairs), slop);
}

TEST(PhraseQuery, CountsAndOffsets) {
  struct Case {
    std::string text;
    std::vector<std::pair<uint64_t, std::string>> terms;
    uint32_t slop;
    uint32_t count;  // 0: no match
  };
  // Slop is judged after each position has its offset subtracted. In "york new", new gives 1-0=1
  // and york gives 0-1=-1, a distance of 2, so slop 1 fails and slop 2 matches. In "a x b y c" the
  // three values are 0, 1 and 2, spread too far for slop 1.
  std::vector<Case> cases = {
      {"new york new york", {{0, "new"}, {1, "york"}}, 0, 2},
      {"new york new york", {{0, "york"}, {1, "new"}}, 0, 1},
      {"a a a", {{0, "a"}, {1, "a"}}, 0, 2},
      {"new big york", {{0, "new"}, {2, "york"}}, 0, 1},
      {"new york", {{0, "new"}, {2, "york"}}, 0, 0},
      {"york new", {{0, "new"}, {1, "york"}}, 1, 0},
      {"york new", {{0, "new"}, {1, "york"}}, 2, 1},
      {"new big york", {{0, "new"}, {1, "york"}}, 1, 1},
      {"a x b c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 1},
      {"a x b y c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 0},
      // One term far more frequent than the other in the document.
      {"a a a a a a a a a a b a a a a a a a a", {{0, "a"}, {1, "b"}}, 0, 1},
      {"a a a a a a a a a a b a a a a a a a a", {{0, "b"}, {1, "a"}}, 0, 1},
      {"a a a a a a a a a a b a a a a a a a a", {{0, "b"}, {1, "a"}, {2, "a"}}, 0, 1},
      {"a a a a a a a a a a b a a a a a a a a", {{0, "b"}, {2, "b"}}, 0, 0},
  };
  for (const auto& c : cases) {
    // The padding document takes id 0, so the text under test is document 1 and a scorer that
    // wrongly matched the first document would be noticed.
    auto seg = std::make_shared<MemSegment>(std::vector<std::vector<std::string>>{{"pad"}, words(c.text)});
    auto searcher = testing::searcher_of({seg});
    PhraseQuery q = phrase(c.terms, c.slop);
    SCOPED_TRACE(c.text + " / " + q.debug());
    auto w = q.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
    auto s = w->scorer(*seg, 1.0f).value();
    // Without a match the scorer must already stand at the end when it is created, and explain
    // must return an error instead of a zero score.
    if (c.count == 0) {
      EXPECT_EQ(s->doc(), TERMINATED);
      EXPECT_FALSE(w->explain(*seg, 1).ok());
      continue;
    }
    ASSERT_EQ(s->doc(), 1u);
    std::vector<Term> ts;
    for (auto& [o, t] : c.terms) ts.push_back(body(t));
    Bm25Weight bm = Bm25Weight::for_terms(searcher, ts).value();
    // Exact float equality: the score must come from the same formula, with the length id of the
    // token count and the phrase count as frequency.
    EXPECT_EQ(s->score(), bm.score(fieldnorm::fieldnorm_to_id(uint32_t(words(c.text).size())), c.count));
    EXPECT_EQ(s->advance(), TERMINATED);
    // With scoring disabled there are no statistics to explain, so the value is a flat 1 without
    // details.
    auto off = q.weight(EnableScoring::disabled(searcher.schema())).value();
    auto e = off->explain(*seg, 1).value();
    EXPECT_EQ(e.description(), "Phrase Scorer");
    EXPECT_EQ(e.value(), 1.0f);
    EXPECT_FALSE(e.details());
  }
}

// A field without positions is refused when the weight is built, before a segment is read. A word
// that no document holds is no error and simply counts zero.
TEST(PhraseQuery, FieldWithoutPositionsAndMissingTerm) {
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(std::vector<std::vector<std::string>>{{"a", "b"}})});
  PhraseQuery raw(std::vector<std::pair<uint64_t, Term>>{{0, Term::from_field_text(1, "a")}, {1, Term::from_field_text(1, "b")}});
  auto w = raw.weight(EnableScoring::disabled(searcher.schema()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "Schema error: 'Applied phrase query on field \"raw\", which does not have positions indexed'");
  auto missing = phrase({{0, "a"}, {1, "zz"}});
  EXPECT_EQ(searcher.count(missing).value(), 0u);
}

// Slop 0 with any number of terms, and two terms with a slop, against a scan of the token lists.
TEST(PhraseQuery, RandomPhrasesMatchBruteForce) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::shared_ptr<MemSegment>> segs;
    for (int i = 0; i < 2; ++i) segs.push_back(std::make_shared<MemSegment>(testing::random_docs(rng, 300 + rng() % 500, 5, 20)));
    auto searcher = testing::searcher_of(segs);
    size_t n = 2 + rng() % 2;
    // The scan below models slop for two terms, so three-term phrases stay exact.
    uint32_t slop = n == 2 ? rng() % 3 : 0;
    std::vector<std::pair<uint64_t, std::string>> t;
    uint64_t off = 0;
    for (size_t i = 0; i < n; ++i) {
      t.emplace_back(off, "w" + std::to_string(rng() % 5));
      // Steps of 1 or 2 leave gaps in some phrases, such as offsets 0, 2, 3.
      off += 1 + rng() % 2;
    }
    PhraseQuery q = phrase(t, slop);
    SCOPED_TRACE(q.debug());
    std::vector<Term> ts;
    for (auto& [o, w] : t) ts.push_back(body(w));
    Bm25Weight bm = Bm25Weight::for_terms(searcher, ts).value();
    std::vector<std::pair<float, DocAddress>> want;
    for (uint32_t ord = 0; ord < segs.size(); ++ord) {
      for (DocId d = 0; d < segs[ord]->max_doc(); ++d) {
        const auto& toks = segs[ord]->docs()[d];
        // Positions are signed and checked at both ends, so a phrase running past the last token
        // is a mismatch and not an out-of-range read.
        auto at = [&](int64_t p, const std::string& w) { return p >= 0 && p < int64_t(toks.size()) && toks[p] == w; };
        uint32_t count = 0;
        if (slop == 0) {
          for (int64_t p = 0; p < int64_t(toks.size()); ++p) {
            bool all = true;
            for (auto& [o, w] : t) all = all && at(p + int64_t(o), w);
            count += all;
          }
        } else {
          // Aligned positions of the two terms within the slop, the rarer term of the segment on the left;
          // each left run counts once per hit.
          size_t a = 0, b = 1;
          // The sides matter because hits consume them differently below. On equal document
          // frequencies the phrase order stays.
          if (segs[ord]->doc_freq(body(t[1].second)).value() < segs[ord]->doc_freq(body(t[0].second)).value()) std::swap(a, b);
          std::vector<int64_t> L, R;
          for (int64_t p = 0; p < int64_t(toks.size()); ++p) {
            // Shifting by the distance to the second term's offset makes an exact match land on
            // equal numbers. With offsets 0 and 2, tokens at 3 and 5 become 3+2=5 and 5+0=5.
            if (toks[p] == t[a].second) L.push_back(p + int64_t(t[1].first - t[a].first));
            if (toks[p] == t[b].second) R.push_back(p + int64_t(t[1].first - t[b].first));
          }
          size_t i = 0, j = 0;
          while (i < L.size() && j < R.size()) {
            if (std::llabs(L[i] - R[j]) > slop) {
              (L[i] < R[j] ? i : j)++;
              continue;
            }
            ++count;
            int64_t r = R[j];
            // A hit uses up each left position not beyond the matched right one. With slop 1, left
            // 3, 4, 7 and right 4, 8 give two hits: 3 with 4, which also skips the left 4, then 7
            // with 8.
            do ++i;
            while (i < L.size() && L[i] <= r);
            ++j;
          }
        }
        if (count) want.emplace_back(bm.score(fieldnorm::fieldnorm_to_id(uint32_t(toks.size())), count), DocAddress{ord, d});
      }
    }
    // Equal scores are ordered by ascending address, the tie order expected of the collector;
    // without it the comparison of the top ten would be ambiguous.
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // The total is compared before the list is cut to ten.
    EXPECT_EQ(searcher.count(q).value(), want.size());
    want.resize(std::min<size_t>(want.size(), 10));
    EXPECT_EQ(searcher.search(q, TopDocs::with_limit(10).value()).value(), want);
  }
}

// Top documents collected with pruning (documents dropped on a score bound) equal the full walk, with
// slops and three or four terms, where the narrowed positions can outnumber any one term's.
TEST(PhraseQuery, PruningKeepsTheTopDocuments) {
  for (uint32_t seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(100 + seed);
    std::vector<std::shared_ptr<MemSegment>> segs;
    for (int i = 0; i < 2; ++i) segs.push_back(std::make_shared<MemSegment>(testing::random_docs(rng, 200 + rng() % 400, 4, 30)));
    auto searcher = testing::searcher_of(segs);
    std::vector<std::pair<uint64_t, std::string>> t;
    size_t n = 2 + rng() % 3;
    // Four possible words for up to four places make repeated words within a phrase common.
    for (size_t i = 0; i < n; ++i) t.emplace_back(i, "w" + std::to_string(rng() % 4));
    PhraseQuery q = phrase(t, rng() % 4);
    SCOPED_TRACE(q.debug());
    for (size_t limit : {1, 3, 10}) {
      auto td = TopDocs::with_limit(limit).value();
      auto pruned = searcher.search(q, td).value();
      // Scores and addresses must both agree, so pruning may not even swap documents of equal
      // score.
      EXPECT_EQ(pruned, searcher.search(q, td.without_pruning()).value());
    }
  }
}

}  // namespace
}  // namespace lumbra
