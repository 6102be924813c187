/*
 * Turns a fuzzy term into an automaton for texts within the edit distance, then runs it over a
 * segment's terms to gather matching documents. weight() checks the term and builds the automaton
 * once; scorer() applies it to a segment, uniting the postings of all matched terms in a bit set.
 * Which term matched, and how closely, is not kept: only the boost is passed on for scoring.
 */
#include "lumbra/src/query/fuzzy_query.h"

#include <algorithm>
#include <mutex>

#include "lumbra/base/utf8.h"

#include "lumbra/src/query/bitset/bitset_docset.h"
#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

const LevenshteinBuilder& levenshtein_builder(uint8_t distance, bool transposition) {
  // One slot per distance 0 to 2 and transposition flag, filled on first use even with concurrent
  // callers. A larger distance would index past the tables, so weight() rejects it before calling.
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
  std::string_view text;
  std::vector<uint8_t> json_path_bytes;
  if (term_.typ() == Type::Json) {
    // The automaton runs over the whole key (path, end byte, type code, text); the walk is kept
    // inside the term's path.
    auto bytes = term_.serialized_value_bytes();
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    if (end != bytes.end()) {
      if (end + 1 != bytes.end() && end[1] != 's') {
        const std::string found = is_valid_type_code(end[1])
                                      ? std::string(type_name(ValueBytes(std::span<const uint8_t>(&end[1], 1)).typ()))
                                      : "an invalid type code";
        return fail(LumbraError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term. Found " + found));
      }
      // The end byte stays in the prefix, so path a does not also admit keys under ab. For the key
      // a, 0, s, cat the prefix is a, 0.
      json_path_bytes.assign(bytes.begin(), end + 1);
    }
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text))
      return fail(LumbraError::invalid_argument("Failed to convert json term value bytes to utf8 string."));
  } else {
    auto s = term_.value().as_str();
    if (!s) return fail(LumbraError::invalid_argument("The fuzzy term query requires a string term."));
    text = *s;
  }
  auto dfa = std::make_shared<const LevenshteinDfa>(prefix_ ? b.build_prefix_dfa(text) : b.build_dfa(text));
  return WeightPtr(std::make_unique<AutomatonWeight>(term_.field(), std::move(dfa), std::move(json_path_bytes)));
}

LResult<ScorerPtr> AutomatonWeight::scorer(const SegmentView& reader, float boost) const {
  LUMBRA_TRY_ASSIGN(auto postings, reader.postings_matching(field_, *dfa_, RecordOption::Basic, json_path_bytes_));
  DocBitSet docs(reader.max_doc());
  for (auto& p : postings) {
    // A document can occur under several matched terms; the bit set keeps it once.
    for (DocId d = p->doc(); d != TERMINATED; d = p->advance())
      if (d < reader.max_doc()) docs.insert(d);
    // A failed read also looks like the end of the postings, so the status is checked after each
    // walk, before the documents are used.
    LUMBRA_TRY(walk_status(*p));
  }
  return ScorerPtr(std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

LResult<Explanation> AutomatonWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  // The whole set is rebuilt to explain one document, and a document outside it gives an error,
  // not a zero score.
  if (s->seek(doc) != doc) return fail(LumbraError::invalid_argument("Document does not exist"));
  return Explanation("AutomatonScorer", 1.0f);
}

}  // namespace lumbra::query
