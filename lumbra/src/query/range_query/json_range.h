// Ranges over the fast columns of one path of a JSON field: the bounds' JSON terms are reduced to
// their typed values and converted into the value space of the path's column.
#pragma once

#include <optional>
#include <string>

#include "lumbra/columns/column_type.h"
#include "lumbra/src/query/range_query/range_query.h"

namespace lumbra::query {

// The fast column name of a JSON term: field name, then the term's raw path (segments joined by 0x01).
std::string json_term_column_name(const Schema& schema, const Term& term);

// One bound's typed value (U64, I64 or F64) moved onto a numeric column of type I64, U64 or F64;
// none when nothing can match from that side. Fractions on integer columns round inwards, values
// beyond the column type's range open or close the side.
std::optional<U64Bound> json_numeric_bound(TermBound::Kind kind, const ValueBytes& value, bool is_lower,
                                           columns::ColumnType column);

// The scorer of [lower, upper] over the path's column of `readers`; InvalidArgument for value
// types without a column form.
LResult<ScorerPtr> json_range_scorer(const fastfield::FastFieldReaders& readers, const std::string& column,
                                     const TermBound& lower, const TermBound& upper, float boost);

}  // namespace lumbra::query
