// The best documents by the value of a u64 fast field, ascending or descending; no scores needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumbra/src/collector/collector.h"

namespace lumbra::collector {

// Sets the direction for documents that have a value; those without one come last either way.
enum class Order { Asc, Desc };
using ValuedAddress = std::pair<std::optional<uint64_t>, DocAddress>;

// Holds only settings, so the const methods keep no state between segments.
class TopDocsByField final : public Collector<std::vector<ValuedAddress>, std::vector<ValuedAddress>> {
 public:
  // limit must be at least 1.
  static LResult<TopDocsByField> make(std::string field, Order order, size_t limit, size_t offset = 0);

  bool requires_scoring() const override { return false; }
  // Fails unless the field exists, is fast and has type U64, tested in that order.
  LResult<void> check_schema(const Schema& schema) const override;
  LResult<std::unique_ptr<SegmentCollector<std::vector<ValuedAddress>>>> for_segment(
      uint32_t ord, const query::SegmentView& reader) const override;
  LResult<std::vector<ValuedAddress>> collect_segment(const query::Weight& weight, uint32_t ord,
                                                      const query::SegmentView& reader) const override;
  LResult<std::vector<ValuedAddress>> merge_fruits(std::vector<std::vector<ValuedAddress>> fruits) const override;

 private:
  // Private, so that make can refuse a zero limit first.
  TopDocsByField(std::string f, Order o, size_t limit, size_t offset)
      : field_(std::move(f)), order_(o), heap_len_(limit + offset), offset_(offset) {}
  std::string field_;
  Order order_;
  // limit + offset: one segment may hold the whole skipped part and the page too, so each must
  // keep that many.
  size_t heap_len_;
  size_t offset_;
};

}  // namespace lumbra::collector
