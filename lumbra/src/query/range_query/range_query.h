// Documents whose numeric fast-field value lies between two included bounds; every match scores the boost.
#pragma once

#include "lumbra/src/query/query.h"

namespace lumbra::query {

class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(Term lower, Term upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;

  // The weight of [lower, upper] on the field's column, given the schema.
  static LResult<WeightPtr> for_bounds(const Schema& schema, Term lower, Term upper);

 private:
  Term lower_, upper_;
  std::string column_;
  friend class RangeBuilder;
};

// u64 form of a numeric term (u64, i64, f64 or date), as its column stores it.
LResult<uint64_t> term_to_u64(const Term& term);

}  // namespace lumbra::query
