/*
 * Turns typed words into a query on one text field. Field, options and tokenizer are checked
 * first, then the words go through the field's own analyzer, and the resulting terms become a
 * term, phrase or boolean query. Unusable input comes back as an invalid argument error, including
 * words that leave no term after analysis.
 */
#include "lumbra/src/core/query_text.h"

#include <algorithm>
#include <utility>

#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/term_query.h"

namespace lumbra::core {

LResult<query::QueryPtr> text_query(const Schema& schema, const tokenizer::TokenizerManager& tokenizers, Field field,
                                    const std::vector<std::string>& words, const TextQueryOptions& options) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const auto* text = std::get_if<0>(&entry.field_type().options);
  if (!text || !text->indexing)
    return fail(LumbraError::invalid_argument("Field \"" + entry.name() + "\" is not an indexed text field."));
  const TextFieldIndexing& indexing = *text->indexing;
  if (options.match == TextMatch::Phrase && options.fuzzy_distance)
    return fail(LumbraError::invalid_argument("A phrase cannot be fuzzy."));
  if (options.fuzzy_distance && *options.fuzzy_distance > 2)
    return fail(LumbraError::invalid_argument("Levenshtein distance of " + std::to_string(*options.fuzzy_distance) +
                                              " is not allowed. Choose a value less than 3"));
  auto analyzer = tokenizers.get(indexing.tokenizer);
  if (!analyzer)
    return fail(LumbraError::invalid_argument("No tokenizer \"" + indexing.tokenizer + "\" for field \"" +
                                              entry.name() + "\"."));

  // One text, so positions run on across the words as they do in an indexed document.
  std::string joined;
  // The space keeps neighbouring words from merging into one token: "red" and "fox" become "red
  // fox". A single entry may still yield several terms, or none.
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  std::vector<std::pair<uint64_t, Term>> terms;
  analyzer->token_stream(joined).process(
      [&](const Token& t) { terms.emplace_back(t.position, Term::from_field_text(field, t.text)); });
  if (terms.empty()) return fail(LumbraError::invalid_argument("The query holds no searchable term."));

  // Takes the lesser of what the field recorded and frequencies: term queries need no positions,
  // and a field indexed with less is not asked for more.
  const RecordOption record = std::min(indexing.record, RecordOption::WithFreqs);
  if (options.match == TextMatch::Phrase) {
    // Comes before the positions check, so a one-term phrase also works on a field indexed without
    // positions.
    if (terms.size() == 1) return query::QueryPtr(std::make_unique<query::TermQuery>(std::move(terms[0].second), record));
    if (indexing.record != RecordOption::WithFreqsAndPositions)
      return fail(LumbraError::invalid_argument("Field \"" + entry.name() + "\" has no positions for a phrase."));
    return query::QueryPtr(std::make_unique<query::PhraseQuery>(std::move(terms)));
  }

  const query::Occur occur = options.match == TextMatch::Any ? query::Occur::Should : query::Occur::Must;
  std::vector<query::BooleanQuery::Clause> clauses;
  // Positions are dropped here, as only phrases use them. A repeated word gives a clause for each
  // occurrence, and a single term is still wrapped in a boolean query.
  for (auto& [pos, term] : terms) {
    query::QueryPtr q;
    if (options.fuzzy_distance)
      q = std::make_unique<query::FuzzyTermQuery>(std::move(term), *options.fuzzy_distance, true);
    else
      q = std::make_unique<query::TermQuery>(std::move(term), record);
    clauses.emplace_back(occur, std::move(q));
  }
  return query::QueryPtr(std::make_unique<query::BooleanQuery>(std::move(clauses)));
}

}  // namespace lumbra::core
