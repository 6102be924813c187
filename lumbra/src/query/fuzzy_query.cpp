#include "lumbra/src/query/fuzzy_query.h"

#include <mutex>

#include "lumbra/src/query/bitset/bitset_docset.h"
#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

const LevenshteinBuilder& levenshtein_builder(uint8_t distance, bool transposition) {
  static std::once_flag once[3][2];
  static std::optional<LevenshteinBuilder> table[3][2];
  std::call_once(once[distance][transposition], [&] { table[distance][transposition].emplace(distance, transposition); });
  return *table[distance][transposition];
}

std::string FuzzyTermQuery::debug() const {
  return "FuzzyTermQuery { term: " + term_.debug() + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_ ? "true" : "false") + ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

LResult<WeightPtr> FuzzyTermQuery::weight(const EnableScoring&) const {
  if (distance_ > 2)
    return fail(LumbraError::invalid_argument("Levenshtein distance of " + std::to_string(distance_) +
                                              " is not allowed. Choose a value less than 3"));
  const LevenshteinBuilder& b = levenshtein_builder(distance_, transposition_);
  auto text = term_.value().as_str();
  if (!text) return fail(LumbraError::invalid_argument("The fuzzy term query requires a string term."));
  auto dfa = std::make_shared<const LevenshteinDfa>(prefix_ ? b.build_prefix_dfa(*text) : b.build_dfa(*text));
  return WeightPtr(std::make_unique<AutomatonWeight>(term_.field(), std::move(dfa)));
}

LResult<ScorerPtr> AutomatonWeight::scorer(const SegmentView& reader, float boost) const {
  LUMBRA_TRY_ASSIGN(auto postings, reader.postings_matching(field_, *dfa_, RecordOption::Basic));
  DocBitSet docs(reader.max_doc());
  for (auto& p : postings)
    for (DocId d = p->doc(); d != TERMINATED; d = p->advance())
      if (d < reader.max_doc()) docs.insert(d);
  return ScorerPtr(std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

LResult<Explanation> AutomatonWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return fail(LumbraError::invalid_argument("Document does not exist"));
  return Explanation("AutomatonScorer", 1.0f);
}

}  // namespace lumbra::query
