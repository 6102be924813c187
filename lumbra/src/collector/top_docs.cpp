#include "lumbra/src/collector/top_docs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "lumbra/base/owned_bytes.h"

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
// The float next below f (std::nextafter towards -infinity, which GCC leaves a library call); f is
// not NaN.
inline Score float_below(Score f) {
  if (f == 0.0f) return -std::numeric_limits<Score>::denorm_min();
  if (f == -std::numeric_limits<Score>::infinity()) return f;
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return std::bit_cast<Score>(f > 0.0f ? bits - 1 : bits + 1);
}

// What a document must beat: the top's lowest score once it is full. A NaN score at the root gives
// no threshold, since nothing compares above it.
template <class Doc>
Score pruning_floor(const TopNComputer<Score, Doc>& top) {
  const auto& t = top.threshold();
  return t && !std::isnan(*t) ? *t : std::numeric_limits<Score>::lowest();
}

// The same for a document of segment `ord` when the segments are walked out of order: one of an
// earlier segment than the one at the top's last place ranks before it on a tie, so it must only
// reach that score (the first float below it, to beat).
Score pruning_floor_at(const TopNComputer<Score, DocAddress>& top, uint32_t ord) {
  const Score t = pruning_floor(top);
  return t != std::numeric_limits<Score>::lowest() && top.threshold_doc().segment_ord > ord ? float_below(t) : t;
}

// A document the walk found, to the top unless it is deleted.
template <class Doc, class State>
void offer(State& s, DocId d, Score score) {
  if (s.alive && !s.alive->is_alive(d)) return;
  if constexpr (std::is_same_v<Doc, DocId>) s.computer.push(score, d);
  else s.computer.push(score, DocAddress{s.ord, d});
}

using Segments = std::span<const std::shared_ptr<const query::SegmentView>>;

// The segments of a walk in the order it takes them: those the weight hints may hold the best
// documents first (see Weight::segment_hints), ties in the search's order. A few on the stack.
class WalkOrder {
 public:
  // False: the search's own order.
  bool take(const query::Weight& weight, Segments segments) {
    const size_t n = segments.size();
    if (n > kInPlace) {
      heap_hints_.resize(n);
      heap_ords_.resize(n);
      heap_segments_.resize(n);
      hints_ = heap_hints_.data();
      ords_ = heap_ords_.data();
      segments_ = heap_segments_.data();
    }
    if (!weight.segment_hints(segments, std::span<Score>(hints_, n))) return false;
    bool moved = false;
    for (uint32_t k = 0; k < n; ++k) {
      // Stable: a segment passes only those of a lower hint.
      uint32_t j = k;
      for (; j > 0 && hints_[ords_[j - 1]] < hints_[k]; --j) ords_[j] = ords_[j - 1];
      ords_[j] = k;
      moved |= j != k;
    }
    if (!moved) return false;
    if (!segments_) segments_ = own_segments_.emplace().data();
    // Not owned: the search's list holds them for the walk.
    for (size_t k = 0; k < n; ++k) segments_[k] = unowned(segments[ords_[k]]);
    size_ = n;
    return true;
  }
  Segments segments() const { return Segments(segments_, size_); }
  // The search's place of the walk's k-th segment.
  uint32_t ord(size_t k) const { return ords_[k]; }

 private:
  static constexpr size_t kInPlace = 16;
  std::array<Score, kInPlace> own_hints_;
  std::array<uint32_t, kInPlace> own_ords_;
  // Made only for a walk out of order.
  std::optional<std::array<std::shared_ptr<const query::SegmentView>, kInPlace>> own_segments_;
  std::vector<Score> heap_hints_;
  std::vector<uint32_t> heap_ords_;
  std::vector<std::shared_ptr<const query::SegmentView>> heap_segments_;
  Score* hints_ = own_hints_.data();
  uint32_t* ords_ = own_ords_.data();
  std::shared_ptr<const query::SegmentView>* segments_ = nullptr;
  size_t size_ = 0;
};
}  // namespace

template <class Doc, class Segs>
LResult<void> TopDocs::collect_pruned(const query::Weight& weight, uint32_t first_ord, const Segs& segments,
                                      TopNComputer<Score, Doc>& computer) {
  // One pointer captured, so that the callback's std::function needs no allocation of its own; one
  // callback for all the segments, which only tell it their deletes and ord.
  struct State {
    TopNComputer<Score, Doc>& computer;
    const AliveBitSet* alive;
    uint32_t ord;
  } st{computer, nullptr, first_ord};
  const query::PruningCallback cb = [s = &st](DocId d, Score score) {
    offer<Doc>(*s, d, score);
    return pruning_floor(s->computer);
  };
  // Several segments in order: the weight walks them in one call, keeping its scorers' set-up
  // from one segment to the next.
  if constexpr (std::is_same_v<Segs, Segments>) {
    if (segments.size() > 1) {
      WalkOrder order;
      if (order.take(weight, segments)) {
        const query::PruningCallback tied = [s = &st](DocId d, Score score) {
          offer<Doc>(*s, d, score);
          return pruning_floor_at(s->computer, s->ord);
        };
        auto start = [&](size_t k) {
          st.alive = segments[order.ord(k)]->alive_bitset();
          st.ord = first_ord + order.ord(k);
          return pruning_floor_at(computer, st.ord);
        };
        const auto* at = &start;
        return weight.for_each_pruning_segments(order.segments(), query::SegmentStart([at](size_t k) { return (*at)(k); }),
                                                tied);
      }
      auto start = [&](size_t k) {
        st.alive = segments[k]->alive_bitset();
        st.ord = first_ord + static_cast<uint32_t>(k);
        return pruning_floor(computer);
      };
      // One pointer captured, as the callback's is.
      const auto* at = &start;
      return weight.for_each_pruning_segments(segments, query::SegmentStart([at](size_t k) { return (*at)(k); }), cb);
    }
  }
  for (size_t k = 0; k < segments.size(); ++k) {
    st.alive = segments[k]->alive_bitset();
    st.ord = first_ord + static_cast<uint32_t>(k);
    LUMBRA_TRY(weight.for_each_pruning(pruning_floor(computer), *segments[k], cb));
  }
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
