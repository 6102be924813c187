// A segment's fast fields by field name: resolves a name (or a dotted path into a JSON field) to a
// column name, checks that the field is fast, and opens the column of the wanted type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/schema/schema.h"

namespace lumbra::fastfield {

// The column name of a path inside a JSON field: the field name, then each segment of the
// path, joined by 0x01; with expand_dots the dots inside the path's segments separate too.
std::string encode_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots);

class FastFieldReaders {
 public:
  static LResult<FastFieldReaders> open(FileSlice columnar_file, Schema schema);
  FastFieldReaders(std::shared_ptr<const columns::ColumnarReader> reader, Schema schema)
      : reader_(std::move(reader)), schema_(std::move(schema)) {}

  const columns::ColumnarReader& columnar() const { return *reader_; }

  LResult<std::optional<std::string>> resolve_field(std::string_view name) const;
  LResult<std::optional<columns::DynamicColumnHandle>> dynamic_column_handle(std::string_view name,
                                                                             columns::ColumnType type) const;
  LResult<columns::Column<uint64_t>> u64(std::string_view name) const;
  LResult<std::optional<columns::StrColumn>> str(std::string_view name) const;
  LResult<std::optional<columns::BytesColumn>> bytes(std::string_view name) const;
  LResult<std::optional<columns::Column<columns::Ipv6Addr>>> ip_addr(std::string_view name) const;
  LResult<std::optional<std::pair<columns::Column<uint64_t>, columns::ColumnType>>> u64_lenient_for_type(
      const std::optional<std::vector<columns::ColumnType>>& allowed, std::string_view name) const;
  LResult<std::optional<std::pair<columns::Column<uint64_t>, columns::ColumnType>>> u64_lenient(
      std::string_view name) const {
    return u64_lenient_for_type(std::nullopt, name);
  }

 private:
  std::shared_ptr<const columns::ColumnarReader> reader_;
  Schema schema_;
};

}  // namespace lumbra::fastfield
