/*
 * Checks the scorers that combine document lists and the boolean queries built on them. Small
 * hand-made lists pin exact documents and scores, while random clause lists go both to the query
 * builder and to a scan that applies the matching rules document by document, so the two must read
 * a clause list alike. Other cases take a query's own unpruned run as the truth for its pruned
 * one, compared to the bit. The segments live in memory, and a searcher over them supplies the
 * statistics that scores depend on.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <set>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/combinators.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/union/buffered_union.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using namespace lumbra::query;
using collector::DocAddress;
using collector::TopDocs;
using testing::MemSegment;
using testing::body;

// A scorer over a sorted list, each document scoring its id / 10 + 1.
class VecScorer final : public Scorer {
 public:
  // The scorer stands on its first document right after construction, so doc() is valid before any
  // advance(); an empty list starts out as TERMINATED.
  explicit VecScorer(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The index stops at the list's length, so a finished scorer keeps returning TERMINATED
    // instead of running past the vector.
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  Score score() override { return static_cast<float>(doc()) / 10.0f + 1.0f; }

 private:
  std::vector<DocId> docs_;
  size_t i_ = 0;
};

ScorerPtr vec(std::vector<DocId> d) { return std::make_unique<VecScorer>(std::move(d)); }

// Starts from doc() and not from advance(), because a scorer already stands on its first document
// and advancing first would lose it. The scorer is used up afterwards.
std::vector<DocId> drain(Scorer& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

std::vector<ScorerPtr> list(std::vector<std::vector<DocId>> v) {
  std::vector<ScorerPtr> out;
  for (auto& d : v) out.push_back(vec(std::move(d)));
  return out;
}

TEST(Union, WindowsSeeksAndSums) {
  // Document 9000 lies in two lists but must come out once, the empty list adds nothing, and 4095
  // and 4096 sit on either side of a multiple of 4096.
  BufferedUnionScorer u(list({{0, 4095, 9000}, {4096, 9000}, {}}), true, 10000);
  EXPECT_EQ(drain(u), (std::vector<DocId>{0, 4095, 4096, 9000}));

  BufferedUnionScorer s(list({{1, 5, 7}, {5, 20000}}), true, 30000);
  EXPECT_EQ(s.doc(), 1u);
  EXPECT_EQ(s.seek(5), 5u);
  // Both lists hold document 5, each giving 5 / 10 + 1 = 1.5, so the sum is 3.0.
  EXPECT_EQ(s.score(), 2.0f * (0.5f + 1.0f));
  // 6 is in neither list, so the seek lands on the next document present.
  EXPECT_EQ(s.seek(6), 7u);
  EXPECT_EQ(s.seek(10000), 20000u);
  EXPECT_EQ(s.advance(), TERMINATED);
  EXPECT_EQ(s.advance(), TERMINATED);

  // A slot reused by a later window starts again from zero.
  BufferedUnionScorer z(list({{3, 4099}, {3}}), true, 5000);
  // Document 3 is in both lists: 1.3 + 1.3 = 2.6. Document 4099, which is 3 + 4096, is in one list
  // and scores 410.9; a sum left over from document 3 would make it 413.5.
  EXPECT_EQ(z.score(), 2.6f);
  EXPECT_EQ(z.advance(), 4099u);
  EXPECT_FLOAT_EQ(z.score(), 410.9f);

  // The list is 0, 3, ... 207. Filling the 64-place buffer takes 0 to 189 and leaves the scorer on
  // 192, so the count after it covers only the 6 documents from 192 to 207.
  std::vector<DocId> many(70);
  for (DocId i = 0; i < 70; ++i) many[i] = i * 3;
  BufferedUnionScorer f(list({many}), false, 1000);
  std::array<DocId, 64> buf;
  EXPECT_EQ(f.fill_buffer(buf), 64u);
  EXPECT_EQ(f.doc(), 64u * 3);
  EXPECT_EQ(f.count_including_deleted(), 6u);

  // Each vector holds 500 copies of document 0, and VecScorer reports the length, 500, as its
  // hint. The expected 640 lies between the longer list and the sum of both.
  EXPECT_EQ(BufferedUnionScorer(list({std::vector<DocId>(500), std::vector<DocId>(500)}), false, 1000).size_hint(), 640u);
  EXPECT_EQ(BufferedUnionScorer(list({{1}}), false, 0).size_hint(), 0u);
}

TEST(Combinators, IntersectionExclusionOptionalDisjunction) {
  // Only 3 and 9 are in all three lists; 5 is missing from the third, and 7 from the last two.
  Intersection in(list({{1, 3, 5, 7, 9}, {3, 4, 5, 9, 12}, {0, 3, 9}}), 1000);
  EXPECT_EQ(drain(in), (std::vector<DocId>{3, 9}));
  std::vector<DocId> hundred(100), two_hundred(200);
  for (DocId i = 0; i < 200; ++i) (i < 100 ? hundred[i] : hundred[0]) = i, two_hundred[i] = i;
  // Lists of 100 and 200 out of 1000 documents would share 1000 * 0.1 * 0.2 = 20 if independent;
  // the expected estimate is a little higher.
  EXPECT_EQ(Intersection(list({hundred, two_hundred}), 1000).size_hint(), 24u);
  // With no common document the result stands at its end from the start, before any advance().
  EXPECT_EQ(intersect_scorers(list({{1, 2}, {3}}), 10)->doc(), TERMINATED);

  // The first excluded list removes 1 and 2, the second removes 6. 7 is excluded too but was never
  // in the base list, so it has no effect.
  Exclusion ex(vec({1, 2, 3, 6, 8}), list({{1, 2}, {6, 7}}));
  EXPECT_EQ(drain(ex), (std::vector<DocId>{3, 8}));

  // The required list alone decides the documents. At 2 the optional list adds nothing, at 4 both
  // give 1.4, and at 6 the optional list has run out, which leaves 1.6.
  RequiredOptionalScorer ro(vec({2, 4, 6}), vec({4, 5}));
  EXPECT_EQ(ro.score(), 1.2f);
  ro.advance();
  EXPECT_EQ(ro.score(), 1.4f + 1.4f);
  // Asked twice on one document, the score must not change: the optional part may not be added
  // again.
  EXPECT_EQ(ro.score(), 1.4f + 1.4f);
  ro.advance();
  EXPECT_EQ(ro.score(), 1.6f);

  // With a minimum of 2 lists, documents 1 and 5 are dropped because each is in one list; 2 and 4
  // are in two, 3 in three.
  Disjunction dj(list({{1, 2, 3}, {2, 3, 4}, {3, 4, 5}}), 2, true);
  EXPECT_EQ(drain(dj), (std::vector<DocId>{2, 3, 4}));
  // Three matches cannot come from two lists, so nothing is returned although both hold document
  // 1.
  Disjunction too_few(list({{1}, {1}}), 3, true);
  EXPECT_EQ(too_few.doc(), TERMINATED);
}

// --- Random boolean queries against a brute-force scan -------------------------------------------

struct Clause {
  Occur occur;
  std::string word;  // "*" stands for all documents
};

struct Spec {
  std::vector<Clause> clauses;
  // Least number of Should clauses that must match. 0 sets no minimum; oracle() then asks for a
  // Should match only when there is no Must clause.
  uint64_t minimum = 0;
  bool has_all() const {
    return std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return c.word == "*"; });
  }
};

QueryPtr build(const Spec& s) {
  std::vector<BooleanQuery::Clause> cs;
  for (const auto& c : s.clauses) {
    // Both branches are wrapped in QueryPtr because the conditional needs one common type.
    // Frequencies are requested because oracle() scores with the real term count.
    QueryPtr q = c.word == "*" ? QueryPtr(std::make_unique<AllQuery>())
                               : QueryPtr(std::make_unique<TermQuery>(body(c.word), RecordOption::WithFreqs));
    cs.emplace_back(c.occur, std::move(q));
  }
  return std::make_unique<BooleanQuery>(std::move(cs), s.minimum);
}

// Matching and score of one document; scores of all-documents clauses are left out.
std::optional<float> oracle(const Spec& s, const MemSegment& seg, DocId d, const core::SegmentSearcher& searcher) {
  const auto& toks = seg.docs()[d];
  auto tf = [&](const std::string& w) { return static_cast<uint32_t>(std::count(toks.begin(), toks.end(), w)); };
  size_t should = 0, should_matched = 0, must = 0;
  float score = 0.0f;
  bool ok = true;
  for (const auto& c : s.clauses) {
    bool m = c.word == "*" || tf(c.word) > 0;
    float sc = 0.0f;
    if (c.word != "*" && m) {
      // The weight is built from the whole searcher, not from this one segment. The length goes
      // through the same encoding as in MemSegment, so the expected score uses it exactly as the
      // segment stores it.
      auto w = Bm25Weight::for_terms(searcher, {body(c.word)}).value();
      sc = w.score(fieldnorm::fieldnorm_to_id(static_cast<uint32_t>(toks.size())), tf(c.word));
    }
    if (c.occur == Occur::Must) {
      ++must;
      ok = ok && m;
      score += sc;
    } else if (c.occur == Occur::MustNot) {
      // An excluded clause only vetoes: it adds no score and counts neither as must nor as should.
      ok = ok && !m;
    } else {
      ++should;
      if (m) ++should_matched, score += sc;
    }
  }
  // The order of these cases matters. A lone Must or Should clause is judged first, so its minimum
  // is ignored. A query with neither kind matches nothing. A positive minimum then counts Should
  // matches even beside a Must: Must a, Should b with a minimum of 2 matches no document, as there
  // is just one Should. Without a minimum, Should clauses are optional beside a Must; otherwise at
  // least one has to match.
  if (s.clauses.size() == 1 && s.clauses[0].occur != Occur::MustNot) ok = ok && (should == 0 || should_matched > 0);
  else if (must == 0 && should == 0) ok = false;
  else if (s.minimum > 0) ok = ok && should_matched >= s.minimum;
  else if (must == 0) ok = ok && should_matched > 0;
  if (!ok) return std::nullopt;
  return score;
}

// The tolerance is relative for large scores and absolute for those under 1: b = 20 allows a gap
// of 0.0002. Adding clause scores in another order than the scan does can move the last bits.
bool near(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b)); }

TEST(BooleanQuery, RandomQueriesMatchBruteForce) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    // Each round has its own generator, so the seed in the trace is enough to repeat a failure.
    // All draws share one stream: adding or reordering one changes what follows in the round.
    std::mt19937 rng(seed);
    std::vector<std::shared_ptr<MemSegment>> segs;
    size_t nseg = 1 + rng() % 3;
    for (size_t i = 0; i < nseg; ++i) {
      size_t n = 200 + rng() % 1500;
      std::vector<DocId> deleted;
      // About half the segments have no deletions at all; in the others roughly one document in
      // seven is deleted.
      if (rng() % 2)
        for (DocId d = 0; d < n; ++d)
          if (rng() % 7 == 0) deleted.push_back(d);
      segs.push_back(std::make_shared<MemSegment>(testing::random_docs(rng, n, 9, 25), deleted));
    }
    auto searcher = testing::searcher_of(segs);
    Spec spec;
    size_t nclauses = 1 + rng() % 4;
    bool pure_should = rng() % 3 == 0;
    for (size_t i = 0; i < nclauses; ++i) {
      Occur o = pure_should ? Occur::Should : static_cast<Occur>(rng() % 3);
      // The segments hold w0 to w8 while the query draws up to w10, so some terms exist nowhere.
      // Queries made only of Should clauses never get "*", which keeps their scores comparable.
      std::string w = rng() % 8 == 0 && !pure_should ? "*" : "w" + std::to_string(rng() % 11);
      spec.clauses.push_back({o, w});
    }
    // This may exceed the number of Should clauses; the query is then expected to match nothing,
    // unless a lone Must or Should clause sets the minimum aside.
    spec.minimum = rng() % 3 == 0 ? rng() % 4 : 0;
    QueryPtr q = build(spec);
    SCOPED_TRACE(q->debug() + " seed " + std::to_string(seed));

    std::vector<std::pair<float, DocAddress>> want;
    for (uint32_t ord = 0; ord < segs.size(); ++ord)
      for (DocId d = 0; d < segs[ord]->max_doc(); ++d)
        if (segs[ord]->is_alive(d))
          if (auto s = oracle(spec, *segs[ord], d, searcher)) want.emplace_back(*s, DocAddress{ord, d});

    ASSERT_EQ(searcher.count(*q).value(), want.size());
    // The limit is far above the largest possible total, 3 * 1699 documents, so every match is
    // returned.
    auto all = searcher.search(*q, TopDocs::with_limit(100000).value().without_pruning()).value();
    std::set<DocAddress> got_set, want_set;
    for (auto& [s, a] : all) got_set.insert(a);
    for (auto& [s, a] : want) want_set.insert(a);
    ASSERT_EQ(got_set, want_set);
    if (spec.has_all()) continue;

    // Documents with equal scores may come in another order than in the sorted list, so addresses
    // are not compared by rank. Instead the score at each rank must agree, and each returned
    // document must have the score that the scan gave it.
    std::map<DocAddress, float> want_score;
    for (auto& [s, a] : want) want_score[a] = s;
    std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.first > y.first; });
    for (size_t k : {1u, 10u}) {
      auto pruned = searcher.search(*q, TopDocs::with_limit(k).value()).value();
      auto plain = searcher.search(*q, TopDocs::with_limit(k).value().without_pruning()).value();
      ASSERT_EQ(pruned.size(), std::min(k, want.size()));
      ASSERT_EQ(plain.size(), pruned.size());
      for (size_t i = 0; i < pruned.size(); ++i) {
        EXPECT_TRUE(near(pruned[i].first, want[i].first)) << i << ": " << pruned[i].first << " vs " << want[i].first;
        EXPECT_TRUE(near(pruned[i].first, want_score[pruned[i].second]));
        EXPECT_TRUE(near(plain[i].first, pruned[i].first));
      }
    }
  }
}

// Clauses all required or all optional, walked pruned over segments that lack some of their terms
// (one word is missing from a segment, another from all), a segment of no documents and one with
// every document deleted, in order and on a pool: the top-k is the unpruned top-k to the bit. The
// clauses: terms, as many as the walk keeps at hand and more (past 16), and terms followed by a
// phrase or a boosted term, which walk as the general path does.
TEST(BooleanQuery, TermClausesPrunedAsUnprunedOverSegmentsLackingTerms) {
  std::mt19937 rng(7);
  std::vector<std::string> every;
  for (size_t i = 0; i < 20; ++i) every.push_back("w" + std::to_string(i));
  std::vector<std::shared_ptr<MemSegment>> segs;
  for (size_t i = 0; i < 3; ++i) {
    auto docs = testing::random_docs(rng, 400 + 300 * i, 20, 25);
    // The middle segment loses w1 entirely. The other two gain documents at 0, 37, 74 and so on
    // that list the words in order, the one at 37 * j without the last j words. Inserting in
    // rising order leaves the earlier ones in place.
    if (i == 1)
      for (auto& d : docs) std::erase(d, std::string("w1"));
    else
      for (size_t j = 0; j < 3 + i; ++j) docs.insert(docs.begin() + 37 * j, std::vector<std::string>(every.begin(), every.end() - j));
    // The deleted ids avoid the multiples of 37 used above, so the full documents stay alive and
    // long lists of required words still have matches.
    segs.push_back(std::make_shared<MemSegment>(std::move(docs), i == 2 ? std::vector<DocId>{3, 17, 40} : std::vector<DocId>{}));
  }
  segs.push_back(std::make_shared<MemSegment>(std::vector<std::vector<std::string>>{}));
  std::vector<DocId> all_deleted(60);
  std::iota(all_deleted.begin(), all_deleted.end(), 0);
  segs.push_back(std::make_shared<MemSegment>(testing::random_docs(rng, 60, 20, 25), all_deleted));
  auto pool = core::Executor::multi_thread(3, "test-bool").value();

  std::vector<std::vector<std::string>> word_sets = {
      {"w1"}, {"w0"}, {"w3"}, {"w1", "w2"}, {"w0", "w1", "w3"}, {"w1", "nowhere"}, {"w4", "w6"},
      {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}, {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"}};
  // Seventeen required words are still met by the full documents that lack at most the last three,
  // w17 to w19.
  word_sets.emplace_back(every.begin(), every.begin() + 17);
  // Term appends nothing; the other two append one clause, so even a one-word set then has two.
  enum class Last { Term, Phrase, Boosted };
  for (Occur occur : {Occur::Must, Occur::Should}) {
    for (const auto& words : word_sets) {
      for (Last last : {Last::Term, Last::Phrase, Last::Boosted}) {
        std::vector<BooleanQuery::Clause> cs;
        for (const auto& w : words) cs.emplace_back(occur, std::make_unique<TermQuery>(body(w), RecordOption::WithFreqs));
        // The full documents list w2 directly before w3, so the phrase, which puts them at offsets
        // 0 and 1, occurs there.
        if (last == Last::Phrase)
          cs.emplace_back(occur, std::make_unique<PhraseQuery>(std::vector<std::pair<uint64_t, Term>>{{0, body("w2")}, {1, body("w3")}}, 0));
        // Where the set already has w5, the same term counts twice, once plain and once doubled.
        if (last == Last::Boosted)
          cs.emplace_back(occur, std::make_unique<BoostQuery>(std::make_unique<TermQuery>(body("w5"), RecordOption::WithFreqs), 2.0f));
        const BooleanQuery q(std::move(cs), 0);
        SCOPED_TRACE(q.debug());
        for (bool on_pool : {false, true}) {
          // The segments are shared between the runs and only the executor differs, so the order
          // in which threads finish must not show in the results.
          auto searcher = testing::searcher_of(segs, on_pool ? pool : core::Executor::single_thread());
          for (size_t k : {1u, 10u}) {
            auto pruned = searcher.search(q, TopDocs::with_limit(k).value()).value();
            auto plain = searcher.search(q, TopDocs::with_limit(k).value().without_pruning()).value();
            ASSERT_EQ(pruned.size(), plain.size()) << k << " " << on_pool;
            for (size_t i = 0; i < plain.size(); ++i) {
              // Addresses are compared rank by rank, so documents with equal scores must also come
              // in the same order.
              EXPECT_EQ(pruned[i].second, plain[i].second) << k << " " << i << " " << on_pool;
              EXPECT_EQ(std::bit_cast<uint32_t>(pruned[i].first), std::bit_cast<uint32_t>(plain[i].first)) << k << " " << i;
            }
            // The full documents hold every word but "nowhere".
            if (occur == Occur::Should || words.size() < 2 || words[1] != "nowhere") EXPECT_FALSE(plain.empty()) << k;
            else EXPECT_TRUE(plain.empty()) << k;
          }
        }
      }
    }
  }
}

// A query of no clauses matches nothing, pruned or not (a pruned top-k once walked an empty conjunction).
TEST(BooleanQuery, NoClausesMatchNothing) {
  std::mt19937 rng(3);
  std::vector<std::shared_ptr<MemSegment>> segs{std::make_shared<MemSegment>(testing::random_docs(rng, 300, 5, 10))};
  auto searcher = testing::searcher_of(segs);
  BooleanQuery q(std::vector<BooleanQuery::Clause>{}, 0);
  EXPECT_EQ(searcher.count(q).value(), 0u);
  for (const TopDocs& top : {TopDocs::with_limit(10).value(), TopDocs::with_limit(10).value().without_pruning()}) {
    auto r = searcher.search(q, top);
    // Having no clauses is an ordinary empty result and not an error, so the status is checked
    // before the value is read.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
  }
}

// A union of terms and (boosted) conjunctions, as a name search builds it: the pruned walk must
// report every document above a fixed floor with the unpruned union's score to the bit, and its
// top-k must be the unpruned top-k.
TEST(BooleanQuery, UnionOfConjunctionsUnderAFloor) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::shared_ptr<MemSegment>> segs;
    // The second segment has two words more: a conjunction holding one is absent from the first
    // segment, and may leave a single conjunction there.
    for (size_t i = 0, n = 1 + rng() % 2; i < n; ++i)
      segs.push_back(std::make_shared<MemSegment>(testing::random_docs(rng, 300 + rng() % 2500, 12 + 2 * i, 20)));
    auto searcher = testing::searcher_of(segs);
    auto word = [&] { return body("w" + std::to_string(rng() % 14)); };
    std::vector<BooleanQuery::Clause> clauses;
    for (size_t i = 0, n = 2 + rng() % 5; i < n; ++i) {
      QueryPtr q;
      if (rng() % 3 == 0) {
        q = std::make_unique<TermQuery>(word(), RecordOption::WithFreqs);
      } else {
        // Words are drawn with repetition, so a conjunction can require the same term twice.
        std::vector<BooleanQuery::Clause> all;
        for (size_t j = 0, m = 2 + rng() % 4; j < m; ++j)
          all.emplace_back(Occur::Must, std::make_unique<TermQuery>(word(), RecordOption::WithFreqs));
        q = std::make_unique<BooleanQuery>(std::move(all));
      }
      if (rng() % 2) q = std::make_unique<BoostQuery>(std::move(q), 0.5f + static_cast<float>(rng() % 8));
      clauses.emplace_back(Occur::Should, std::move(q));
    }
    const BooleanQuery q(std::move(clauses));
    SCOPED_TRACE(q.debug() + " seed " + std::to_string(seed));
    auto w = q.weight(EnableScoring::enabled(searcher.schema(), searcher)).value();
    // The weight runs on one segment at a time without a collector, which leaves the floor under
    // the test's control.
    for (const auto& seg : segs) {
      std::vector<std::pair<DocId, Score>> all;
      ASSERT_TRUE(w->for_each(*seg, [&](DocId d, Score s) { all.emplace_back(d, s); }).ok());
      std::vector<Score> sorted;
      for (auto& [d, s] : all) sorted.push_back(s);
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      // Rank 0 makes the best score the floor, so nothing may be reported. Ranks past the last
      // match, sorted.size() among them, fall back to a floor of 0.
      for (size_t rank : {size_t{0}, size_t{5}, size_t{50}, sorted.size()}) {
        const Score floor = rank < sorted.size() ? sorted[rank] : 0.0f;
        std::vector<std::pair<DocId, Score>> want, got;
        // Strictly above: with scores 3, 2, 2 and a floor of 2, only the 3 is wanted.
        for (auto& [d, s] : all)
          if (s > floor) want.emplace_back(d, s);
        ASSERT_TRUE(w->for_each_pruning(floor, *seg, [&](DocId d, Score s) {
                       got.emplace_back(d, s);
                       // Returning the same floor keeps the threshold fixed. A rising one would
                       // allow later matches to be skipped, and the two lists could no longer be
                       // expected to be equal.
                       return floor;
                     }).ok());
        EXPECT_EQ(got, want) << "floor " << floor;
      }
    }
    for (size_t k : {1u, 10u, 100u}) {
      auto pruned = searcher.search(q, TopDocs::with_limit(k).value()).value();
      auto plain = searcher.search(q, TopDocs::with_limit(k).value().without_pruning()).value();
      EXPECT_EQ(pruned, plain) << "top " << k;
    }
  }
}

TEST(BooleanQuery, GroupingShortcuts) {
  MemSegment seg({{"a"}, {"a", "b"}, {"b"}, {"c"}});
  // The searcher gets a copy of seg and supplies the statistics; the scorers below are built on
  // seg itself.
  auto searcher = testing::searcher_of({std::make_shared<MemSegment>(seg)});
  auto mode = EnableScoring::enabled(searcher.schema(), searcher);
  // The query and the weight are temporaries, gone when this returns, so the scorer has to keep
  // whatever it needs from them.
  auto scorer_of = [&](Spec s) { return build(s)->weight(mode).value()->scorer(seg, 1.0f).value(); };
  // Only excluded clauses match nothing; a lone should clause ignores the minimum.
  EXPECT_EQ(scorer_of({{{Occur::MustNot, "a"}, {Occur::MustNot, "b"}}})->doc(), TERMINATED);
  EXPECT_EQ(drain(*scorer_of({{{Occur::Should, "a"}}, 2})), (std::vector<DocId>{0, 1}));
  // A required clause absent from the segment empties the query; an excluded all-documents clause too.
  EXPECT_EQ(scorer_of({{{Occur::Must, "zz"}, {Occur::Should, "a"}}})->kind(), ScorerKind::Empty);
  EXPECT_EQ(scorer_of({{{Occur::MustNot, "*"}, {Occur::Should, "a"}}})->kind(), ScorerKind::Empty);
  // All documents less those with b: 1 and 2 go, 0 and 3 remain.
  EXPECT_EQ(drain(*scorer_of({{{Occur::Must, "*"}, {Occur::MustNot, "b"}}})), (std::vector<DocId>{0, 3}));

  auto w = build({{{Occur::Must, "a"}, {Occur::Should, "b"}}})->weight(mode).value();
  // Document 1 holds both words and gets two details; document 0 holds only a and gets one.
  // Document 2 has b but lacks the required a, so explaining it is an error.
  auto e = w->explain(seg, 1).value();
  EXPECT_EQ(e.description(), "BooleanClause. sum of ...");
  ASSERT_TRUE(e.details());
  EXPECT_EQ(e.details()->size(), 2u);
  EXPECT_EQ(w->explain(seg, 0)->details()->size(), 1u);
  EXPECT_EQ(w->explain(seg, 2).error().display(), "An invalid argument was passed: 'Document #(2) does not match'");
  auto off = build({{{Occur::Must, "a"}, {Occur::Should, "b"}}})->weight(EnableScoring::disabled(searcher.schema())).value();
  EXPECT_EQ(off->explain(seg, 0)->description(), "BooleanQuery with no scoring");
}

}  // namespace
}  // namespace lumbra
