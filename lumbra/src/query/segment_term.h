// A term's entry in one segment, as a search's statistics pass found it: handed on to that
// segment's scorers, so that a search looks each term up once per segment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumbra/src/termdict/term_info.h"

namespace lumbra::postings {
class InvertedIndexReader;
struct DecodedTail;
struct DecodedPositions;
}
namespace lumbra::fieldnorm {
class FieldNormReader;
}

namespace lumbra::query {

struct SegmentTerm {
  // SegmentView::id() of the view that looked it up: an entry is only read by that view.
  uint64_t view = 0;
  // Nothing: the term is absent from the segment.
  std::optional<uint32_t> doc_freq;
  // Where a stored segment found it; kept alive by that segment's reader. Null for other views.
  const postings::InvertedIndexReader* field = nullptr;
  TermInfo info{};
  // The best (length id, frequency) pair of the term's last block, once a cursor of the view worked
  // it out (StoredTermPostings::defer_last_pair).
  bool last_known = false;
  std::optional<std::pair<uint8_t, uint32_t>> last;
  // The average length it was picked under as the block's best (see postings::BlockPair).
  float last_average = 0.0f;
  // That block decoded, kept with its pair where the cursor read it with its frequencies.
  std::shared_ptr<const postings::DecodedTail> tail;
  // The last block of the term's positions, decoded, once a cursor of the view read it.
  std::shared_ptr<const postings::DecodedPositions> positions_tail;
  // Which of the view's kept look-ups this came from (the view's own bookkeeping).
  uint64_t recent = 0;
  // Found among the view's recent look-ups: it carries what the earlier walks of the term there left.
  bool again = false;
  // The field's norms in the segment and its own average length, where the view had them: a scorer
  // reads them here, not through the view for every term. Null: ask the view (also when the field
  // keeps no norms); kept by the view.
  const fieldnorm::FieldNormReader* norms = nullptr;
  float own_average = 0.0f;
  // The best pair the term's full blocks store (under own_average), set with the norms: which
  // segment may hold the best documents, for the order a top-k search walks the segments in.
  std::optional<std::pair<uint8_t, uint32_t>> best;
};

// One term's entries over a search's segments, in the searcher's order. Copies share the entries,
// which no one changes once they are filled: a kept term's entries go to every search of it, and a
// copy of each entry per search moved every entry's reference counts.
class SegmentTerms {
 public:
  SegmentTerms() = default;
  SegmentTerms(SegmentTerms&& o) noexcept : v_(std::move(o.v_)) {}
  SegmentTerms& operator=(SegmentTerms&& o) noexcept {
    v_ = std::move(o.v_);
    next_.store(0, std::memory_order_relaxed);
    return *this;
  }
  // Another's entries (the search hint starts afresh).
  void assign(const SegmentTerms& o) {
    v_ = o.v_;
    next_.store(0, std::memory_order_relaxed);
  }
  void clear() { v_.reset(); }
  void reserve(size_t n) { own().reserve(n); }
  // A new entry at the end, for a look-up to fill.
  SegmentTerm& add() { return own().emplace_back(); }
  void pop() { own().pop_back(); }
  size_t size() const { return v_ ? v_->size() : 0; }
  const SegmentTerm& operator[](size_t i) const { return (*v_)[i]; }
  // The entry from the view with this id, or null. Segments are mostly searched in order, so the
  // search starts where the last one found ended.
  const SegmentTerm* find(uint64_t view) const {
    if (!v_) return nullptr;
    const std::vector<SegmentTerm>& v = *v_;
    const size_t n = v.size();
    size_t at = next_.load(std::memory_order_relaxed);
    for (size_t k = 0; k < n; ++k, ++at) {
      if (at >= n) at = 0;
      if (v[at].view == view) {
        next_.store(at + 1, std::memory_order_relaxed);
        return &v[at];
      }
    }
    return nullptr;
  }

 private:
  // The entries to change: this one's alone, copied first if they are shared.
  std::vector<SegmentTerm>& own() {
    if (!v_) v_ = std::make_shared<std::vector<SegmentTerm>>();
    else if (v_.use_count() > 1) v_ = std::make_shared<std::vector<SegmentTerm>>(*v_);
    return *v_;
  }
  std::shared_ptr<std::vector<SegmentTerm>> v_;
  // Only a hint: segments searched in parallel may move it in any order.
  mutable std::atomic<size_t> next_{0};
};

}  // namespace lumbra::query
