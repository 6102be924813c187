// Whether a document term belongs to a lexicon of known terms, and with which weight: exact hits
// first, then containment either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessaro_lib::lexicon {

// Exact: the map's weight or 1.0. Containment (terms of two characters or more): the first list
// entry the term contains, or, for terms longer than two characters, that contains the term;
// the entry's weight or 0.6.
std::optional<float> term_weight(std::string_view term, const std::unordered_set<std::string>& exact,
                                 const std::unordered_map<std::string, float>& weights,
                                 const std::vector<std::string>& containment);

}  // namespace tessaro_lib::lexicon
