// Ranking of the main search: BM25 nudged by how recently a file changed (at most 4 % either
// way), restricted to an optional set of allowed file ids.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "lumbra/src/collector/top_docs.h"

namespace tessaro_lib::scanner::indexer {

// 1.04 for a file changed today (or in the future), 1.0 at 30 days, 0.96 from 270 days on.
float recency_factor(std::uint64_t modified_time, std::uint64_t now_secs);

namespace detail {
// The highest score whose product with `nudge` (>= 1, rounded as the collector rounds it) is at
// most `x`: the product rises with the score, so every score at or below it is nudged to `x` or
// less. `x` itself when it is not finite.
float highest_nudged_to_at_most(float x, float nudge);
}  // namespace detail

// The nudged scores of some documents of a query that alone bounds the whole search's scores from
// below (a conjunction of some of its clauses): the first documents the segments and parts come to,
// allowed and alive, nudged as RecencyBoostCollector nudges them, until they number `limit` in all,
// when every walk is told to stop. When they reach `limit`, the lowest of their best `limit` is a
// floor at least `limit` documents of the whole search reach. One collector serves one search: a
// second use takes no document and gives no floor.
class FirstScoresCollector final
    : public lumbra::collector::Collector<std::vector<float>, std::vector<float>> {
 public:
  FirstScoresCollector(std::size_t limit, std::optional<Roaring> allowed, bool disable_recency_boost,
                       std::uint64_t now_secs);
  bool requires_scoring() const override { return true; }
  lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<std::vector<float>>>> for_segment(
      std::uint32_t ord, const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<std::vector<float>> collect_segment(const lumbra::query::Weight& weight, std::uint32_t ord,
                                                      const lumbra::query::SegmentView& reader) const override;
  bool collects_ranges() const override { return true; }
  lumbra::LResult<std::vector<float>> collect_range(const lumbra::query::Weight& weight, std::uint32_t ord,
                                                    const lumbra::query::SegmentView& reader,
                                                    lumbra::query::DocRange range) const override;
  // The floor, or minus infinity when fewer than `limit` documents were found.
  lumbra::LResult<std::vector<float>> merge_fruits(std::vector<std::vector<float>> fruits) const override;

 private:
  std::size_t limit_;
  std::optional<Roaring> allowed_;
  bool disable_boost_;
  std::uint64_t now_;
  mutable std::atomic<std::size_t> found_{0};  // documents taken by every segment and part
};

class RecencyBoostCollector final
    : public lumbra::collector::Collector<std::vector<lumbra::collector::ScoredAddress>,
                                          std::vector<lumbra::collector::ScoredAddress>> {
 public:
  using Fruit = std::vector<lumbra::collector::ScoredAddress>;
  // `now_secs` fixes the clock (tests); absent reads the system clock once per segment. One
  // collector serves one search: the floors it learns hold for that search's scores alone, so a
  // second use fails.
  RecencyBoostCollector(std::size_t limit, std::optional<Roaring> allowed, bool disable_recency_boost,
                        std::optional<std::uint64_t> now_secs = std::nullopt);

  // A floor found before the walk (see FirstScoresCollector): at least `limit` documents of this
  // search score at or above it, nudged. Raises the shared floor, never lowers it.
  void know_floor(float floor) const;
  // Lets the walk guess its floor from the share of `docs` (every segment's documents) it has
  // walked, and skip on the guess. Call before the walk; after it, guess_held tells whether the
  // answer is the one without the guess.
  void guess_floor(std::uint64_t docs) { guess_docs_ = docs; }
  // Whether the merged best are the ones a walk without a guess keeps: no guess was made, or at
  // least `limit` of them reach the highest one made.
  bool guess_held(const Fruit& merged) const;
  // The highest floor guessed (minus infinity: none).
  float guessed() const { return guess_.load(std::memory_order_relaxed); }
  // The highest floor that at least `limit` documents are known to reach, those merged among them:
  // after a failed guess, a walk of the same search may start from it.
  float proven_floor(const Fruit& merged) const;

  bool requires_scoring() const override { return true; }
  lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<Fruit>>> for_segment(
      std::uint32_t ord, const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<Fruit> collect_segment(const lumbra::query::Weight& weight, std::uint32_t ord,
                                         const lumbra::query::SegmentView& reader) const override;
  // Parts of one segment share the floors as segments do: a part's own top bounds only the
  // documents after it in that part, another part's top all documents of the search.
  bool collects_ranges() const override { return true; }
  lumbra::LResult<Fruit> collect_range(const lumbra::query::Weight& weight, std::uint32_t ord,
                                       const lumbra::query::SegmentView& reader,
                                       lumbra::query::DocRange range) const override;
  lumbra::LResult<Fruit> merge_fruits(std::vector<Fruit> fruits) const override;

 private:
  // The scores one segment gave out since the bands were last added to, by band, the bands they
  // fell in, and how many documents it scored since.
  struct BandBatch {
    std::vector<std::uint32_t> counts;
    std::array<std::uint16_t, 64> bands;
    std::uint32_t size = 0, scored = 0;
    // The part's walk has passed the documents before `at`; those before `counted` are in walked_.
    lumbra::query::DocId at = 0, counted = 0;
  };
  void count_score(BandBatch& batch, float score, float floor) const;
  void flush_bands(BandBatch& batch) const;
  void raise_floor_from_bands() const;
  // Refuses a segment (or a part of one) this collector has collected before, in this search or in
  // an earlier one that failed before its merge: its scores are in the bands already, and counting
  // them twice would raise the floor above the true best.
  lumbra::LResult<void> claim_segment(std::uint32_t ord, lumbra::query::DocRange range) const;

  std::size_t limit_;
  std::optional<Roaring> allowed_;
  bool disable_boost_;
  std::optional<std::uint64_t> now_;
  // A floor at least `limit_` documents of all segments reach: a document of any segment below it
  // cannot be among the merged best. It is the best floor one segment's top has reached, or the
  // lowest score of the highest band that the documents scored so far fill to `limit_`: with
  // many segments, no single one's top holds as many good documents as all of them do. Every
  // document's bound reads it, so it keeps a cache line of its own.
  // With a guess, it may also be the highest guess, which no document need reach (see guess_held).
  alignas(64) mutable std::atomic<float> shared_floor_{-std::numeric_limits<float>::infinity()};
  // Counts of the scores every segment has given out so far, by band, added in batches.
  alignas(64) mutable std::atomic<std::uint32_t> bands_used_{0};  // one past the highest band counted
  mutable std::atomic<std::uint64_t> scored_{0};  // documents scored, counted in a band or not
  mutable std::atomic<bool> merged_{false};
  // The floors found (proven_) and guessed (guess_), each the highest so far, and the documents
  // the walks have passed: guess_docs_ of them in all (0: no guess).
  mutable std::atomic<float> proven_{-std::numeric_limits<float>::infinity()};
  mutable std::atomic<float> guess_{-std::numeric_limits<float>::infinity()};
  mutable std::atomic<std::uint64_t> walked_{0};
  mutable std::atomic<unsigned> guess_step_{0};  // the guesses made
  std::uint64_t guess_docs_ = 0;
  mutable std::mutex claimed_mutex_;
  mutable std::set<std::pair<std::uint32_t, lumbra::query::DocId>> claimed_;  // by segment ord and first document
  std::unique_ptr<std::atomic<std::uint32_t>[]> bands_;
};

}  // namespace tessaro_lib::scanner::indexer
