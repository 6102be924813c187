/*
 * Answers range queries from fast columns, without using statistics. The weight settles the column
 * name and value type once; its scorer then runs per segment and branches on that type. Numbers
 * and dates are compared as the u64 form of their term bytes, strings and bytes as dictionary
 * ordinals, and both end in u64_range_scorer, as JSON ranges do. IP addresses need 128 bits and
 * build their own document set. A segment without the column matches nothing, which is not an
 * error.
 */
#include "lumbra/src/query/range_query/range_query.h"

#include <cmath>
#include <limits>

#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/query/range_query/json_range.h"
#include "lumbra/src/query/range_query/range_docset.h"
#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

using Kind = TermBound::Kind;

std::string TermBound::debug() const {
  // The term is dereferenced only for a set bound; an unbounded side may have none.
  switch (kind) {
    case Kind::Included: return "Included(" + term->debug() + ")";
    case Kind::Excluded: return "Excluded(" + term->debug() + ")";
    case Kind::Unbounded: break;
  }
  return "Unbounded";
}

std::string RangeQuery::debug() const {
  return "RangeQuery { lower_bound: " + lower_.debug() + ", upper_bound: " + upper_.debug() + " }";
}

LResult<WeightPtr> RangeQuery::weight(const EnableScoring& mode) const {
  return FastFieldRangeWeight::for_term_bounds(*mode.schema, lower_, upper_);
}

// Reads the eight bytes with the first as the highest, so bytes ending in 01 02 after zeros give
// 258. The result is not turned back into a signed number or a double: it stays in the form that
// the u64 view of a column is compared in.
LResult<uint64_t> term_to_u64(const Term& term) {
  Type t = term.typ();
  auto bytes = term.serialized_value_bytes();
  if ((t == Type::U64 || t == Type::I64 || t == Type::F64 || t == Type::Date) && bytes.size() == 8) {
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  return fail(LumbraError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term.debug()));
}

LResult<WeightPtr> FastFieldRangeWeight::for_term_bounds(const Schema& schema, TermBound lower, TermBound upper) {
  // One of the two bounds must carry a term, since the field is found through it.
  const Term& set = lower.term ? *lower.term : *upper.term;
  const FieldEntry& entry = schema.get_field_entry(set.field());
  if (!entry.is_fast()) return fail(LumbraError::fast_field_not_available(entry.name()));
  Type t = entry.field_type().value_type();
  if (t == Type::Facet)
    return fail(LumbraError::invalid_argument("Range on a fast field of type other than u64, i64, f64, date, str, bytes or ip address is not supported"));
  // The bounds are moved away here, so `set` must not be read afterwards; the column name below
  // comes from the weight's own set_term(). `entry` belongs to the schema and stays usable.
  auto w = std::make_unique<FastFieldRangeWeight>(std::move(lower), std::move(upper));
  w->column_ = t == Type::Json ? json_term_column_name(schema, w->set_term()) : entry.name();
  w->type_ = t;
  return WeightPtr(std::move(w));
}

// Reduces both bounds to an inclusive [start, end] and picks the cheapest scorer for it. With
// column values from 10 to 50, "above 4" gives start = max(10, 5) = 10 and "below 51" gives end =
// 50, which covers the whole column. The bounds must already be in the column's u64 form.
ScorerPtr u64_range_scorer(std::shared_ptr<const columns::Column<uint64_t>> column, float boost, U64Bound lower,
                           U64Bound upper) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const uint64_t min_value = column->values->min_value();
  const uint64_t max_value = column->values->max_value();
  uint64_t start = min_value;
  if (lower.kind == Kind::Included) start = std::max(min_value, lower.value);
  if (lower.kind == Kind::Excluded) {
    // Adding one to the largest value would wrap to 0 and let every value in.
    if (lower.value == MAX) return std::make_unique<EmptyScorer>();
    start = std::max(min_value, lower.value + 1);
  }
  uint64_t end = max_value;
  if (upper.kind == Kind::Included) end = upper.value;
  if (upper.kind == Kind::Excluded) {
    // Likewise, 0 - 1 would wrap to the largest value and open the upper side.
    if (upper.value == 0) return std::make_unique<EmptyScorer>();
    end = upper.value - 1;
  }
  // Catches bounds with nothing between them, such as above 7 and below 8 (start 8, end 7), and an
  // upper bound under the column's minimum.
  if (end < start) return std::make_unique<EmptyScorer>();
  const auto kind = column->index.kind();
  // The minimum and maximum say nothing about documents that have no value. Only a full index, or
  // a column of no documents, allows the shortcut below; otherwise documents without a value would
  // match.
  const bool every_doc = kind == columns::ColumnIndex::Kind::Full ||
                         (kind == columns::ColumnIndex::Kind::Empty && column->num_docs() == 0);
  if (min_value >= start && max_value <= end && every_doc) {
    // Every document has a value inside the range: no value needs reading.
    ScorerPtr all = std::make_unique<AllScorer>(0, column->num_docs());
    // At boost 1 the scorer of all documents is returned bare, which saves a wrapper around each
    // call.
    if (boost == 1.0f) return all;
    return std::make_unique<ConstScorer>(std::move(all), boost);
  }
  // The column is given away only here, after its limits and index have been read.
  return std::make_unique<ConstScorer>(std::make_unique<RangeDocSet<uint64_t>>(std::move(column), start, end), boost);
}

namespace {

LResult<columns::Ipv6Addr> term_to_ip(const Term& term) {
  auto bytes = term.serialized_value_bytes();
  // The length is checked before the copy below, which writes into the fixed array of an address.
  if (term.typ() != Type::IpAddr || bytes.size() != 16) return fail(LumbraError::invalid_argument("Expected ip address"));
  columns::Ipv6Addr a;
  std::copy(bytes.begin(), bytes.end(), a.octets.begin());
  return a;
}

U64Bound from_ord_bound(const sorted::OrdBound& b) {
  switch (b.kind) {
    case sorted::OrdBound::Kind::Included: return {Kind::Included, b.value};
    case sorted::OrdBound::Kind::Excluded: return {Kind::Excluded, b.value};
    case sorted::OrdBound::Kind::Unbounded: break;
  }
  return {};
}

automata::KeyBound key_bound(const TermBound& b) {
  switch (b.kind) {
    case Kind::Included: return automata::KeyBound::included(b.term->serialized_value_bytes());
    case Kind::Excluded: return automata::KeyBound::excluded(b.term->serialized_value_bytes());
    case Kind::Unbounded: break;
  }
  return automata::KeyBound::unbounded();
}

LResult<U64Bound> numeric_bound(const TermBound& b) {
  // Has to come before the conversion, which dereferences the term.
  if (b.kind == Kind::Unbounded) return U64Bound{};
  LUMBRA_TRY_ASSIGN(uint64_t v, term_to_u64(*b.term));
  return U64Bound{b.kind, v};
}

}  // namespace

LResult<ScorerPtr> FastFieldRangeWeight::numeric_scorer(const fastfield::FastFieldReaders& readers, float boost) const {
  using columns::ColumnType;
  // Both bounds are converted before the column is looked up, so a bad term is an error even in a
  // segment that lacks the column.
  LUMBRA_TRY_ASSIGN(U64Bound lo, numeric_bound(lower_));
  LUMBRA_TRY_ASSIGN(U64Bound hi, numeric_bound(upper_));
  LUMBRA_TRY_ASSIGN(auto col, readers.u64_lenient_for_type(
                                  std::vector<ColumnType>{ColumnType::U64, ColumnType::I64, ColumnType::F64, ColumnType::DateTime},
                                  column_));
  if (!col) return ScorerPtr(std::make_unique<EmptyScorer>());
  return u64_range_scorer(std::make_shared<const columns::Column<uint64_t>>(std::move(col->first)), boost, lo, hi);
}

// Strings and bytes differ only in the reader that finds them; after that both are a dictionary
// plus a column of ordinals. Ordinals follow the order of the keys, so a range of keys is a range
// of ordinals: with apple, kiwi and pear as 0, 1 and 2, from "b" to below "pear" leaves only 1.
LResult<ScorerPtr> FastFieldRangeWeight::dictionary_scorer(const fastfield::FastFieldReaders& readers, float boost) const {
  std::optional<columns::BytesColumn> col;
  if (type_ == Type::Str) {
    LUMBRA_TRY_ASSIGN(auto s, readers.str(column_));
    if (s) col = std::move(s->bytes);
  } else {
    LUMBRA_TRY_ASSIGN(auto b, readers.bytes(column_));
    col = std::move(b);
  }
  if (!col) return ScorerPtr(std::make_unique<EmptyScorer>());
  auto ords = col->dictionary->key_bounds_to_ordinal_bounds(key_bound(lower_), key_bound(upper_));
  if (!ords.ok()) return fail(LumbraError(std::move(ords).error()));
  // Moves the ordinals out of the column, which is why the dictionary is consulted first.
  auto column = std::make_shared<const columns::Column<uint64_t>>(std::move(col->term_ord_column));
  return u64_range_scorer(std::move(column), boost, from_ord_bound(ords->first), from_ord_bound(ords->second));
}

LResult<ScorerPtr> FastFieldRangeWeight::ip_scorer(const fastfield::FastFieldReaders& readers, float boost) const {
  using columns::u128;
  std::optional<u128> lo, hi;
  if (lower_.kind != Kind::Unbounded) {
    LUMBRA_TRY_ASSIGN(auto a, term_to_ip(*lower_.term));
    lo = a.to_u128();
  }
  if (upper_.kind != Kind::Unbounded) {
    LUMBRA_TRY_ASSIGN(auto a, term_to_ip(*upper_.term));
    hi = a.to_u128();
  }
  LUMBRA_TRY_ASSIGN(auto col, readers.ip_addr(column_));
  if (!col) return ScorerPtr(std::make_unique<EmptyScorer>());
  const u128 all_ones = ~u128{0};
  // An excluded bound at the end of the address space leaves nothing, rather than wrapping around.
  if ((lower_.kind == Kind::Excluded && *lo == all_ones) || (upper_.kind == Kind::Excluded && *hi == 0))
    return ScorerPtr(std::make_unique<EmptyScorer>());
  // Excluded bounds step inwards by one, so above ::5 starts at ::6; the wrapping cases have
  // already returned. An unset side takes the column's own limit. A start beyond the end needs no
  // test here, because RangeDocSet then loads nothing and is empty.
  u128 start = lo ? *lo + (lower_.kind == Kind::Excluded ? 1 : 0) : col->values->min_value().to_u128();
  u128 end = hi ? *hi - (upper_.kind == Kind::Excluded ? 1 : 0) : col->values->max_value().to_u128();
  auto column = std::make_shared<const columns::Column<columns::Ipv6Addr>>(std::move(*col));
  return ScorerPtr(std::make_unique<ConstScorer>(
      std::make_unique<RangeDocSet<columns::Ipv6Addr>>(std::move(column), columns::Ipv6Addr::from_u128(start),
                                                       columns::Ipv6Addr::from_u128(end)),
      boost));
}

LResult<ScorerPtr> FastFieldRangeWeight::column_scorer(const fastfield::FastFieldReaders& readers, uint32_t /*max_doc*/,
                                                       float boost) const {
  switch (type_) {
    case Type::IpAddr: return ip_scorer(readers, boost);
    case Type::Json: return json_range_scorer(readers, column_, lower_, upper_, boost);
    case Type::Str:
    case Type::Bytes: return dictionary_scorer(readers, boost);
    // Takes every remaining type; term_to_u64 refuses a set bound that is not u64, i64, f64 or
    // date. Facets never get this far, as for_term_bounds turns them away.
    default: return numeric_scorer(readers, boost);
  }
}

LResult<ScorerPtr> FastFieldRangeWeight::scorer(const SegmentView& reader, float boost) const {
  LUMBRA_TRY_ASSIGN(auto readers, reader.fast_fields());
  if (!readers) {
    // Bounds are still checked, so that a bad term fails the same way on every segment.
    if (type_ != Type::IpAddr && type_ != Type::Str && type_ != Type::Bytes && type_ != Type::Json) {
      // The converted values are thrown away; only a possible error counts.
      LUMBRA_TRY(numeric_bound(lower_));
      LUMBRA_TRY(numeric_bound(upper_));
    }
    return ScorerPtr(std::make_unique<EmptyScorer>());
  }
  return column_scorer(*readers, reader.max_doc(), boost);
}

LResult<Explanation> FastFieldRangeWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  // Landing on a later document, or on TERMINATED, means that this one is not in the range.
  if (s->seek(doc) != doc) return fail(does_not_match(doc));
  // The score explained is the one at boost 1, as the scorer above was made with it.
  return Explanation("Const", s->score());
}

}  // namespace lumbra::query
