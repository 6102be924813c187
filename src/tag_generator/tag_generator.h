// Keyword scoring for tag suggestions (term frequency times a logarithmic inverse document
// frequency over a fixed vocabulary), the year and month readers of file names, the tag
// synonyms, and the shape of the suggestion answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/tags.h"

namespace tessaro_lib::tag_generator {

struct TagGenerator {
  std::unordered_map<std::string, std::uint64_t> doc_freq;
  std::unordered_set<std::string> stop_words;
  std::uint64_t total_docs = 0;
};

// The 47 stop words, no frequencies, no documents.
TagGenerator new_generator();
// The tokens of a text: alphanumeric and white-space characters kept, split at white space,
// single bytes and stop words dropped. Case is kept.
std::vector<std::string> tokenize(const TagGenerator& g, std::string_view text);
// Counts each document's distinct tokens.
void train(TagGenerator& g, const std::vector<std::string>& documents);
// Terms of the text that the table knows, with tf x (ln((N + 1) / (df + 1)) + 1) above 0.
records::TermWeights score_keywords(const TagGenerator& g, std::string_view text);

// The year (2000 to 2100) of the four ASCII digits at the first digit of the text.
std::optional<std::uint32_t> find_year(std::string_view text);
// The month (1 to 12) after the year and a separator, else the largest "N月" in the text.
std::optional<std::uint32_t> find_month(std::string_view text);

// The process-wide scorer trained once on the document keyword vocabulary, with each
// vocabulary name's own weights.
struct KeywordTable {
  TagGenerator extractor;
  std::vector<records::KnownTag> vectors;
};
const KeywordTable& keyword_table();

// The canonical tag name of an alias, or the name itself.
std::string canonical_tag(std::string_view name);

// A chosen suggestion before it is answered.
enum class SuggestionSource { Rule = 0, Ai = 1, User = 2 };
struct ChosenTag {
  std::string tag;
  std::optional<std::string> tag_type;
  float confidence = 0;
  SuggestionSource source = SuggestionSource::Rule;
};
// Answer entries in order; the first three positions (counted from `first_position`) are "core".
std::vector<records::GeneratedTag> suggestion_entries(const std::vector<ChosenTag>& chosen, std::size_t first_position);

}  // namespace tessaro_lib::tag_generator
