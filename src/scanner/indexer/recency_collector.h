// Ranking of the main search: BM25 nudged by how recently a file changed (at most 4 % either
// way), restricted to an optional set of allowed file ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <roaring/roaring.hh>

#include "lumbra/src/collector/top_docs.h"

namespace tessaro_lib::scanner::indexer {

// 1.04 for a file changed today (or in the future), 1.0 at 30 days, 0.96 from 270 days on.
float recency_factor(std::uint64_t modified_time, std::uint64_t now_secs);

class RecencyBoostCollector final
    : public lumbra::collector::Collector<std::vector<lumbra::collector::ScoredAddress>,
                                          std::vector<lumbra::collector::ScoredAddress>> {
 public:
  using Fruit = std::vector<lumbra::collector::ScoredAddress>;
  // `now_secs` fixes the clock (tests); absent reads the system clock once per segment. One
  // collector serves one search: the floors it learns hold for that search's scores alone.
  RecencyBoostCollector(std::size_t limit, std::optional<Roaring> allowed, bool disable_recency_boost,
                        std::optional<std::uint64_t> now_secs = std::nullopt);

  bool requires_scoring() const override { return true; }
  lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<Fruit>>> for_segment(
      std::uint32_t ord, const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<Fruit> collect_segment(const lumbra::query::Weight& weight, std::uint32_t ord,
                                         const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<Fruit> merge_fruits(std::vector<Fruit> fruits) const override;

 private:
  // Counts of the scores every segment has given out so far, by band; the bands' counts are
  // added in runs, and the floor is read from them every so many documents.
  struct BandRun {
    std::uint32_t band = 0, count = 0, since_check = 0;
  };
  void count_score(BandRun& run, float score) const;
  void flush_band(BandRun& run) const;
  void raise_floor_from_bands() const;

  std::size_t limit_;
  std::optional<Roaring> allowed_;
  bool disable_boost_;
  std::optional<std::uint64_t> now_;
  // A floor at least `limit_` documents of all segments reach: a document of any segment below it
  // cannot be among the merged best. It is the best floor one segment's top has reached, or the
  // lowest score of the highest band that the documents scored so far fill to `limit_`: with
  // many segments, no single one's top holds as many good documents as all of them do.
  mutable std::atomic<float> shared_floor_{-std::numeric_limits<float>::infinity()};
  std::unique_ptr<std::atomic<std::uint32_t>[]> bands_;
  mutable std::atomic<std::uint32_t> bands_used_{0};  // one past the highest band counted
  mutable std::atomic<std::uint64_t> counted_{0};
};

}  // namespace tessaro_lib::scanner::indexer
