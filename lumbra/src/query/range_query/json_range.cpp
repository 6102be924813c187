/*
 * Turns a range whose bounds are JSON terms into a scorer over one typed column. json_range_scorer
 * cuts each bound down to a type code and value bytes, checks that both sides can be compared, and
 * picks a column of a fitting type. Strings become dictionary ordinals, dates are read as stored,
 * and numbers go through json_numeric_bound, which may find that a side lets nothing through. All
 * three then meet in u64_range_scorer, so every conversion has to preserve order. A missing column
 * gives an empty scorer, an unsupported type an error.
 */
#include "lumbra/src/query/range_query/json_range.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

using columns::ColumnType;
using Kind = TermBound::Kind;

namespace {

// Flipping the top bit puts signed integers in unsigned order: -1 becomes 2^63 - 1 and 0 becomes
// 2^63.
constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

// Maps a double to an integer that sorts the same way. Positive values get the top bit and so land
// above the negative ones, whose bits are all inverted because a larger magnitude must sort lower.
// 1.0 goes from 0x3FF0000000000000 to 0xBFF0000000000000, and -1.0 from 0xBFF0000000000000 to
// 0x400FFFFFFFFFFFFF.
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

LumbraError unsupported() {
  return LumbraError::invalid_argument("unsupported value bytes type in json term value_bytes Json");
}

// The inner value (type code + value bytes) of a set bound's JSON term.
LResult<std::vector<uint8_t>> inner_value(const TermBound& b) {
  auto bytes = b.term->serialized_value_bytes();
  // The first zero byte ends the path; the type code and the value follow it. The checks below run
  // in this order so that end[1] is read only when it exists.
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  if (b.term->typ() != Type::Json || end == bytes.end() || end + 1 == bytes.end() || !is_valid_type_code(end[1]))
    return fail(unsupported());
  return std::vector<uint8_t>(end + 1, bytes.end());
}

// Rounds a fractional bound into the range and makes it inclusive, whatever its kind was: a lower
// bound of 2.5 becomes "at least 3", an upper one "at most 2". A whole number keeps its kind, so
// "above 2.0" still leaves out 2. No result means that this side rules out every value.
std::optional<U64Bound> f64_on_integer(Kind kind, double v, bool is_lower, bool is_signed) {
  if (std::isnan(v)) return std::nullopt;
  const double lo = is_signed ? -9223372036854775808.0 : 0.0;
  // Both limits are exact as doubles, which the largest 64-bit integer is not. Comparing with them
  // first keeps the casts in encode within the integer type, outside of which they are undefined.
  const double hi = is_signed ? 9223372036854775808.0 : 18446744073709551616.0;  // first value past the type
  auto encode = [&](double r) {
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(r)) ^ kSign : static_cast<uint64_t>(r);
  };
  if (is_lower) {
    if (v < lo) return U64Bound{};
    if (v >= hi) return std::nullopt;
    const double r = std::ceil(v);
    if (r != v) return r >= hi ? std::nullopt : std::optional<U64Bound>(U64Bound{Kind::Included, encode(r)});
    return U64Bound{kind, encode(r)};
  }
  if (v >= hi) return U64Bound{Kind::Included, kTop};
  if (v < lo) return std::nullopt;
  const double r = std::floor(v);
  if (r != v) return r < lo ? std::nullopt : std::optional<U64Bound>(U64Bound{Kind::Included, encode(r)});
  return U64Bound{kind, encode(r)};
}

U64Bound from_ord(const sorted::OrdBound& b) {
  switch (b.kind) {
    case sorted::OrdBound::Kind::Included: return {Kind::Included, b.value};
    case sorted::OrdBound::Kind::Excluded: return {Kind::Excluded, b.value};
    case sorted::OrdBound::Kind::Unbounded: break;
  }
  return {};
}

}  // namespace

std::string json_term_column_name(const Schema& schema, const Term& term) {
  std::string name = schema.get_field_name(term.field());
  // A term without a path keeps the plain field name.
  if (auto p = term.value().json_path()) name += '\x01' + *p;
  return name;
}

std::optional<U64Bound> json_numeric_bound(Kind kind, const ValueBytes& value, bool is_lower, ColumnType column) {
  if (kind == Kind::Unbounded) return U64Bound{};
  const Type t = value.typ();
  if (t == Type::U64) {
    const uint64_t v = *value.as_u64();
    if (column == ColumnType::U64) return U64Bound{kind, v};
    if (column == ColumnType::I64) {
      // Such a value lies above every i64, so as a lower bound it excludes everything and as an
      // upper bound nothing.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return is_lower ? std::nullopt : std::optional<U64Bound>(U64Bound{});
      return U64Bound{kind, v ^ kSign};
    }
    return U64Bound{kind, f64_form(static_cast<double>(v))};
  }
  if (t == Type::I64) {
    const int64_t v = *value.as_i64();
    if (column == ColumnType::U64) {
      // A negative bound lies below every u64: "at least -3" leaves the side open, "at most -3"
      // matches nothing.
      if (v < 0) return is_lower ? std::optional<U64Bound>(U64Bound{}) : std::nullopt;
      return U64Bound{kind, static_cast<uint64_t>(v)};
    }
    if (column == ColumnType::I64) return U64Bound{kind, static_cast<uint64_t>(v) ^ kSign};
    return U64Bound{kind, f64_form(static_cast<double>(v))};
  }
  // Anything that is neither U64 nor I64 must be F64 by now; json_range_scorer checks this before
  // it calls.
  const double v = *value.as_f64();
  if (column == ColumnType::F64) {
    // Without this test a NaN would be encoded like a number and sort beyond infinity.
    if (std::isnan(v)) return std::nullopt;
    return U64Bound{kind, f64_form(v)};
  }
  return f64_on_integer(kind, v, is_lower, column == ColumnType::I64);
}

LResult<ScorerPtr> json_range_scorer(const fastfield::FastFieldReaders& readers, const std::string& column,
                                     const TermBound& lower, const TermBound& upper, float boost) {
  std::optional<std::vector<uint8_t>> lo, hi;
  if (lower.kind != Kind::Unbounded) {
    LUMBRA_TRY_ASSIGN(auto v, inner_value(lower));
    lo = std::move(v);
  }
  if (upper.kind != Kind::Unbounded) {
    LUMBRA_TRY_ASSIGN(auto v, inner_value(upper));
    hi = std::move(v);
  }
  // At least one bound must be set, because the type is taken from the lower one or, failing that,
  // from the upper.
  const Type t = ValueBytes(lo ? *lo : *hi).typ();
  auto type_of = [](const std::optional<std::vector<uint8_t>>& v, Type fallback) {
    return v ? ValueBytes(*v).typ() : fallback;
  };
  const bool numeric = t == Type::U64 || t == Type::I64 || t == Type::F64;
  // Numeric types may be mixed, such as a U64 lower bound with an F64 upper one; strings and dates
  // need the same type on both sides. The size of 9 is the type code plus the eight value bytes
  // read later. An unset side takes the type of the other and fits.
  auto fits = [&](const std::optional<std::vector<uint8_t>>& v) {
    const Type x = type_of(v, t);
    if (numeric) return (x == Type::U64 || x == Type::I64 || x == Type::F64) && (!v || v->size() == 9);
    return x == t && (t != Type::Date || !v || v->size() == 9);
  };
  if ((!numeric && t != Type::Str && t != Type::Date) || !fits(lo) || !fits(hi)) return fail(unsupported());

  auto handles = readers.columnar().read_columns(column);
  if (!handles.ok()) return fail(LumbraError(std::move(handles).error()));
  // Gives the first handle whose type is allowed, in the order of the columns read; the order of
  // the list expresses no preference. The pointer is into handles and must not outlive it.
  auto pick = [&](std::initializer_list<ColumnType> allowed) -> const columns::DynamicColumnHandle* {
    for (const auto& h : *handles)
      if (std::find(allowed.begin(), allowed.end(), h.column_type()) != allowed.end()) return &h;
    return nullptr;
  };
  auto empty = [] { return LResult<ScorerPtr>(ScorerPtr(std::make_unique<EmptyScorer>())); };
  auto open_u64 = [&](const columns::DynamicColumnHandle& h) -> LResult<std::shared_ptr<const columns::Column<uint64_t>>> {
    auto c = h.open_u64_lenient();
    if (!c.ok()) return fail(LumbraError(std::move(c).error()));
    return std::make_shared<const columns::Column<uint64_t>>(std::move(*c));
  };

  if (t == Type::Str) {
    const auto* h = pick({ColumnType::Str});
    if (!h) return empty();
    auto opened = h->open();
    if (!opened.ok()) return fail(LumbraError(std::move(opened).error()));
    auto col = columns::as_str_column(std::move(*opened));
    if (!col) return empty();
    auto key = [](Kind k, const std::optional<std::vector<uint8_t>>& v) {
      if (k == Kind::Unbounded) return automata::KeyBound::unbounded();
      // The type code is dropped, as the dictionary is searched by the string's bytes alone.
      auto bytes = std::span<const uint8_t>(*v).subspan(1);
      return k == Kind::Included ? automata::KeyBound::included(bytes) : automata::KeyBound::excluded(bytes);
    };
    auto ords = col->bytes.dictionary->key_bounds_to_ordinal_bounds(key(lower.kind, lo), key(upper.kind, hi));
    if (!ords.ok()) return fail(LumbraError(std::move(ords).error()));
    auto column_ptr = std::make_shared<const columns::Column<uint64_t>>(std::move(col->bytes.term_ord_column));
    return u64_range_scorer(std::move(column_ptr), boost, from_ord(ords->first), from_ord(ords->second));
  }
  if (t == Type::Date) {
    const auto* h = pick({ColumnType::DateTime});
    if (!h) return empty();
    LUMBRA_TRY_ASSIGN(auto col, open_u64(*h));
    U64Bound l, u;
    // The eight bytes are used without conversion, so they must already be in the form of the
    // column's u64 view. An unset side keeps the default bound, which is open.
    if (lo) l = {lower.kind, be64(std::span<const uint8_t>(*lo).subspan(1))};
    if (hi) u = {upper.kind, be64(std::span<const uint8_t>(*hi).subspan(1))};
    return u64_range_scorer(std::move(col), boost, l, u);
  }
  const auto* h = pick({ColumnType::F64, ColumnType::I64, ColumnType::U64});
  if (!h) return empty();
  // The conversion depends on the column found in this segment: a lower bound of -3 leaves a U64
  // column open but becomes f64_form(-3.0) on an F64 one.
  auto l = lo ? json_numeric_bound(lower.kind, ValueBytes(*lo), true, h->column_type()) : std::optional<U64Bound>(U64Bound{});
  auto u = hi ? json_numeric_bound(upper.kind, ValueBytes(*hi), false, h->column_type()) : std::optional<U64Bound>(U64Bound{});
  // A side that lets nothing through settles the answer before the column is opened.
  if (!l || !u) return empty();
  LUMBRA_TRY_ASSIGN(auto col, open_u64(*h));
  return u64_range_scorer(std::move(col), boost, *l, *u);
}

}  // namespace lumbra::query
