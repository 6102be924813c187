// Column indexes: which rows have values and at which value indexes. Full (one value per row),
// Optional (a compressed set of non-null rows with rank/select), Multivalued (an optional index of
// the rows with values plus their start offsets), and Empty (merge-only, never stored).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "lumbra/columns/column_values.h"

namespace lumbra::columns {

enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

inline constexpr uint32_t DENSE_BLOCK_THRESHOLD = 5120;
inline constexpr uint32_t DENSE_BLOCK_NUM_BYTES = 10240;

struct BlockMeta {
  bool dense = false;
  uint16_t num_entries = 0;
  uint32_t non_null_rows_before_block = 0;
  uint32_t start_byte_offset = 0;
};

class OptionalIndex;

class SelectCursor {
 public:
  explicit SelectCursor(const OptionalIndex& idx) : idx_(&idx) {}
  // The non-null row holding value index `rank`; ranks of successive calls must not decrease.
  uint32_t select(uint32_t rank);

 private:
  void load_block(size_t block);
  const OptionalIndex* idx_;
  size_t block_ = 0;
  uint32_t block_first_rank_ = 0;
  std::optional<uint32_t> next_block_rank_ = 0;  // 0: the first call looks the block up
  uint32_t block_first_row_ = 0;
  const uint8_t* bytes_ = nullptr;
  bool dense_ = false;
  uint32_t mini_block_ = 0;
};

class OptionalIndex {
 public:
  OptionalIndex() : metas_(std::make_shared<std::vector<BlockMeta>>()) {}
  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  bool contains(uint32_t row) const;
  uint32_t rank(uint32_t row) const;
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  SelectCursor select_cursor() const { return SelectCursor(*this); }
  // Non-null rows in increasing order.
  template <class F>
  void for_each_row(F&& f) const {
    SelectCursor c = select_cursor();
    for (uint32_t r = 0; r < num_non_null_rows_; ++r) f(c.select(r));
  }
  std::vector<uint32_t> rows() const;
  const std::vector<BlockMeta>& block_metas() const { return *metas_; }

 private:
  friend class SelectCursor;
  friend IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);
  std::optional<uint32_t> block_rank(const BlockMeta& m, uint16_t offset, bool* present) const;
  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> metas_;
};

// Writes the byte form of the set of non-null rows (strictly increasing, below num_rows).
IoResult<void> serialize_optional_index(const Source<uint32_t>& non_null_rows, uint32_t num_rows, Write& out);
// The dense form of one block's sorted in-block offsets: 1,024 records of (u64 bitmap, u16 rank).
void serialize_dense_block(std::span<const uint16_t> offsets, std::vector<uint8_t>& out);
IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);

class MultivaluedIndex {
 public:
  bool version1 = false;
  OptionalIndex optional_index;             // current layout only
  ColumnValuesPtr<uint32_t> start_index_column;

  std::pair<uint32_t, uint32_t> range(uint32_t row) const;
  std::pair<uint32_t, uint32_t> select(uint32_t row_start, uint32_t row_end) const;
  bool has_value(uint32_t row) const;
  void select_batch(uint32_t docid_start, std::vector<uint32_t>& ranks) const;
  uint32_t num_docs() const;
};

IoResult<MultivaluedIndex> open_multivalued_index(OwnedBytes bytes, uint32_t format_version);

struct EmptyIndex {
  uint32_t num_docs = 0;
};
struct FullIndex {};

class ColumnIndex {
 public:
  enum class Kind { Empty, Full, Optional, Multivalued };
  ColumnIndex() : v_(FullIndex{}) {}
  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(EmptyIndex{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(FullIndex{}); }
  static ColumnIndex optional(OptionalIndex idx) { return ColumnIndex(std::move(idx)); }
  static ColumnIndex multivalued(MultivaluedIndex idx) { return ColumnIndex(std::move(idx)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const EmptyIndex& as_empty() const { return std::get<EmptyIndex>(v_); }
  const OptionalIndex& as_optional() const { return std::get<OptionalIndex>(v_); }
  const MultivaluedIndex& as_multivalued() const { return std::get<MultivaluedIndex>(v_); }

  bool has_value(uint32_t row) const;
  // Cardinality of the stored kinds; Empty gives Optional with rows, Full without.
  Cardinality own_cardinality() const;

 private:
  template <class V>
  explicit ColumnIndex(V v) : v_(std::move(v)) {}
  std::variant<EmptyIndex, FullIndex, OptionalIndex, MultivaluedIndex> v_;
};

// Value indexes [start, end) of one row.
std::pair<uint32_t, uint32_t> column_index_value_row_ids(const ColumnIndex& idx, uint32_t row);
// Value indexes of the rows [row_start, row_end).
std::pair<uint32_t, uint32_t> column_index_select(const ColumnIndex& idx, uint32_t row_start, uint32_t row_end);
// Ascending value indexes to the ascending distinct rows owning them, in place.
void column_index_select_batch(const ColumnIndex& idx, uint32_t docid_start, std::vector<uint32_t>& ranks);
inline void drop_column_index(ColumnIndex& idx) { idx = ColumnIndex(); }

// What serialize_column_index writes. Sources are walked as often as needed.
struct ColumnIndexInput {
  Cardinality cardinality = Cardinality::Full;
  std::shared_ptr<const Source<uint32_t>> rows;           // Optional: non-null rows; Multivalued: rows with values
  uint32_t num_rows = 0;
  std::shared_ptr<const Source<uint32_t>> start_offsets;  // Multivalued only
  static ColumnIndexInput full() { return {}; }
};

// Returns the number of bytes written (code byte and body).
IoResult<uint32_t> serialize_column_index(const ColumnIndexInput& input, Write& out);
IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t format_version);

// A source over an owned vector.
template <class T>
class VecSource final : public Source<T> {
 public:
  explicit VecSource(std::vector<T> v) : v_(std::move(v)) {}
  void walk(const std::function<void(std::span<const T>)>& sink) const override { SpanSource<T>(v_).walk(sink); }

 private:
  std::vector<T> v_;
};

}  // namespace lumbra::columns
