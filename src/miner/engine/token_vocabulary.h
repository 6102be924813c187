// Token ids shared across the documents of one new-word mining run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro_lib::miner::engine {

struct TokenVocabulary {
  std::vector<std::string> tokens;  // id = index, in order of first appearance
  std::unordered_map<std::string, std::uint32_t> ids;
};

std::vector<std::uint32_t> intern_tokens(const std::vector<std::string>& tokens, TokenVocabulary& vocabulary);

}  // namespace tessaro_lib::miner::engine
