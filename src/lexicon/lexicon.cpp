#include "lexicon/lexicon.h"

#include "support/text.h"

namespace tessaro_lib::lexicon {

std::optional<float> term_weight(std::string_view term, const std::unordered_set<std::string>& exact,
                                 const std::unordered_map<std::string, float>& weights,
                                 const std::vector<std::string>& containment) {
  auto weight_of = [&](const std::string& key, float fallback) {
    auto it = weights.find(key);
    return it == weights.end() ? fallback : it->second;
  };
  const std::string t(term);
  if (exact.count(t)) return weight_of(t, 1.0f);
  if (containment.empty()) return std::nullopt;
  const std::size_t chars = support::text::char_count(term);
  if (chars < 2) return std::nullopt;
  for (const auto& entry : containment) {
    if (support::text::char_count(entry) < 2) continue;
    if (term.find(entry) != std::string_view::npos || (chars > 2 && entry.find(term) != std::string::npos))
      return weight_of(entry, 0.6f);
  }
  return std::nullopt;
}

}  // namespace tessaro_lib::lexicon
