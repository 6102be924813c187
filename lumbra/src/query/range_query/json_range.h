// Ranges over the fast columns of one path of a JSON field: the bounds' JSON terms are reduced to
// their typed values and converted into the value space of the path's column.
#pragma once

#include <optional>
#include <vector>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/schema/term.h"

namespace lumbra::query {

// The fast column name of a JSON term: field name, then the term's raw path (segments joined by 0x01).
std::string json_term_column_name(const Schema& schema, const Term& term);

// Bounds on a column's u64 view: none when nothing can match.
struct U64Bounds {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The included JSON bound values converted for a numeric column of type `column` (I64, U64 or
// F64); whole-number bounds keep their meaning on integer columns and fractions round inwards.
std::optional<U64Bounds> json_numeric_bounds(const ValueBytes& lower, const ValueBytes& upper, columns::ColumnType column);

// Documents below max_doc whose value at the JSON path lies in [lower, upper] (both JSON terms of
// one field and path). InvalidArgument for value types that have no column form.
LResult<std::vector<uint32_t>> json_range_docs(const columns::ColumnarReader& columnar, const std::string& column,
                                               const Term& lower, const Term& upper, uint32_t max_doc);

}  // namespace lumbra::query
