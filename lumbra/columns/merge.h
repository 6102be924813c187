// Merging the columnar files of several segments: the row order, the merged column index, the
// merged values, the dictionary merge and the merge plan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/columns/column_index.h"
#include "lumbra/columns/columnar_reader.h"

namespace lumbra::columns {

struct RowAddr {
  uint32_t segment = 0;
  uint32_t row = 0;
  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

class MergeRowOrder {
 public:
  // row_ends[i] = rows of segments 0..i.
  static MergeRowOrder stacked(std::vector<uint32_t> row_ends);
  static MergeRowOrder shuffled(std::vector<RowAddr> new_to_old, std::vector<std::optional<AliveBitSet>> alive_rows);

  bool is_stacked() const { return stacked_; }
  uint32_t num_rows() const;
  // Merged row range [start, end) of a stacked segment.
  std::pair<uint32_t, uint32_t> segment_range(size_t segment) const;
  const std::vector<uint32_t>& row_ends() const { return row_ends_; }
  const std::vector<RowAddr>& new_to_old() const { return new_to_old_; }
  const std::vector<std::optional<AliveBitSet>>& alive_rows() const { return alive_rows_; }

 private:
  bool stacked_ = true;
  std::vector<uint32_t> row_ends_;
  std::vector<RowAddr> new_to_old_;
  std::vector<std::optional<AliveBitSet>> alive_rows_;
};

MergeRowOrder stacked_row_order(std::span<const ColumnarReader> readers);

// Merged cardinality of one column over its per-segment indexes.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);
// The merged column index, computed lazily from the segment indexes (which, like the order,
// must outlive the result).
ColumnIndexInput merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);

// The values of one merged column in merged row order; restartable.
class MergedColumnValues final : public Source<uint64_t> {
 public:
  MergedColumnValues(std::span<const ColumnIndex> indexes, std::span<const ColumnValuesPtr<uint64_t>> values,
                     const MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(order) {}
  void walk(const std::function<void(std::span<const uint64_t>)>& sink) const override;

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ColumnValuesPtr<uint64_t>> values_;
  const MergeRowOrder& order_;
};

class MergedColumnValues128 final : public Source<u128> {
 public:
  MergedColumnValues128(std::span<const ColumnIndex> indexes, std::span<const ColumnValuesPtr<Ipv6Addr>> values,
                        const MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(order) {}
  void walk(const std::function<void(std::span<const u128>)>& sink) const override;

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ColumnValuesPtr<Ipv6Addr>> values_;
  const MergeRowOrder& order_;
};

// Writes the whole body of a merged Str or Bytes column.
IoResult<void> merge_dictionary_columns(const ColumnIndexInput& merged_index,
                                        std::span<const std::optional<BytesColumn>> columns,
                                        const MergeRowOrder& order, Write& out);

// Old ordinals used by the alive rows of one segment.
BitSet alive_term_bitset(const BytesColumn& column, const AliveBitSet& alive);

// Numerical conversion of a column; nothing when the values do not fit the target.
std::optional<DynamicColumn> coerce_column_numerical(DynamicColumn column, NumericalType target);
// The stored u64 form of a Bool, I64, U64, F64 or DateTime column.
std::optional<Column<uint64_t>> column_to_u64_view(const DynamicColumn& column);

struct ColumnMergeGroup {
  std::optional<ColumnType> forced_type;
  std::vector<std::optional<DynamicColumnHandle>> slots;
};
using MergeGroupKey = std::pair<std::string, ColumnTypeCategory>;

IoResult<std::map<MergeGroupKey, ColumnMergeGroup>> build_merge_groups(
    std::span<const ColumnarReader> readers, std::span<const std::pair<std::string, ColumnType>> required);

// Writes the merged columnar file of the readers' segments in the given row order.
IoResult<void> merge_columnar(std::span<const ColumnarReader> readers,
                              std::span<const std::pair<std::string, ColumnType>> required_columns,
                              MergeRowOrder order, Write& output);

}  // namespace lumbra::columns
