// Deterministic automaton over UTF-8 bytes accepting the strings within an edit distance (0..2) of a
// text, counted in characters; optionally an adjacent swap is one edit, and in prefix mode a string
// is accepted when one of its prefixes is within the distance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumbra::query {

class LevenshteinDfa {
 public:
  static constexpr uint32_t DEAD = 0;
  uint32_t initial_state() const { return 1; }
  uint32_t transition(uint32_t s, uint8_t b) const { return trans_[s][b]; }
  bool distance_is_exact(uint32_t s) const { return dist_[s].has_value(); }
  // Exact distance of an accepting state.
  std::optional<uint8_t> distance(uint32_t s) const { return dist_[s]; }
  size_t num_states() const { return trans_.size(); }
  bool accepts(std::string_view s) const;

 private:
  friend class LevenshteinBuilder;
  std::vector<std::array<uint32_t, 256>> trans_;
  std::vector<std::optional<uint8_t>> dist_;
};

class LevenshteinBuilder {
 public:
  LevenshteinBuilder(uint8_t distance, bool transposition) : distance_(distance), transposition_(transposition) {}
  LevenshteinDfa build_dfa(std::string_view text) const { return build(text, false); }
  LevenshteinDfa build_prefix_dfa(std::string_view text) const { return build(text, true); }

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;
  uint8_t distance_;
  bool transposition_;
};

}  // namespace lumbra::query
