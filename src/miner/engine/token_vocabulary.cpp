/*
 * Turns tokens into numbers that are equal exactly when the tokens are, adding unknown tokens to
 * the shared vocabulary.
 */
#include "miner/engine/token_vocabulary.h"

namespace tessaro_lib::miner::engine {

std::vector<std::uint32_t> intern_tokens(const std::vector<std::string>& tokens, TokenVocabulary& v) {
  std::vector<std::uint32_t> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) {
    if (!v.ids.empty())
      if (auto it = v.ids.find(t); it != v.ids.end()) {
        out.push_back(it->second);
        continue;
      }
    // Read before the push, so the id equals the index the token gets.
    auto id = std::uint32_t(v.tokens.size());
    v.tokens.push_back(t);
    v.ids.emplace(t, id);
    out.push_back(id);
  }
  return out;
}

}  // namespace tessaro_lib::miner::engine
