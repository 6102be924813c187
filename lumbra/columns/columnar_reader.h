// Opening a columnar file: the footer, the column directory, column handles and typed columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumbra/base/datetime.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/columns/column_index.h"
#include "lumbra/columns/column_type.h"
#include "lumbra/columns/column_values.h"
#include "lumbra/sorted/sstable.h"

namespace lumbra::columns {

template <class T>
struct Column {
  ColumnIndex index;
  ColumnValuesPtr<T> values;

  uint32_t num_docs() const {
    switch (index.kind()) {
      case ColumnIndex::Kind::Empty: return index.as_empty().num_docs;
      case ColumnIndex::Kind::Full: return values->num_vals();
      case ColumnIndex::Kind::Optional: return index.as_optional().num_rows();
      case ColumnIndex::Kind::Multivalued: return index.as_multivalued().num_docs();
    }
    return 0;
  }
  std::pair<uint32_t, uint32_t> value_row_ids(uint32_t row) const { return column_index_value_row_ids(index, row); }
  std::optional<T> first(uint32_t row) const {
    auto [s, e] = value_row_ids(row);
    if (s >= e) return std::nullopt;
    return values->get_val(s);
  }
  void values_for_row(uint32_t row, std::vector<T>& out) const {
    auto [s, e] = value_row_ids(row);
    for (uint32_t i = s; i < e; ++i) out.push_back(values->get_val(i));
  }
  // Rows of [row_start, row_end) having a value in [lo, hi], ascending and distinct.
  void row_ids_for_value_range(T lo, T hi, uint32_t row_start, uint32_t row_end, std::vector<uint32_t>& out) const {
    out.clear();
    auto [vs, ve] = column_index_select(index, row_start, row_end);
    values->row_ids_in_value_range(lo, hi, vs, ve, out);
    column_index_select_batch(index, row_start, out);
  }
};

class BytesColumn {
 public:
  std::shared_ptr<const sorted::Dictionary> dictionary;
  Column<uint64_t> term_ord_column;

  uint32_t num_docs() const { return term_ord_column.num_docs(); }
  uint64_t num_terms() const { return dictionary->num_terms(); }
  // The bytes of ordinal ord; false when there is no such ordinal.
  IoResult<bool> ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const;
  // The ordinal of a key, if present.
  IoResult<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const;
};

class StrColumn {
 public:
  BytesColumn bytes;
  IoResult<bool> ord_to_str(uint64_t ord, std::string& out) const;
};

using DynamicColumn = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>, Column<Ipv6Addr>,
                                   Column<DateTime>, BytesColumn, StrColumn>;

class DynamicColumnHandle {
 public:
  // num_rows: the file's row count, which the column's index and values must agree with.
  DynamicColumnHandle(FileSlice slice, ColumnType type, uint32_t format_version, uint32_t num_rows)
      : slice_(std::move(slice)), type_(type), format_version_(format_version), num_rows_(num_rows) {}
  ColumnType column_type() const { return type_; }
  const FileSlice& file_slice() const { return slice_; }
  uint32_t format_version() const { return format_version_; }
  IoResult<DynamicColumn> open() const;
  // The column as u64 values whatever its type (stored u64 form, ordinals, compact codes).
  IoResult<Column<uint64_t>> open_u64_lenient() const;

 private:
  FileSlice slice_;
  ColumnType type_;
  uint32_t format_version_;
  uint32_t num_rows_;
};

inline IoResult<DynamicColumn> dynamic_column_handle_open(const DynamicColumnHandle& h) { return h.open(); }

class ColumnarReader {
 public:
  static IoResult<ColumnarReader> open(FileSlice file);
  static IoResult<ColumnarReader> open(OwnedBytes bytes) { return open(FileSlice(std::move(bytes))); }
  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return version_; }
  IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view column_name) const;
  IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> iter_columns() const;

 private:
  ColumnarReader(std::shared_ptr<const sorted::Dictionary> dir, FileSlice data, uint32_t num_rows, uint32_t version)
      : directory_(std::move(dir)), column_data_(std::move(data)), num_rows_(num_rows), version_(version) {}
  IoResult<DynamicColumnHandle> handle_for(std::span<const uint8_t> key, sorted::ByteRange range) const;

  std::shared_ptr<const sorted::Dictionary> directory_;
  FileSlice column_data_;
  uint32_t num_rows_;
  uint32_t version_;
};

// Typed conversions: the column when the variant matches, nothing otherwise.
std::optional<Column<uint64_t>> as_u64_column(DynamicColumn c);
std::optional<StrColumn> as_str_column(DynamicColumn c);
std::optional<BytesColumn> as_bytes_column(DynamicColumn c);
std::optional<Column<Ipv6Addr>> as_ip_column(DynamicColumn c);
ColumnType dynamic_column_type(const DynamicColumn& c);

// Column names are UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace lumbra::columns
