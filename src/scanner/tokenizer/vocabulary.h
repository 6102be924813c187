// The fixed vocabulary of Chinese office-document keywords: kinds of document (group 0), time
// periods (1) and work topics (2). Built on first use, read-only afterwards.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessaro_lib::scanner::tokenizer {

struct DocumentKeywordVocabulary {
  std::unordered_set<std::string> doc_types;
  std::unordered_set<std::string> periods;
  std::unordered_set<std::string> topics;
  std::unordered_set<std::string> all_keywords;
  std::unordered_map<std::string, int> keyword_group;
};

const DocumentKeywordVocabulary& document_keyword_vocabulary();

}  // namespace tessaro_lib::scanner::tokenizer
