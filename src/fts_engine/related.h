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

}  // namespace tessaro_lib::fts_engine
