#include "scanner/indexer/recency_collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/collector/top_n.h"

namespace tessaro_lib::scanner::indexer {

namespace {

using lumbra::collector::DocAddress;
using lumbra::collector::ScoredAddress;

std::uint64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

float recency_factor(std::uint64_t modified_time, std::uint64_t now_secs) {
  const std::uint64_t days = modified_time < now_secs ? (now_secs - modified_time) / 86400 : 0;
  const float r = std::min(1.4f, std::max(0.6f, 1.0f / (static_cast<float>(days) / 30.0f + 1.0f) + 0.5f));
  return 1.0f + 0.1f * (r - 1.0f);
}

RecencyBoostCollector::RecencyBoostCollector(std::size_t limit, std::optional<Roaring> allowed,
                                             bool disable_recency_boost, std::optional<std::uint64_t> now_secs)
    : limit_(std::max<std::size_t>(limit, 1)),
      allowed_(std::move(allowed)),
      disable_boost_(disable_recency_boost),
      now_(now_secs) {}

lumbra::LResult<std::unique_ptr<lumbra::collector::SegmentCollector<RecencyBoostCollector::Fruit>>>
RecencyBoostCollector::for_segment(std::uint32_t, const lumbra::query::SegmentView&) const {
  return lumbra::fail(lumbra::LumbraError::internal("documents are collected by collect_segment"));
}

lumbra::LResult<RecencyBoostCollector::Fruit> RecencyBoostCollector::collect_segment(
    const lumbra::query::Weight& weight, std::uint32_t ord, const lumbra::query::SegmentView& reader) const {
  LUMBRA_TRY_ASSIGN(auto column, reader.fast_u64_column("modified_time"));
  LUMBRA_TRY_ASSIGN(auto modified, reader.fast_u64_first_values("modified_time"));
  LUMBRA_TRY_ASSIGN(auto file_ids, reader.fast_u64_first_values("file_id"));
  if (!modified) return lumbra::fail(lumbra::LumbraError::fast_field_not_available("modified_time"));
  if (!file_ids) return lumbra::fail(lumbra::LumbraError::fast_field_not_available("file_id"));
  // A column with a value for every document is read by document directly: tens of thousands of
  // documents reach this step per segment in a name search.
  const lumbra::columns::ColumnValues<std::uint64_t>* every =
      column && column->index.kind() == lumbra::columns::ColumnIndex::Kind::Full ? column->values.get() : nullptr;
  const auto modified_of = [&](lumbra::query::DocId doc) -> std::uint64_t {
    return every ? every->get_val(doc) : (*modified)(doc).value_or(0);
  };
  const std::uint64_t now = now_ ? *now_ : system_now();
  lumbra::collector::TopNComputer<float, lumbra::query::DocId> top(limit_);
  const auto* alive = reader.alive_bitset();
  // A document's columns are read only when they decide something.
  auto refused = [&](lumbra::query::DocId doc) {
    if (!allowed_) return false;
    const std::uint64_t file_id = (*file_ids)(doc).value_or(0);
    // Ids beyond 32 bits cannot be in the allowed set; their low bits would name another file.
    return file_id > std::numeric_limits<std::uint32_t>::max() || !allowed_->contains(static_cast<std::uint32_t>(file_id));
  };
  // Once the top is full (this segment's, or another's), a document that even the largest nudge
  // could not lift above its lowest score cannot be among the best: the engine is handed that bound
  // and leaves such documents before this step (on the blocks' bounds where it can), and a bound
  // only ever rises. The margin covers the rounding; without the nudge only the rounding is left.
  const float largest_nudge = disable_boost_ ? 1.0f : recency_factor(now, now);
  const float above_largest_nudge = largest_nudge * (1.0f + 1e-4f);
  // The engine's bound is loose (blocks, the margin): a document it still hands over whose score
  // times the largest nudge stays under a positive floor is left before its column is read or the
  // heap is touched. Below the own top's lowest, the heap would refuse it; below another segment's,
  // that segment keeps `limit_` documents above it. (A negative score is lifted by the smallest
  // nudge, but stays under a positive floor all the same.)
  float floor = -std::numeric_limits<float>::infinity();
  const auto bound = [&] {
    const std::optional<float>& own = top.threshold();
    float seen = shared_floor_.load(std::memory_order_relaxed);
    if (own)
      while (*own > seen && !shared_floor_.compare_exchange_weak(seen, *own, std::memory_order_relaxed)) {
      }
    floor = std::max(own.value_or(-std::numeric_limits<float>::infinity()), seen);
    // A floor of zero or below bounds nothing: a lower score may still be lifted onto it.
    return floor > 0 ? floor / above_largest_nudge : -std::numeric_limits<float>::infinity();
  };
  LUMBRA_TRY(weight.for_each_pruning(bound(), reader, [&](lumbra::query::DocId doc, float score) {
    if (floor > 0 && score * largest_nudge < floor) return bound();
    if (alive && !alive->is_alive(doc)) return bound();
    if (refused(doc)) {
      score = -std::numeric_limits<float>::infinity();
    } else if (!disable_boost_) {
      score *= recency_factor(modified_of(doc), now);
    }
    top.push(score, doc);
    return bound();
  }));
  Fruit out;
  for (auto& e : std::move(top).into_vec()) out.emplace_back(e.feature, DocAddress{ord, e.doc});
  return out;
}

lumbra::LResult<RecencyBoostCollector::Fruit> RecencyBoostCollector::merge_fruits(std::vector<Fruit> fruits) const {
  LUMBRA_TRY_ASSIGN(auto top, lumbra::collector::TopDocs::with_limit(limit_));
  return top.merge_fruits(std::move(fruits));
}

}  // namespace tessaro_lib::scanner::indexer
