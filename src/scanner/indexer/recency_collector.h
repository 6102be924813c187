// Ranking of the main search: BM25 nudged by how recently a file changed (at most 4 % either
// way), restricted to an optional set of allowed file ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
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
  // `now_secs` fixes the clock (tests); absent reads the system clock once per segment.
  RecencyBoostCollector(std::size_t limit, std::optional<Roaring> allowed, bool disable_recency_boost,
                        std::optional<std::uint64_t> now_secs = std::nullopt);

  bool requires_scoring() const override { return true; }
  lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<Fruit>>> for_segment(
      std::uint32_t ord, const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<Fruit> collect_segment(const lumbra::query::Weight& weight, std::uint32_t ord,
                                         const lumbra::query::SegmentView& reader) const override;
  lumbra::LResult<Fruit> merge_fruits(std::vector<Fruit> fruits) const override;

 private:
  std::size_t limit_;
  std::optional<Roaring> allowed_;
  bool disable_boost_;
  std::optional<std::uint64_t> now_;
  // The best floor any segment's top has reached: that segment keeps `limit_` documents at or
  // above it, so a document of another segment below it cannot be among the merged best either.
  mutable std::atomic<float> shared_floor_{-std::numeric_limits<float>::infinity()};
};

}  // namespace tessaro_lib::scanner::indexer
