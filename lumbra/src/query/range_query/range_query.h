// Documents whose fast-field value (number, date, text, bytes or ip address) lies between two bounds;
// every match scores the boost.
#pragma once

#include <optional>

#include "lumbra/src/query/query.h"

namespace lumbra::fastfield {
class FastFieldReaders;
}
namespace lumbra::columns {
template <class T>
struct Column;
}

namespace lumbra::query {

// One side of a range: a term included or excluded, or no bound.
struct TermBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::optional<Term> term;

  static TermBound included(Term t) { return {Kind::Included, std::move(t)}; }
  static TermBound excluded(Term t) { return {Kind::Excluded, std::move(t)}; }
  static TermBound unbounded() { return {}; }
  std::string debug() const;
};

// A bound on the u64 form of column values (numbers, dates, term ordinals).
struct U64Bound {
  TermBound::Kind kind = TermBound::Kind::Unbounded;
  uint64_t value = 0;
};

// At least one bound is set; both bounds' terms are of one field.
class RangeQuery final : public Query {
 public:
  RangeQuery(TermBound lower, TermBound upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}
  QueryPtr clone() const override { return std::make_unique<RangeQuery>(lower_, upper_); }
  std::string debug() const override;
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;

 private:
  TermBound lower_, upper_;
};

class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(TermBound lower, TermBound upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // The scorer over one segment's fast-field columns.
  LResult<ScorerPtr> column_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc, float boost) const;

  // The weight of the range on the field's column, given the schema.
  static LResult<WeightPtr> for_term_bounds(const Schema& schema, TermBound lower, TermBound upper);
  // [lower, upper], both included.
  static LResult<WeightPtr> for_bounds(const Schema& schema, Term lower, Term upper) {
    return for_term_bounds(schema, TermBound::included(std::move(lower)), TermBound::included(std::move(upper)));
  }

 private:
  const Term& set_term() const { return lower_.term ? *lower_.term : *upper_.term; }
  LResult<ScorerPtr> numeric_scorer(const fastfield::FastFieldReaders& readers, float boost) const;
  LResult<ScorerPtr> dictionary_scorer(const fastfield::FastFieldReaders& readers, float boost) const;
  LResult<ScorerPtr> ip_scorer(const fastfield::FastFieldReaders& readers, float boost) const;

  TermBound lower_, upper_;
  std::string column_;
  Type type_ = Type::U64;
};

// u64 form of a numeric term (u64, i64, f64 or date), as its column stores it.
LResult<uint64_t> term_to_u64(const Term& term);

// The scorer of the values in [lower, upper] of a column read as u64: nothing, every document (a full
// column inside the range) or the range's doc set; scores are the boost.
ScorerPtr u64_range_scorer(std::shared_ptr<const columns::Column<uint64_t>> column, float boost, U64Bound lower,
                           U64Bound upper);

}  // namespace lumbra::query
