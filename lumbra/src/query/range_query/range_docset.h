// Documents of a column with a value in [start, end], scanned in batches of document ids whose size
// doubles from 128 up to 100,000 and falls back to 128 after a far seek.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/query/docset.h"

namespace lumbra::query {

inline constexpr uint32_t RANGE_FIRST_BATCH = 128;
inline constexpr uint32_t RANGE_MAX_BATCH = 100'000;

template <class T>
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(std::shared_ptr<const columns::Column<T>> column, T start, T end)
      : column_(std::move(column)), start_(start), end_(end), num_docs_(column_->num_docs()) {
    loaded_.reserve(32);
    if (start_ <= end_ && start_ <= column_->values->max_value() && end_ >= column_->values->min_value()) {
      next_fetch_start_ = 0;
      fetch_block();
    }
  }

  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }

  DocId advance() override {
    if (cursor_ < loaded_.size()) ++cursor_;
    if (cursor_ >= loaded_.size()) fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_ || target - *last_seek_ >= RANGE_FIRST_BATCH) fetch_horizon_ = RANGE_FIRST_BATCH;
    // Documents before the target are never read from the column.
    if (next_fetch_start_ < target) next_fetch_start_ = target;
    for (;;) {
      auto it = std::lower_bound(loaded_.begin() + static_cast<std::ptrdiff_t>(std::min(cursor_, loaded_.size())),
                                 loaded_.end(), target);
      cursor_ = static_cast<size_t>(it - loaded_.begin());
      if (cursor_ < loaded_.size() || next_fetch_start_ >= num_docs_) break;
      fetch_block();
    }
    last_seek_ = target;
    return doc();
  }

  uint32_t size_hint() const override { return num_docs_ / 10; }
  uint64_t cost() const override { return static_cast<uint64_t>(num_docs_ * 0.8); }

  // Number of ids the next batch scans.
  uint32_t fetch_horizon() const { return fetch_horizon_; }

 private:
  void fetch_block() {
    if (next_fetch_start_ >= num_docs_ || cursor_ < loaded_.size()) return;
    for (;;) {
      uint64_t end = uint64_t{next_fetch_start_} + fetch_horizon_;
      const bool last = end >= num_docs_;
      if (last) end = num_docs_;
      // A multivalued document can close one batch and open the next; it is offered once.
      std::optional<DocId> previous;
      if (!loaded_.empty()) previous = loaded_.back();
      column_->row_ids_for_value_range(start_, end_, next_fetch_start_, static_cast<uint32_t>(end), loaded_);
      cursor_ = 0;
      if (previous)
        while (cursor_ < loaded_.size() && loaded_[cursor_] == *previous) ++cursor_;
      next_fetch_start_ = static_cast<uint32_t>(end);
      if (last) return;
      fetch_horizon_ = std::min(fetch_horizon_ * 2, RANGE_MAX_BATCH);
      if (cursor_ < loaded_.size()) return;
    }
  }

  std::shared_ptr<const columns::Column<T>> column_;
  T start_, end_;
  uint32_t num_docs_;
  std::vector<DocId> loaded_;
  size_t cursor_ = 0;
  uint32_t next_fetch_start_ = TERMINATED;
  uint32_t fetch_horizon_ = RANGE_FIRST_BATCH;
  std::optional<uint32_t> last_seek_;
};

}  // namespace lumbra::query
