#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/collector/top_n.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/query_fixture.h"

namespace lumbra {
namespace {

using namespace lumbra::collector;
using query::DocId;

std::vector<std::pair<float, uint32_t>> sorted(TopNComputer<float, uint32_t> c) {
  std::vector<std::pair<float, uint32_t>> out;
  for (auto& e : std::move(c).into_sorted_vec()) out.emplace_back(e.feature, e.doc);
  return out;
}

TEST(TopNComputer, ThresholdTiesAndNaN) {
  TopNComputer<float, uint32_t> one(1);
  EXPECT_FALSE(one.threshold());
  one.push(1.0f, 5);
  ASSERT_TRUE(one.threshold());  // N kept: the N-th best is the threshold
  EXPECT_EQ(*one.threshold(), 1.0f);
  one.push(3.0f, 6);
  EXPECT_EQ(*one.threshold(), 3.0f);
  one.push(0.5f, 7);
  one.push(3.0f, 8);  // no better than the threshold, and later: dropped
  one.push(std::nanf(""), 9);
  EXPECT_EQ(*one.threshold(), 3.0f);
  one.push(3.0f, 2);  // as good and earlier: ranks first
  EXPECT_EQ(sorted(std::move(one)), (std::vector<std::pair<float, uint32_t>>{{3.0f, 2}}));

  // A limit far above the matches reserves no room for all of it.
  TopNComputer<float, uint32_t> huge(std::numeric_limits<size_t>::max() / 2);
  huge.push(1.0f, 3);
  huge.push(2.0f, 4);
  EXPECT_FALSE(huge.threshold());
  EXPECT_EQ(sorted(std::move(huge)), (std::vector<std::pair<float, uint32_t>>{{2.0f, 4}, {1.0f, 3}}));

  TopNComputer<float, uint32_t> none(0);
  none.push(1.0f, 1);
  EXPECT_FALSE(none.threshold());
  EXPECT_TRUE(sorted(std::move(none)).empty());

  TopNComputer<float, uint32_t> ties(3);
  for (uint32_t d : {9u, 4u, 7u, 1u, 8u}) ties.push(2.0f, d);
  ties.push(5.0f, 6);
  EXPECT_EQ(sorted(std::move(ties)), (std::vector<std::pair<float, uint32_t>>{{5.0f, 6}, {2.0f, 1}, {2.0f, 4}}));

  // Many entries: the result is the true best N whatever the arrival order.
  std::mt19937 rng(5);
  std::vector<std::pair<float, uint32_t>> all;
  TopNComputer<float, uint32_t> many(7);
  for (uint32_t d = 0; d < 1000; ++d) {
    float s = static_cast<float>(rng() % 100);
    all.emplace_back(s, d);
    many.push(s, d);
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  all.resize(7);
  EXPECT_EQ(sorted(std::move(many)), all);
}

TEST(TopDocs, MergeOrdersBySegmentThenDocAndAppliesOffset) {
  auto td = TopDocs::with_limit(2).value().and_offset(1);
  std::vector<std::vector<ScoredAddress>> fruits = {
      {{1.0f, {0, 5}}, {2.0f, {0, 9}}},
      {{2.0f, {1, 0}}, {3.0f, {1, 3}}},
  };
  auto merged = td.merge_fruits(fruits).value();
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].second, (DocAddress{0, 9}));
  EXPECT_EQ(merged[1].second, (DocAddress{1, 0}));
  EXPECT_FALSE(TopDocs::with_limit(0).ok());
  EXPECT_TRUE(td.merge_fruits({}).value().empty());
}

// The merge ranks what the heap of all fruits' entries would keep: the best limit + offset by score,
// ties by segment then document, whatever the order the fruits hold them in. Scores from a few
// values make ties cross fruits; an infinite low score and a NaN are entries too.
TEST(TopDocs, MergeKeepsWhatOneHeapOfAllEntriesKeeps) {
  const auto heap_merge = [](const std::vector<std::vector<ScoredAddress>>& fruits, size_t limit, size_t offset) {
    TopNComputer<Score, DocAddress> heap(limit + offset);
    for (const auto& f : fruits)
      for (const auto& [s, a] : f) heap.push(s, a);
    std::vector<ScoredAddress> out;
    auto kept = std::move(heap).into_sorted_vec();
    for (size_t i = offset; i < kept.size(); ++i) out.emplace_back(kept[i].feature, kept[i].doc);
    return out;
  };
  struct Case {
    size_t limit, offset, fruits, per_fruit, values;
    bool odd_scores;
  };
  const Case cases[] = {{1, 0, 3, 50, 4, false},      {10, 0, 8, 300, 3, false}, {1000, 0, 8, 1000, 20, false},
                        {1000, 0, 2, 300, 5, false},  {5, 3, 4, 40, 2, true},    {50, 10, 6, 100, 7, true},
                        {100, 0, 1, 500, 9, false},   {7, 0, 5, 0, 3, false}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<std::vector<ScoredAddress>> fruits(c.fruits);
    for (uint32_t ord = 0; ord < c.fruits; ++ord) {
      for (uint32_t doc = 0; doc < c.per_fruit; ++doc) {
        Score s = static_cast<Score>(rng() % c.values);
        if (c.odd_scores && rng() % 17 == 0) s = -std::numeric_limits<Score>::infinity();
        fruits[ord].emplace_back(s, DocAddress{ord, doc});
      }
      std::shuffle(fruits[ord].begin(), fruits[ord].end(), rng);
    }
    auto td = TopDocs::with_limit(c.limit).value().and_offset(c.offset);
    EXPECT_EQ(td.merge_fruits(fruits).value(), heap_merge(fruits, c.limit, c.offset))
        << c.limit << " " << c.offset << " " << c.fruits;
  }
  // A NaN ranks nowhere in that order: what the heap makes of it stays.
  const std::vector<std::vector<ScoredAddress>> odd = {{{2.0f, {0, 1}}, {std::nanf(""), {0, 2}}},
                                                       {{3.0f, {1, 0}}, {1.0f, {1, 4}}}};
  const auto got = TopDocs::with_limit(2).value().merge_fruits(odd).value();
  const auto want = heap_merge(odd, 2, 0);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, want[i].second) << i;
}

// Deleted documents never reach the result, pruned or not.
TEST(TopDocs, DeletedDocumentsSkipped) {
  std::vector<std::vector<std::string>> docs;
  for (int i = 0; i < 400; ++i) docs.push_back(std::vector<std::string>(1 + i % 5, "a"));
  std::vector<DocId> deleted;
  for (DocId d = 0; d < 400; d += 5) deleted.push_back(d + 4);  // the ones with the highest frequency
  auto seg = std::make_shared<testing::MemSegment>(docs, deleted);
  auto searcher = testing::searcher_of({seg});
  query::TermQuery q(testing::body("a"), RecordOption::WithFreqs);
  for (bool prune : {true, false}) {
    auto td = TopDocs::with_limit(20).value();
    auto got = searcher.search(q, prune ? td : td.without_pruning()).value();
    ASSERT_EQ(got.size(), 20u);
    for (auto& [s, a] : got) EXPECT_TRUE(seg->is_alive(a.doc_id)) << a.doc_id;
    EXPECT_EQ(got[0].second.doc_id, 3u);
  }
}

// Segments searched one after another start from the threshold the earlier ones set. The answer
// must be exactly that of offering every match, scores to the bit (the pruned union sums in
// clause order as the plain one does) and ties (equal documents) going to the lower address,
// with an offset too, and on an executor's threads.
TEST(TopDocs, ThresholdCarriedAcrossSegmentsKeepsTheAnswer) {
  std::mt19937 rng(58);
  std::vector<std::shared_ptr<testing::MemSegment>> segs;
  for (int s = 0; s < 8; ++s) {
    auto docs = testing::random_docs(rng, 60 + s * 7, 6, 6);
    // Copies of one document in every segment: equal scores across segments.
    for (int i = 0; i < 4; ++i) docs.push_back({"w1", "w2", "w2"});
    segs.push_back(std::make_shared<testing::MemSegment>(docs, std::vector<DocId>{DocId(s)}));
  }
  std::vector<query::BooleanQuery::Clause> cs;
  for (const char* w : {"w1", "w2", "w4"})
    cs.push_back({query::Occur::Should, std::make_unique<query::TermQuery>(testing::body(w), RecordOption::WithFreqs)});
  query::BooleanQuery or_query(std::move(cs));
  query::TermQuery term_query(testing::body("w2"), RecordOption::WithFreqs);
  auto pool = core::Executor::multi_thread(3, "test-search").value();
  for (const query::Query* q : {static_cast<const query::Query*>(&or_query), static_cast<const query::Query*>(&term_query)}) {
    for (size_t k : {1u, 3u, 10u, 40u}) {
      for (size_t offset : {0u, 5u}) {
        auto td = TopDocs::with_limit(k).value().and_offset(offset);
        auto want = testing::searcher_of(segs).search(*q, td.without_pruning()).value();
        auto got = testing::searcher_of(segs).search(*q, td).value();
        auto threaded = testing::searcher_of(segs, pool).search(*q, td).value();
        SCOPED_TRACE(q->debug() + " k " + std::to_string(k) + " offset " + std::to_string(offset));
        EXPECT_EQ(got, want);
        EXPECT_EQ(threaded, want);
      }
    }
  }
}

// A weight that walks as `inner` does, with the segment hints it is given, noting the order the
// segments come to it in.
class Hinted final : public query::Weight {
 public:
  Hinted(const query::Weight& inner, std::vector<query::Score> hints) : inner_(inner), hints_(std::move(hints)) {}
  LResult<query::ScorerPtr> scorer(const query::SegmentView& r, float boost) const override { return inner_.scorer(r, boost); }
  LResult<query::Explanation> explain(const query::SegmentView& r, DocId d) const override { return inner_.explain(r, d); }
  LResult<void> for_each(const query::SegmentView& r, const query::DocCallback& cb) const override {
    return inner_.for_each(r, cb);
  }
  LResult<void> for_each_pruning(query::Score t, const query::SegmentView& r, const query::PruningCallback& cb) const override {
    return inner_.for_each_pruning(t, r, cb);
  }
  LResult<void> for_each_pruning_segments(std::span<const std::shared_ptr<const query::SegmentView>> segments,
                                          const query::SegmentStart& start, const query::PruningCallback& cb) const override {
    for (const auto& s : segments) walked.push_back(s.get());
    return inner_.for_each_pruning_segments(segments, start, cb);
  }
  bool segment_hints(std::span<const std::shared_ptr<const query::SegmentView>>, std::span<query::Score> out) const override {
    if (hints_.empty()) return false;
    std::copy(hints_.begin(), hints_.end(), out.begin());
    return true;
  }
  mutable std::vector<const query::SegmentView*> walked;

 private:
  const query::Weight& inner_;
  std::vector<query::Score> hints_;
};

// Segments walked out of their order, best hint first and equal hints in order: the top is the
// same as offering every match. Every segment holds copies of one document (equal scores), more
// than the top keeps, so the threshold is mostly such a copy's score from a later segment: an
// earlier segment's copies, walked after it, rank before it and must still be taken.
TEST(TopDocs, SegmentsWalkedByTheirHintsKeepTiesToTheLowerAddress) {
  std::mt19937 rng(7);
  auto segments = [&](size_t n) {
    std::vector<std::shared_ptr<testing::MemSegment>> segs;
    for (size_t s = 0; s < n; ++s) {
      auto docs = testing::random_docs(rng, 150 + 40 * (s % 5), 4, 8);
      for (int i = 0; i < 6; ++i) docs.insert(docs.begin() + 20 * i, {"w0", "w1", "w1"});
      segs.push_back(std::make_shared<testing::MemSegment>(docs, std::vector<DocId>{DocId(3 + s)}));
    }
    return testing::searcher_of(segs);
  };
  struct Case {
    std::vector<query::Score> hints;
    std::vector<size_t> order;
  };
  const auto few = segments(5);
  const auto many = segments(19);  // more than the walk orders in place
  std::vector<query::Score> many_hints;
  std::vector<size_t> many_order;
  for (size_t s = 0; s < 19; ++s) many_hints.push_back(static_cast<query::Score>(s % 4));
  for (size_t h = 4; h-- > 0;)
    for (size_t s = 0; s < 19; ++s)
      if (s % 4 == h) many_order.push_back(s);
  const std::vector<std::pair<const core::SegmentSearcher*, std::vector<Case>>> searches = {
      {&few,
       {
           {{}, {0, 1, 2, 3, 4}},
           {{0, 1, 0, 5, 2}, {3, 4, 1, 0, 2}},
           {{1, 2, 3, 4, 5}, {4, 3, 2, 1, 0}},
           {{std::numeric_limits<query::Score>::lowest(), 0, 0, 0, 9}, {4, 1, 2, 3, 0}},
       }},
      {&many, {{many_hints, many_order}}},
  };
  for (const auto& [searcher, cases] : searches) {
    const auto& views = searcher->segments();
    for (const char* word : {"w1", "w0"}) {
      query::TermQuery q(testing::body(word), RecordOption::WithFreqs);
      auto inner = q.weight(query::EnableScoring::enabled(searcher->schema(), *searcher)).value();
      for (const auto& c : cases) {
        for (size_t k : {1u, 3u, 7u, 40u}) {
          for (size_t offset : {0u, 2u}) {
            SCOPED_TRACE(std::string(word) + " segments " + std::to_string(views.size()) + " k " + std::to_string(k) +
                         " offset " + std::to_string(offset) + " first " + std::to_string(c.order[0]));
            const Hinted w(*inner, c.hints);
            auto td = TopDocs::with_limit(k).value().and_offset(offset);
            auto got = td.collect_in_order(w, views).value();
            EXPECT_EQ(got, td.without_pruning().collect_in_order(*inner, views).value());
            ASSERT_EQ(w.walked.size(), views.size());
            for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(w.walked[i], views[c.order[i]].get()) << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumbra
