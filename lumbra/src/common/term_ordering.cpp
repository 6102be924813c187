#include "lumbra/src/common/term_ordering.h"

#include <algorithm>

#include "lumbra/base/fault.h"

namespace lumbra {

namespace {
bool text_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}
uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

std::vector<uint32_t> ordered_path_ids(std::span<const PathIdPair> paths) {
  std::vector<PathIdPair> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return text_less(a.first, b.first); });
  std::vector<uint32_t> table(paths.size(), 0);
  for (uint32_t k = 0; k < sorted.size(); ++k) {
    if (sorted[k].second >= table.size()) internal_fault("assertion failed: unordered path id < number of paths");
    table[sorted[k].second] = k;
  }
  return table;
}

std::vector<std::string> ordered_paths(std::span<const PathIdPair> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.emplace_back(p.first);
  std::sort(out.begin(), out.end(), text_less);
  return out;
}

std::vector<TermEntry> collect_term_entries(std::span<const ArenaTerm> terms, const Schema& schema,
                                            std::span<const uint32_t> unordered_to_ordered) {
  std::vector<TermEntry> out;
  out.reserve(terms.size());
  for (const auto& t : terms) {
    if (t.key.size() < 4) internal_fault("assertion failed: term key holds its field");
    Field f = load_be32(t.key.data());
    const FieldEntry& entry = schema.get_field_entry(f);
    if (entry.field_type().value_type() == Type::Json) {
      if (t.key.size() < 8) internal_fault("assertion failed: JSON term key holds its path id");
      uint32_t unordered = load_be32(t.key.data() + 4);
      if (unordered >= unordered_to_ordered.size()) internal_fault("assertion failed: unordered path id in range");
      out.push_back({t.key.subspan(8), f, unordered_to_ordered[unordered], t.addr});
    } else {
      out.push_back({t.key.subspan(4), f, 0, t.addr});
    }
  }
  return out;
}

void sort_term_entries(std::vector<TermEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return bytes_less(a.term, b.term);
  });
}

void order_segment_term_ordinals(std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace lumbra
