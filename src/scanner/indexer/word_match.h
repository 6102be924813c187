// The clause of a several-word search that rewards documents matching a good share of its English
// words, each in any analysed form and, where allowed, with one typing error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumbra::query {
class Query;
}

namespace tessaro_lib::search {

struct WordMatchWord {
  std::string text;
  std::vector<std::string> variants;  // analysed forms, in order
  bool excluded = false;              // not a word the query stands on
  bool fuzzy_eligible = false;        // the search's fuzzy-fallback test for this word
};

struct WordMatchPlan {
  bool multi_word = false;
  bool has_english_part = false;
  std::vector<WordMatchWord> words;  // in plan order
};

// Words of at least two ASCII letters, not excluded.
bool counts_as_english_word(const WordMatchWord& w);
// min(ceil(n / 2), 4).
std::uint64_t word_match_minimum(std::size_t n);

// Nothing unless the plan is multi-word with more than one word, has an English part and `enabled`
// is on; nothing when no selected word has a variant. `fuzzy` adds a one-edit term after each
// variant of an eligible word.
std::unique_ptr<lumbra::query::Query> build_word_match_query(const WordMatchPlan& plan, bool enabled, bool fuzzy,
                                                             std::uint32_t field);

}  // namespace tessaro_lib::search
