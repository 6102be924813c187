// The orders in which a segment's terms are serialized: JSON paths by bytes, then terms by
// (field, ordered path id, term bytes); also the column dictionary key sort and the merger's
// per-term segment order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbra/src/schema/schema.h"

namespace lumbra {

// A JSON path text and its unordered id (ids 0..n-1, each once).
using PathIdPair = std::pair<std::string_view, uint32_t>;

// Entry u holds the ordered id of the path whose unordered id is u.
std::vector<uint32_t> ordered_path_ids(std::span<const PathIdPair> paths);
// The paths in bytewise order: entry k has ordered id k.
std::vector<std::string> ordered_paths(std::span<const PathIdPair> paths);

// One arena key: field id (u32 BE), for JSON fields the unordered path id (u32 BE), then the term.
struct ArenaTerm {
  std::span<const uint8_t> key;
  uint32_t addr;
};

struct TermEntry {
  std::span<const uint8_t> term;  // a view into the arena key
  Field field;
  uint32_t ordered_path_id;
  uint32_t addr;
};

// Preconditions (keys long enough, known fields, path ids in range) are checked; a violation
// is a programming error (InternalFault).
std::vector<TermEntry> collect_term_entries(std::span<const ArenaTerm> terms, const Schema& schema,
                                            std::span<const uint32_t> unordered_to_ordered);
void sort_term_entries(std::vector<TermEntry>& entries);

// Bytewise order of byte strings (unsigned bytes, a proper prefix first).
inline bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

template <class Payload>
void sort_dictionary_keys(std::vector<std::pair<std::vector<uint8_t>, Payload>>& keys) {
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return bytes_less(x.first, y.first); });
}

// (segment ordinal, term ordinal) pairs in increasing segment ordinal, stable.
void order_segment_term_ordinals(std::vector<std::pair<uint64_t, uint64_t>>& pairs);

}  // namespace lumbra
