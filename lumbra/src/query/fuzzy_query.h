// Terms within an edit distance of a text (or starting with such a text); every match scores the boost.
#pragma once

#include <memory>

#include "lumbra/src/query/levenshtein.h"
#include "lumbra/src/query/query.h"

namespace lumbra::query {

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_(transposition_cost_one), prefix_(prefix) {}
  static FuzzyTermQuery new_prefix(Term term, uint8_t distance, bool transposition_cost_one) {
    return FuzzyTermQuery(std::move(term), distance, transposition_cost_one, true);
  }
  QueryPtr clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  std::string debug() const override;
  LResult<WeightPtr> weight(const EnableScoring& mode) const override;

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_;
  bool prefix_;
};

class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const LevenshteinDfa> dfa, std::vector<uint8_t> json_path_bytes = {})
      : field_(field), dfa_(std::move(dfa)), json_path_bytes_(std::move(json_path_bytes)) {}
  LResult<ScorerPtr> scorer(const SegmentView& reader, float boost) const override;
  LResult<Explanation> explain(const SegmentView& reader, DocId doc) const override;

 private:
  Field field_;
  std::shared_ptr<const LevenshteinDfa> dfa_;
  // For a JSON term: its path and end byte; the walk stays below it.
  std::vector<uint8_t> json_path_bytes_;
};

// Builder for (distance, transposition), made once per process on first use.
const LevenshteinBuilder& levenshtein_builder(uint8_t distance, bool transposition);

}  // namespace lumbra::query
