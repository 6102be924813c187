#include "lumbra/src/collector/top_docs.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace lumbra::collector {

std::vector<ScoredAddress> TopDocsSegmentCollector::harvest() {
  std::vector<ScoredAddress> out;
  auto kept = std::move(computer_).into_vec();
  out.reserve(kept.size());
  for (auto& e : kept) out.emplace_back(e.feature, DocAddress{ord_, e.doc});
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
  return collect_pruned(weight, ord, reader, std::nullopt);
}

LResult<std::vector<ScoredAddress>> TopDocs::collect_segment_after(const query::Weight& weight, uint32_t ord,
                                                                   const query::SegmentView& reader,
                                                                   const std::vector<std::vector<ScoredAddress>>& earlier) const {
  if (!pruning_) return Collector::collect_segment(weight, ord, reader);
  const size_t k = limit_ + offset_;
  std::vector<Score> scores;
  size_t n = 0;
  for (const auto& f : earlier) n += f.size();
  scores.reserve(n);
  for (const auto& f : earlier)
    for (const auto& e : f) scores.push_back(e.first);
  std::optional<Score> start;
  if (scores.size() >= k) {
    // The k-th best score; NaN scores give no threshold.
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k - 1), scores.end(), std::greater<Score>());
    const Score t = scores[k - 1];
    if (!std::isnan(t)) start = t;
  }
  return collect_pruned(weight, ord, reader, start);
}

LResult<std::vector<ScoredAddress>> TopDocs::collect_pruned(const query::Weight& weight, uint32_t ord,
                                                            const query::SegmentView& reader, std::optional<Score> start) const {
  constexpr Score lowest = std::numeric_limits<Score>::lowest();
  const Score floor = start.value_or(lowest);
  TopDocsSegmentCollector sc(limit_ + offset_, ord);
  auto& computer = sc.computer();
  // One pointer captured, so that the callback's std::function needs no allocation of its own.
  struct State {
    TopNComputer<Score, DocId>& computer;
    const AliveBitSet* alive;
    Score floor;
  } st{computer, reader.alive_bitset(), floor};
  LUMBRA_TRY(weight.for_each_pruning(floor, reader, [s = &st](DocId d, Score score) {
    if (!s->alive || s->alive->is_alive(d)) s->computer.push(score, d);
    return std::max(s->floor, s->computer.threshold().value_or(std::numeric_limits<Score>::lowest()));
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
