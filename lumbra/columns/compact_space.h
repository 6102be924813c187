// The 128-bit values codec: distinct values are mapped onto dense compact codes by cutting large
// unused gaps out of the 128-bit space; compact codes are bit-packed, the ranges kept in a footer.
#pragma once

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "lumbra/columns/column_values.h"

namespace lumbra::columns {

struct CompactRange {
  u128 first = 0;
  u128 last = 0;
  uint32_t compact_start = 0;
  friend bool operator==(const CompactRange&, const CompactRange&) = default;
};

// Either the compact code of a covered value or, for a value in no range, its insertion index.
struct CompactHit {
  bool found;
  uint32_t value;  // compact code when found, else the number of ranges below the value
};

class CompactSpace {
 public:
  std::vector<CompactRange> ranges;

  CompactHit value_to_compact(u128 value) const;
  u128 compact_to_value(uint32_t compact) const;
  uint32_t amplitude() const;
  uint32_t compact_end(size_t range) const {
    return ranges[range].compact_start + static_cast<uint32_t>(ranges[range].last - ranges[range].first);
  }
  void serialize(std::vector<uint8_t>& out) const;
};

struct Gap {
  u128 start;
  u128 end;  // inclusive
};

CompactSpace compact_space_from_gaps(std::vector<Gap> gaps);
CompactSpace compact_space_from_values(const std::set<u128>& values, uint32_t total_num_values, uint64_t cost_per_gap);

// Writes one 128-bit values block (header, packed codes, footer, footer length).
IoResult<void> serialize_u128_column_values(const Source<u128>& values, Write& out);
IoResult<void> serialize_u128_column_values_vec(const Source<u128>& values, std::vector<uint8_t>& out);

class CompactSpaceReader {
 public:
  static IoResult<std::shared_ptr<const CompactSpaceReader>> open(OwnedBytes bytes_after_header);
  uint32_t get_compact(uint32_t row) const { return static_cast<uint32_t>(bits_.get(row, data_.as_span())); }
  const CompactSpace& space() const { return space_; }
  u128 min_value() const { return min_; }
  u128 max_value() const { return max_; }
  uint32_t num_vals() const { return num_vals_; }
  uint8_t num_bits() const { return bits_.num_bits(); }
  // The rows of [first, end) whose value lies in [from, to]; leaves out as it was when nothing can match.
  void filter_values(u128 from, u128 to, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const;

 private:
  OwnedBytes data_;
  bitpack::PackedBitsReader bits_;
  u128 min_ = 0, max_ = 0;
  CompactSpace space_;
  uint32_t num_vals_ = 0;
};

IoResult<ColumnValuesPtr<Ipv6Addr>> open_u128_ip_column_values(OwnedBytes bytes);
IoResult<ColumnValuesPtr<uint64_t>> open_u128_compact_column_values(OwnedBytes bytes);

}  // namespace lumbra::columns
