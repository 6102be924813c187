// Keeps the best N entries with a buffer of 2N and a moving threshold instead of a heap.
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

  explicit TopNComputer(size_t top_n) : top_n_(top_n), capacity_(2 * std::max<size_t>(top_n, 1)) { buffer_.reserve(capacity_); }

  void push(Feature feature, Doc doc) {
    if (threshold_ && !Order::better(feature, *threshold_)) return;
    if (buffer_.size() == capacity_) threshold_ = truncate();
    buffer_.push_back(Entry{std::move(feature), std::move(doc)});
  }

  // For entries pushed in the order they rank at equal features (documents by address): once N are
  // kept, the N-th best becomes the threshold, since a later entry that is no better ranks after all
  // of them. Without it the threshold waits for the buffer to fill.
  void settle_in_order() {
    if (buffer_.size() < top_n_ || buffer_.empty()) return;
    if (buffer_.size() > top_n_) truncate();
    Feature worst = std::max_element(buffer_.begin(), buffer_.end(), Better{})->feature;
    if (!threshold_ || Order::better(worst, *threshold_)) threshold_ = std::move(worst);
  }
  const std::optional<Feature>& threshold() const { return threshold_; }
  size_t top_n() const { return top_n_; }

  std::vector<Entry> into_vec() && {
    if (buffer_.size() > top_n_) truncate();
    return std::move(buffer_);
  }
  std::vector<Entry> into_sorted_vec() && {
    if (buffer_.size() > top_n_) truncate();
    std::sort(buffer_.begin(), buffer_.end(), Better{});
    return std::move(buffer_);
  }

 private:
  // A type, not a function pointer, so that the sorts inline it.
  struct Better {
    bool operator()(const Entry& a, const Entry& b) const {
      if (Order::better(a.feature, b.feature)) return true;
      if (Order::better(b.feature, a.feature)) return false;
      return a.doc < b.doc;
    }
  };
  Feature truncate() {
    auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), Better{});
    Feature f = nth->feature;
    buffer_.resize(top_n_);
    return f;
  }

  size_t top_n_;
  size_t capacity_;
  std::vector<Entry> buffer_;
  std::optional<Feature> threshold_;
};

}  // namespace lumbra::collector
