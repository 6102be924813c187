#include "lumbra/src/collector/top_docs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <type_traits>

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
  TopDocsSegmentCollector sc(limit_ + offset_, ord);
  LUMBRA_TRY(collect_pruned(weight, ord, std::array<const query::SegmentView*, 1>{&reader}, sc.computer()));
  return sc.harvest();
}

LResult<std::vector<ScoredAddress>> TopDocs::collect_in_order(
    const query::Weight& weight, std::span<const std::shared_ptr<const query::SegmentView>> segments) const {
  if (!pruning_) return Collector::collect_in_order(weight, segments);
  TopNComputer<Score, DocAddress> top(limit_ + offset_);
  LUMBRA_TRY(collect_pruned(weight, 0, segments, top));
  return take(std::move(top));
}

namespace {
// What a document must beat: the top's lowest score once it is full. A NaN score at the root gives
// no threshold, since nothing compares above it.
template <class Doc>
Score pruning_floor(const TopNComputer<Score, Doc>& top) {
  const auto& t = top.threshold();
  return t && !std::isnan(*t) ? *t : std::numeric_limits<Score>::lowest();
}
}  // namespace

template <class Doc, class Segments>
LResult<void> TopDocs::collect_pruned(const query::Weight& weight, uint32_t first_ord, const Segments& segments,
                                      TopNComputer<Score, Doc>& computer) {
  // One pointer captured, so that the callback's std::function needs no allocation of its own; one
  // callback for all the segments, which only tell it their deletes and ord.
  struct State {
    TopNComputer<Score, Doc>& computer;
    const AliveBitSet* alive;
    uint32_t ord;
  } st{computer, nullptr, first_ord};
  const query::PruningCallback cb = [s = &st](DocId d, Score score) {
    if (!s->alive || s->alive->is_alive(d)) {
      if constexpr (std::is_same_v<Doc, DocId>) s->computer.push(score, d);
      else s->computer.push(score, DocAddress{s->ord, d});
    }
    return pruning_floor(s->computer);
  };
  auto start = [&](size_t k) {
    st.alive = segments[k]->alive_bitset();
    st.ord = first_ord + static_cast<uint32_t>(k);
    return pruning_floor(computer);
  };
  // Several segments in order: the weight walks them in one call, keeping its scorers' set-up
  // from one segment to the next.
  if constexpr (std::is_same_v<Segments, std::span<const std::shared_ptr<const query::SegmentView>>>) {
    if (segments.size() > 1) {
      // One pointer captured, as the callback's is.
      const auto* at = &start;
      return weight.for_each_pruning_segments(segments, query::SegmentStart([at](size_t k) { return (*at)(k); }), cb);
    }
  }
  for (size_t k = 0; k < segments.size(); ++k) LUMBRA_TRY(weight.for_each_pruning(start(k), *segments[k], cb));
  return {};
}

std::vector<ScoredAddress> TopDocs::take(TopNComputer<Score, DocAddress> top) const {
  std::vector<ScoredAddress> out;
  auto sorted = std::move(top).into_sorted_vec();
  for (size_t i = offset_; i < sorted.size(); ++i) out.emplace_back(sorted[i].feature, sorted[i].doc);
  return out;
}

LResult<std::vector<ScoredAddress>> TopDocs::merge_fruits(std::vector<std::vector<ScoredAddress>> fruits) const {
  // The best limit + offset of all fruits, ranked as the heap ranks them (higher score, then lower
  // address): one selection over them all, where pushing thousands through the heap took most of
  // the merge. A NaN score has no place in that order, so the heap ranks those.
  size_t total = 0;
  bool nan = false;
  for (const auto& f : fruits) {
    total += f.size();
    for (const auto& e : f) nan |= std::isnan(e.first);
  }
  if (nan) {
    TopNComputer<Score, DocAddress> merged(limit_ + offset_);
    for (auto& f : fruits)
      for (auto& [s, a] : f) merged.push(s, a);
    return take(std::move(merged));
  }
  std::vector<ScoredAddress> all;
  if (fruits.size() == 1) {
    all = std::move(fruits.front());
  } else {
    all.reserve(total);
    for (auto& f : fruits) all.insert(all.end(), f.begin(), f.end());
  }
  const auto better = [](const ScoredAddress& a, const ScoredAddress& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  const size_t keep = std::min(all.size(), limit_ + offset_);
  if (keep < all.size()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
    all.resize(keep);
  }
  std::sort(all.begin(), all.end(), better);
  if (offset_ > 0) all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(offset_, all.size())));
  return all;
}

}  // namespace lumbra::collector
