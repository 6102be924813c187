// A query built from the words a person typed, analysed like the field's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/src/query/query.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/tokenizer/tokenizer.h"

namespace lumbra::core {

enum class TextMatch { All, Any, Phrase };

struct TextQueryOptions {
  TextMatch match = TextMatch::All;
  // Edit distance of each term; not with a phrase.
  std::optional<uint8_t> fuzzy_distance;
};

// Words -> boolean query of term (or fuzzy term) clauses, all `must` or all `should`;
// a phrase -> phrase query over the token positions (a single term stays a term query).
LResult<query::QueryPtr> text_query(const Schema& schema, const tokenizer::TokenizerManager& tokenizers, Field field,
                                    const std::vector<std::string>& words, const TextQueryOptions& options = {});

}  // namespace lumbra::core
