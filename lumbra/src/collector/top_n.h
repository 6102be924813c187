// Keeps the best N entries in a heap whose root is the worst of them: once N are kept, the root is
// the threshold a later entry must beat, exact at every push (pruned walks skip more, and a search
// over many segments needs no re-selection at each segment start).
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace lumbra::collector {

// Higher score first; NaN compares equal to everything.
struct ScoreOrder {
  static bool better(float a, float b) { return a > b; }
};

template <class Feature, class Doc, class Order = ScoreOrder>
class TopNComputer {
 public:
  struct Entry {
    Feature feature;
    Doc doc;
  };

  // The room reserved up front is capped: a limit far above the matches must not allocate for all of it.
  explicit TopNComputer(size_t top_n) : top_n_(top_n) { heap_.reserve(std::min<size_t>(top_n_, 1024)); }

  // Ties rank by document: an entry no better than the threshold that comes earlier in document
  // order still replaces the root.
  void push(Feature feature, Doc doc) {
    if (heap_.size() < top_n_) {
      heap_.push_back(Entry{std::move(feature), std::move(doc)});
      std::push_heap(heap_.begin(), heap_.end(), Better{});
      if (heap_.size() == top_n_) threshold_ = heap_.front().feature;
      return;
    }
    if (top_n_ == 0) return;
    Entry e{std::move(feature), std::move(doc)};
    if (!Better{}(e, heap_.front())) return;
    sift_down_root(std::move(e));
    threshold_ = heap_.front().feature;
  }

  // The feature of the N-th best entry once N are kept.
  const std::optional<Feature>& threshold() const { return threshold_; }
  // The N-th best entry's document, once N are kept: an entry of equal feature ranks before it
  // when its document comes first.
  const Doc& threshold_doc() const { return heap_.front().doc; }
  size_t top_n() const { return top_n_; }

  std::vector<Entry> into_vec() && { return std::move(heap_); }
  std::vector<Entry> into_sorted_vec() && {
    std::sort(heap_.begin(), heap_.end(), Better{});
    return std::move(heap_);
  }

 private:
  // A type, not a function pointer, so that the heap operations inline it. The heap's "largest" is
  // the worst entry.
  struct Better {
    bool operator()(const Entry& a, const Entry& b) const {
      if (Order::better(a.feature, b.feature)) return true;
      if (Order::better(b.feature, a.feature)) return false;
      return a.doc < b.doc;
    }
  };
  // Replaces the root and restores the heap.
  void sift_down_root(Entry e) {
    const size_t n = heap_.size();
    size_t i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && Better{}(heap_[c], heap_[c + 1])) ++c;
      if (!Better{}(e, heap_[c])) break;
      heap_[i] = std::move(heap_[c]);
      i = c;
    }
    heap_[i] = std::move(e);
  }

  size_t top_n_;
  std::vector<Entry> heap_;
  std::optional<Feature> threshold_;
};

}  // namespace lumbra::collector
