// Small content searches over the main index: the files whose content holds a word (a term) or
// a run of words (a phrase), best first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::fts_engine {

class FtsEngineHandle;

// The words as indexed (lower-case); one word is a term query, several a phrase. No hits when
// the engine is not open or there are no words.
support::Result<std::vector<std::uint32_t>> search_content_words(const FtsEngineHandle& engine,
                                                                 const std::vector<std::string>& words,
                                                                 std::size_t limit);

// How common words are in the content field: tokens indexed there, live documents, and each
// word's document frequency (summed over the segments; a segment that cannot be read adds 0).
struct ContentTermStats {
  std::uint64_t total_tokens = 0;
  std::uint64_t num_docs = 0;
  std::vector<std::uint64_t> doc_freq;  // one per word
};
ContentTermStats content_term_stats(const FtsEngineHandle& engine, const std::vector<std::string>& words);

}  // namespace tessaro_lib::fts_engine
