#include "lumbra/src/collector/top_docs.h"

namespace lumbra::collector {

std::vector<ScoredAddress> TopDocsSegmentCollector::harvest() {
  std::vector<ScoredAddress> out;
  for (auto& e : std::move(computer_).into_vec()) out.emplace_back(e.feature, DocAddress{ord_, e.doc});
  return out;
}

LResult<TopDocs> TopDocs::with_limit(size_t limit) {
  if (limit < 1) return fail(LumbraError::invalid_argument("Limit must be strictly greater than 0."));
  return TopDocs(limit, 0, true);
}

LResult<std::unique_ptr<SegmentCollector<std::vector<ScoredAddress>>>> TopDocs::for_segment(
    uint32_t ord, const query::SegmentView&) const {
  return std::unique_ptr<SegmentCollector<std::vector<ScoredAddress>>>(
      std::make_unique<TopDocsSegmentCollector>(limit_ + offset_, ord));
}

LResult<std::vector<ScoredAddress>> TopDocs::collect_segment(const query::Weight& weight, uint32_t ord,
                                                             const query::SegmentView& reader) const {
  if (!pruning_) return Collector::collect_segment(weight, ord, reader);
  constexpr Score lowest = std::numeric_limits<Score>::lowest();
  TopDocsSegmentCollector sc(limit_ + offset_, ord);
  auto& computer = sc.computer();
  const AliveBitSet* alive = reader.alive_bitset();
  LUMBRA_TRY(weight.for_each_pruning(lowest, reader, [&](DocId d, Score s) {
    if (!alive || alive->is_alive(d)) computer.push(s, d);
    return computer.threshold().value_or(lowest);
  }));
  return sc.harvest();
}

LResult<std::vector<ScoredAddress>> TopDocs::merge_fruits(std::vector<std::vector<ScoredAddress>> fruits) const {
  std::vector<ScoredAddress> out;
  if (offset_ >= limit_ + offset_) return out;
  TopNComputer<Score, DocAddress> merged(limit_ + offset_);
  for (auto& f : fruits)
    for (auto& [s, a] : f) merged.push(s, a);
  auto sorted = std::move(merged).into_sorted_vec();
  for (size_t i = offset_; i < sorted.size(); ++i) out.emplace_back(sorted[i].feature, sorted[i].doc);
  return out;
}

}  // namespace lumbra::collector
