/*
 * Builds, for one text, a table that tests a string by following one entry per byte. The states
 * worked on are rows of the edit-distance matrix; equal ones share a state, and a growing queue of
 * new ones is processed until none is left. Character steps are then spelled out as UTF-8 byte
 * steps through intermediate states that carry no distance. Lookups expect the dead state at 0 and
 * the start at 1, so build must create these two first, in that order.
 */
#include "lumbra/src/query/levenshtein.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace lumbra::query {
namespace {

// A byte that cannot lead a sequence, or a sequence cut short by the end, yields that one byte as
// a character, so no input fails. For C3 A9 the lead keeps the bits of 0x7F >> 2 = 0x1F: 3 << 6 |
// 0x29 = 0xE9.
std::vector<uint32_t> decode_utf8(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Characters as the text's distinct characters (0..k-1) and one class for all others (k).
struct CharState {
  // row[i] is the distance from the characters read to the first i of the text, capped at distance
  // + 1; prev is the row one character earlier.
  std::vector<uint8_t> row, prev;
  int prev_class = -1;
  int done = -1;  // prefix mode: the distance reached, then every continuation is accepted
  auto key() const { return std::make_tuple(row, prev, prev_class, done); }
};

}  // namespace

bool LevenshteinDfa::accepts(std::string_view s) const {
  uint32_t st = initial_state();
  // Input that ends inside a character stops on a state without a distance and is refused.
  for (char c : s) st = transition(st, static_cast<uint8_t>(c));
  return distance_is_exact(st);
}

LevenshteinDfa LevenshteinBuilder::build(std::string_view text_bytes, bool prefix) const {
  const std::vector<uint32_t> text = decode_utf8(text_bytes);
  const size_t n = text.size();
  const uint8_t cap = static_cast<uint8_t>(distance_ + 1);
  std::vector<uint32_t> alphabet(text);
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  const int other = static_cast<int>(alphabet.size());
  auto class_of = [&](uint32_t c) {
    auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
    return it != alphabet.end() && *it == c ? static_cast<int>(it - alphabet.begin()) : other;
  };
  std::vector<int> text_class(n);
  for (size_t i = 0; i < n; ++i) text_class[i] = class_of(text[i]);

  auto normalize = [&](CharState s) -> std::optional<CharState> {
    // A finished state has an empty row, so it must return before row[n] is read.
    if (s.done >= 0) return s;
    if (prefix && s.row[n] <= distance_) return CharState{{}, {}, -1, s.row[n]};
    // Without swaps the previous row has no effect on later steps; kept, it would split states
    // that behave alike.
    if (!transposition_) s.prev.clear(), s.prev_class = -1;
    // A row wholly at the cap cannot recover, even by a swap: a prev[i - 2] + 1 within the
    // distance would have put row[i - 1] within it too.
    if (std::all_of(s.row.begin(), s.row.end(), [&](uint8_t v) { return v >= cap; })) return std::nullopt;
    return s;
  };
  auto step = [&](const CharState& s, int cls) -> std::optional<CharState> {
    if (s.done >= 0) return s;
    CharState t;
    t.row.resize(n + 1);
    t.row[0] = static_cast<uint8_t>(std::min<int>(s.row[0] + 1, cap));
    for (size_t i = 1; i <= n; ++i) {
      // For text "ab" at distance 1, the start row 0 1 2 becomes 1 0 1 on 'a'. The last choice
      // reads the cell just written, hence the order from left to right.
      int v = std::min({s.row[i - 1] + (text_class[i - 1] == cls && cls != other ? 0 : 1), s.row[i] + 1, t.row[i - 1] + 1});
      // For text "ab" and input "ba", the swap gives prev[0] + 1 = 1 where the other choices give
      // 2.
      if (transposition_ && i >= 2 && !s.prev.empty() && cls != other && text_class[i - 1] == s.prev_class &&
          text_class[i - 2] == cls && s.prev_class != other)
        v = std::min(v, s.prev[i - 2] + 1);
      t.row[i] = static_cast<uint8_t>(std::min<int>(v, cap));
    }
    t.prev = s.row;
    t.prev_class = cls;
    return normalize(std::move(t));
  };

  LevenshteinDfa dfa;
  // New entries are zero, which is DEAD, so a byte given no transition ends the match for good.
  dfa.trans_.push_back({});  // dead
  dfa.dist_.push_back(std::nullopt);
  std::map<decltype(CharState{}.key()), uint32_t> ids;
  std::vector<CharState> states;
  std::vector<uint32_t> state_ids;
  auto new_byte_state = [&](std::optional<uint8_t> dist) {
    dfa.trans_.push_back({});
    dfa.dist_.push_back(dist);
    return static_cast<uint32_t>(dfa.trans_.size() - 1);
  };
  auto distance_of = [&](const CharState& s) -> std::optional<uint8_t> {
    if (s.done >= 0) return static_cast<uint8_t>(s.done);
    if (s.row[n] <= distance_) return s.row[n];
    return std::nullopt;
  };
  auto intern = [&](const std::optional<CharState>& s) -> uint32_t {
    if (!s) return LevenshteinDfa::DEAD;
    auto [it, fresh] = ids.emplace(s->key(), 0);
    if (fresh) {
      it->second = new_byte_state(distance_of(*s));
      states.push_back(*s);
      state_ids.push_back(it->second);
    }
    return it->second;
  };
  CharState start;
  start.row.resize(n + 1);
  for (size_t i = 0; i <= n; ++i) start.row[i] = static_cast<uint8_t>(std::min<size_t>(i, cap));
  // In prefix mode a text no longer than the distance is already finished here.
  intern(normalize(start));

  // UTF-8 sequences of the text's characters, for the byte-level expansion.
  std::vector<std::string> encoded;
  for (uint32_t c : alphabet) {
    std::string e;
    if (c < 0x80) e += static_cast<char>(c);
    else if (c < 0x800) e += static_cast<char>(0xC0 | (c >> 6)), e += static_cast<char>(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      e += static_cast<char>(0xE0 | (c >> 12)), e += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), e += static_cast<char>(0x80 | (c & 0x3F));
    else
      e += static_cast<char>(0xF0 | (c >> 18)), e += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          e += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), e += static_cast<char>(0x80 | (c & 0x3F));
    encoded.push_back(e);
  }

  for (size_t qi = 0; qi < states.size(); ++qi) {
    // A copy, because intern may grow states and move its elements.
    const CharState cur = states[qi];
    const uint32_t from = state_ids[qi];
    const uint32_t to_other = intern(step(cur, other));
    // Chains of continuation bytes that end on "other": (remaining bytes) -> state.
    std::map<size_t, uint32_t> other_chain;
    auto chain = [&](auto&& self, size_t remaining) -> uint32_t {
      if (remaining == 0) return to_other;
      auto it = other_chain.find(remaining);
      if (it != other_chain.end()) return it->second;
      uint32_t next = self(self, remaining - 1);
      uint32_t s = new_byte_state(std::nullopt);
      for (int b = 0x80; b < 0xC0; ++b) dfa.trans_[s][b] = next;
      other_chain[remaining] = s;
      return s;
    };
    std::map<std::string, uint32_t> prefix_nodes;  // byte prefixes of the text's characters
    // Defaults come first; the text's own characters overwrite theirs below.
    for (int b = 0; b < 0x80; ++b) dfa.trans_[from][b] = to_other;
    for (int b = 0xC2; b <= 0xF4; ++b) {
      size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      dfa.trans_[from][b] = chain(chain, len - 1);
    }
    for (size_t k = 0; k < encoded.size(); ++k) {
      const std::string& e = encoded[k];
      uint32_t target = intern(step(cur, static_cast<int>(k)));
      uint32_t node = from;
      for (size_t j = 0; j < e.size(); ++j) {
        uint8_t byte = static_cast<uint8_t>(e[j]);
        if (j + 1 == e.size()) {
          dfa.trans_[node][byte] = target;
          break;
        }
        std::string pre = e.substr(0, j + 1);
        auto it = prefix_nodes.find(pre);
        // Characters with a common lead share one node: C3 A8 and C3 A9 both pass through C3, and
        // refilling it would erase the first one's target.
        if (it == prefix_nodes.end()) {
          uint32_t s = new_byte_state(std::nullopt);
          size_t remaining = e.size() - j - 1;
          // Continuations not leading to a text character read as "other".
          for (int c = 0x80; c < 0xC0; ++c) dfa.trans_[s][c] = chain(chain, remaining - 1);
          it = prefix_nodes.emplace(pre, s).first;
          dfa.trans_[node][byte] = s;
        }
        node = it->second;
      }
    }
  }
  return dfa;
}

}  // namespace lumbra::query
