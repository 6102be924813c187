// Documents whose fast-field value (number, date, text, bytes or ip address) lies between two included bounds; every match scores the boost.
#pragma once

#include "lumbra/src/query/query.h"

namespace lumbra::fastfield {
class FastFieldReaders;
}

namespace lumbra::query {

class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(Term lower, Term upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // The scorer of a text, bytes or ip address range over a segment's fast-field columns.
  LResult<ScorerPtr> column_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc, float boost) const;

  // The weight of [lower, upper] on the field's column, given the schema.
  static LResult<WeightPtr> for_bounds(const Schema& schema, Term lower, Term upper);

 private:
  LResult<ScorerPtr> dictionary_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc, float boost) const;
  LResult<ScorerPtr> ip_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc, float boost) const;

  Term lower_, upper_;
  std::string column_;
  Type type_ = Type::U64;
  friend class RangeBuilder;
};

// u64 form of a numeric term (u64, i64, f64 or date), as its column stores it.
LResult<uint64_t> term_to_u64(const Term& term);

}  // namespace lumbra::query
