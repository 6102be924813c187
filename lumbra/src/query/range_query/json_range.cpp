#include "lumbra/src/query/range_query/json_range.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumbra::query {

using columns::ColumnType;

namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

uint64_t f64_form(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b & kSign) ? ~b : (b | kSign);
}

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The inner value of a JSON term (type code + value bytes), or nothing without an end of path.
std::optional<std::vector<uint8_t>> inner_value(const Term& t) {
  auto bytes = t.serialized_value_bytes();
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  if (end == bytes.end() || end + 1 == bytes.end()) return std::nullopt;
  return std::vector<uint8_t>(end + 1, bytes.end());
}

// One bound on an integer column whose values run from lo to hi (in f64 terms), as an included
// u64 position in the column's value space; nullopt when nothing can match from this side.
// `lower` picks rounding up (lower bound) or down (upper bound).
std::optional<uint64_t> f64_on_integer(double v, bool is_lower, bool is_signed) {
  if (std::isnan(v)) return std::nullopt;
  const double lo = is_signed ? -9223372036854775808.0 : 0.0;
  const double hi = is_signed ? 9223372036854775808.0 : 18446744073709551616.0;  // exclusive
  double r = is_lower ? std::ceil(v) : std::floor(v);
  if (is_lower) {
    if (r < lo) return 0;
    if (r >= hi) return std::nullopt;
  } else {
    if (r >= hi) return kTop;
    if (r < lo) return std::nullopt;
  }
  if (is_signed) return static_cast<uint64_t>(static_cast<int64_t>(r)) ^ kSign;
  return static_cast<uint64_t>(r);
}

std::optional<uint64_t> convert(const ValueBytes& b, bool is_lower, ColumnType column) {
  const Type t = b.typ();
  if (t == Type::U64) {
    const uint64_t v = *b.as_u64();
    if (column == ColumnType::U64) return v;
    if (column == ColumnType::I64) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        if (is_lower) return std::nullopt;
        return kTop;
      }
      return v ^ kSign;
    }
    return f64_form(static_cast<double>(v));
  }
  if (t == Type::I64) {
    const int64_t v = *b.as_i64();
    if (column == ColumnType::U64) {
      if (v < 0) {
        if (is_lower) return 0;
        return std::nullopt;
      }
      return static_cast<uint64_t>(v);
    }
    if (column == ColumnType::I64) return static_cast<uint64_t>(v) ^ kSign;
    return f64_form(static_cast<double>(v));
  }
  const double v = *b.as_f64();
  if (column == ColumnType::F64) {
    if (std::isnan(v)) return std::nullopt;
    return f64_form(v);
  }
  return f64_on_integer(v, is_lower, column == ColumnType::I64);
}

LResult<std::vector<uint32_t>> u64_range_docs(const columns::Column<uint64_t>& col, uint64_t start, uint64_t end,
                                              uint32_t max_doc) {
  std::vector<uint32_t> docs;
  if (col.values->num_vals() == 0) return docs;
  start = std::max(start, col.values->min_value());
  if (end < start) return docs;
  col.row_ids_for_value_range(start, end, 0, max_doc, docs);
  return docs;
}

LumbraError unsupported() {
  return LumbraError::invalid_argument("unsupported value bytes type in json term value_bytes Json");
}

}  // namespace

std::string json_term_column_name(const Schema& schema, const Term& term) {
  std::string name = schema.get_field_name(term.field());
  if (auto p = term.value().json_path()) name += '\x01' + *p;
  return name;
}

std::optional<U64Bounds> json_numeric_bounds(const ValueBytes& lower, const ValueBytes& upper, ColumnType column) {
  auto s = convert(lower, true, column);
  auto e = convert(upper, false, column);
  if (!s || !e || *e < *s) return std::nullopt;
  return U64Bounds{*s, *e};
}

LResult<std::vector<uint32_t>> json_range_docs(const columns::ColumnarReader& columnar, const std::string& column,
                                               const Term& lower, const Term& upper, uint32_t max_doc) {
  auto lo = inner_value(lower);
  auto hi = inner_value(upper);
  if (!lo || !hi) return fail(unsupported());
  const ValueBytes lv(*lo), hv(*hi);
  if (!is_valid_type_code((*lo)[0]) || !is_valid_type_code((*hi)[0])) return fail(unsupported());
  const Type t = lv.typ();
  auto handles = columnar.read_columns(column);
  if (!handles.ok()) return fail(LumbraError(std::move(handles).error()));
  auto pick = [&](std::initializer_list<ColumnType> allowed) -> const columns::DynamicColumnHandle* {
    for (const auto& h : *handles)
      if (std::find(allowed.begin(), allowed.end(), h.column_type()) != allowed.end()) return &h;
    return nullptr;
  };
  auto open_u64 = [&](const columns::DynamicColumnHandle& h) -> LResult<columns::Column<uint64_t>> {
    auto c = h.open_u64_lenient();
    if (!c.ok()) return fail(LumbraError(std::move(c).error()));
    return std::move(*c);
  };
  switch (t) {
    case Type::Str: {
      if (hv.typ() != Type::Str) return fail(unsupported());
      const auto* h = pick({ColumnType::Str});
      if (!h) return std::vector<uint32_t>{};
      auto opened = h->open();
      if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
      auto col = columns::as_str_column(std::move(*opened));
      if (!col) return std::vector<uint32_t>{};
      auto ords = col->bytes.dictionary->key_bounds_to_ordinal_bounds(automata::KeyBound::included(lv.value_bytes()),
                                                                      automata::KeyBound::included(hv.value_bytes()));
      if (!ords.ok()) return fail(LumbraError(std::move(ords).error()));
      auto [a, b] = *ords;
      using K = sorted::OrdBound::Kind;
      uint64_t start = a.kind == K::Unbounded ? 0 : a.value + (a.kind == K::Excluded ? 1 : 0);
      if (a.kind == K::Excluded && a.value == kTop) return std::vector<uint32_t>{};
      uint64_t end = kTop;
      if (b.kind == K::Included) end = b.value;
      if (b.kind == K::Excluded) {
        if (b.value == 0) return std::vector<uint32_t>{};
        end = b.value - 1;
      }
      if (start >= col->bytes.num_terms()) return std::vector<uint32_t>{};
      return u64_range_docs(col->bytes.term_ord_column, start, end, max_doc);
    }
    case Type::Date: {
      if (hv.typ() != Type::Date) return fail(unsupported());
      const auto* h = pick({ColumnType::DateTime});
      if (!h) return std::vector<uint32_t>{};
      LUMBRA_TRY_ASSIGN(auto col, open_u64(*h));
      const uint64_t s = be64(lv.value_bytes()), e = be64(hv.value_bytes());
      if (e < s) return std::vector<uint32_t>{};
      return u64_range_docs(col, s, e, max_doc);
    }
    case Type::U64:
    case Type::I64:
    case Type::F64: {
      if (hv.typ() != Type::U64 && hv.typ() != Type::I64 && hv.typ() != Type::F64) return fail(unsupported());
      if (lv.value_bytes().size() != 8 || hv.value_bytes().size() != 8) return fail(unsupported());
      const auto* h = pick({ColumnType::F64, ColumnType::I64, ColumnType::U64});
      if (!h) return std::vector<uint32_t>{};
      auto bounds = json_numeric_bounds(lv, hv, h->column_type());
      if (!bounds) return std::vector<uint32_t>{};
      LUMBRA_TRY_ASSIGN(auto col, open_u64(*h));
      return u64_range_docs(col, bounds->start, bounds->end, max_doc);
    }
    default: return fail(unsupported());
  }
}

}  // namespace lumbra::query
