/*
 * Compares the Levenshtein automata, and the fuzzy query that uses them, with a plain
 * edit-distance table. Random texts are split into characters so that distances count characters
 * and not bytes. The same distance function then decides by scan which documents a fuzzy query
 * should find, and the query must return just those.
 */
#include <gtest/gtest.h>

#include <random>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/levenshtein.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using query::LevenshteinBuilder;

// Splits UTF-8 by the lead byte, which tells the length: "é" starts with 0xC3 and takes two bytes.
// The text must be valid, since continuation bytes are not checked.
std::vector<std::string> chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Edit distance in characters; with swaps, an adjacent transposition is one edit.
int distance(const std::string& a_, const std::string& b_, bool swaps) {
  auto a = chars(a_), b = chars(b_);
  // d[i][j] is the distance between the first i characters of a and the first j of b; the first
  // row and column are pure insertions or deletions.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = int(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = int(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // A swap costs one edit on top of the prefixes before both characters: "ab" to "ba" is
      // d[0][0] + 1 = 1 instead of 2. Swapped characters are not edited again, so "ca" to "abc"
      // stays at 3.
      if (swaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

TEST(Levenshtein, AgreesWithEditDistance) {
  // Characters of one to four bytes are mixed, so the automata are tried on every UTF-8 length. So
  // few characters also make near matches common.
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "中", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(9);
  auto random_text = [&](size_t max) {
    std::string s;
    for (size_t i = 0, n = rng() % (max + 1); i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    std::string text = random_text(5);
    for (uint8_t dist = 0; dist <= 2; ++dist) {
      for (bool swaps : {false, true}) {
        LevenshteinBuilder b(dist, swaps);
        auto dfa = b.build_dfa(text);
        auto pdfa = b.build_prefix_dfa(text);
        for (int k = 0; k < 40; ++k) {
          std::string cand = random_text(7);
          SCOPED_TRACE(text + " ~ " + cand + " d=" + std::to_string(dist) + " swaps=" + std::to_string(swaps));
          EXPECT_EQ(dfa.accepts(cand), distance(text, cand, swaps) <= dist);
          // The prefix automaton should accept when some prefix of the candidate, the empty and
          // the whole one included, is near enough. For "ab" at distance 1, "abccc" passes already
          // at "a".
          bool prefix_ok = false;
          auto cs = chars(cand);
          std::string pre;
          for (size_t i = 0; i <= cs.size() && !prefix_ok; ++i) {
            prefix_ok = distance(text, pre, swaps) <= dist;
            if (i < cs.size()) pre += cs[i];
          }
          EXPECT_EQ(pdfa.accepts(cand), prefix_ok);
        }
      }
    }
  }
  // Bytes that are not UTF-8 of any character never reach an accepting state.
  EXPECT_FALSE(LevenshteinBuilder(2, true).build_dfa("ab").accepts("a\xFF"));
}

// Documents holding a term within the distance, as a scan of the documents finds them; all score 1.
TEST(FuzzyTermQuery, MatchesBruteForce) {
  std::mt19937 rng(21);
  const std::string letters = "abcd";
  auto word = [&] {
    std::string w;
    for (size_t i = 0, n = 1 + rng() % 4; i < n; ++i) w += letters[rng() % letters.size()];
    return w;
  };
  std::vector<std::shared_ptr<testing::MemSegment>> segs;
  for (int s = 0; s < 2; ++s) {
    std::vector<std::vector<std::string>> docs(400);
    for (auto& d : docs)
      for (size_t i = 0, n = rng() % 4; i < n; ++i) d.push_back(word());
    segs.push_back(std::make_shared<testing::MemSegment>(docs, s == 1 ? std::vector<query::DocId>{0, 1, 2} : std::vector<query::DocId>{}));
  }
  auto searcher = testing::searcher_of(segs);
  for (int round = 0; round < 30; ++round) {
    std::string text = word();
    uint8_t dist = static_cast<uint8_t>(rng() % 3);
    bool swaps = rng() % 2, prefix = rng() % 4 == 0;
    query::FuzzyTermQuery q(testing::body(text), dist, swaps, prefix);
    SCOPED_TRACE(q.debug());
    std::vector<std::pair<float, collector::DocAddress>> want;
    for (uint32_t ord = 0; ord < segs.size(); ++ord)
      for (query::DocId d = 0; d < segs[ord]->max_doc(); ++d) {
        if (!segs[ord]->is_alive(d)) continue;
        bool hit = false;
        // Without prefix matching k starts at the full length, so just the whole term is compared;
        // with it, each prefix from the empty one on is tried. Cutting by bytes works because the
        // letters are ASCII.
        for (const auto& t : segs[ord]->docs()[d])
          for (size_t k = prefix ? 0 : t.size(); k <= t.size() && !hit; ++k) hit = distance(text, t.substr(0, k), swaps) <= dist;
        if (hit) want.emplace_back(1.0f, collector::DocAddress{ord, d});
      }
    EXPECT_EQ(searcher.count(q).value(), want.size());
    auto got = searcher.search(q, collector::TopDocs::with_limit(10000).value()).value();
    // All scores are 1, so equality also requires ties to come in segment and document order. The
    // limit of 10000 exceeds the 800 documents, so nothing is cut off.
    EXPECT_EQ(got, want);
  }
  // A distance of 3 is refused when the weight is made, not by the constructor.
  query::FuzzyTermQuery three(testing::body("abc"), 3, true);
  auto w = three.weight(query::EnableScoring::disabled(searcher.schema()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a value less than 3'");
  // The words have at most four letters from a to d, so none is within one edit of "zzzzzz", and
  // document 0 cannot match.
  auto fw = query::FuzzyTermQuery(testing::body("zzzzzz"), 1, true).weight(query::EnableScoring::disabled(searcher.schema())).value();
  EXPECT_EQ(fw->explain(*segs[0], 0).error().display(), "An invalid argument was passed: 'Document does not exist'");
}

}  // namespace
}  // namespace lumbra
