// The Chinese word segmenter: a prefix-dictionary DAG over the compiled trie, the route of
// highest log-probability for precise cuts, every dictionary word for full cuts. Runs of letters
// and digits of the scripts that space their words stay whole; words are slices of the input.
// Custom words overlay one shared base dictionary, so a rebuild never reloads the base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner/trie_cache.h"

namespace tessaro_lib::scanner::tokenizer {

// A letter or digit that the segmenter keeps in a whole word with its neighbours: ASCII ones and
// those of the scripts that space their words (accented Latin, Greek, Cyrillic, ...), not Han,
// kana, Hangul or the unspaced scripts (Thai, Lao, Myanmar, Khmer).
bool spaced_letter(char32_t c);
// Letters and digits of a word, with the accents written after them.
bool in_spaced_word(char32_t c);

class SegmenterDict {
 public:
  // nullptr when the bytes do not validate.
  static std::shared_ptr<const SegmenterDict> from_bytes(trie_cache::TrieBytes bytes);
  static std::shared_ptr<const SegmenterDict> empty();

  std::uint64_t total_freq() const { return total_; }
  std::uint32_t word_count() const { return words_; }
  std::size_t byte_size() const { return bytes_.size(); }
  // Calls f(char_count, freq) for every dictionary word that is a prefix of chars[0..n).
  template <class F>
  void prefixes(const char32_t* chars, std::size_t n, F&& f) const;

 private:
  SegmenterDict() = default;
  std::uint32_t root_child(char32_t c) const;
  trie_cache::TrieBytes bytes_;
  std::unique_ptr<trie_cache::TrieView> view_;
  std::vector<std::uint32_t> bmp_;  // root children of the Basic Multilingual Plane, indexed
  std::unordered_map<char32_t, std::uint32_t> astral_;
  std::uint64_t total_ = 0;
  std::uint32_t words_ = 0;
};

class Segmenter {
 public:
  explicit Segmenter(std::shared_ptr<const SegmenterDict> base);
  // Later cuts treat the word as a dictionary word of that frequency (the tag is kept only).
  void add_word(std::string_view word, std::uint64_t freq, std::string_view tag);
  std::vector<std::string_view> cut(std::string_view text) const;      // precise
  std::vector<std::string_view> cut_all(std::string_view text) const;  // every dictionary word
  const SegmenterDict& base() const { return *base_; }

 private:
  struct Extra {
    std::string word;
    std::u32string chars;
    std::uint64_t freq;
  };
  struct Edge {
    std::uint32_t end;  // exclusive, in characters of the block
    std::uint64_t freq;
  };
  void dag_at(const std::u32string& chars, std::size_t k, std::vector<Edge>& out) const;
  template <class Emit>
  void blocks(std::string_view text, bool all, Emit&& emit) const;

  std::shared_ptr<const SegmenterDict> base_;
  std::unordered_map<char32_t, std::vector<Extra>> extra_;
  std::uint64_t extra_total_ = 0;
};

template <class F>
void SegmenterDict::prefixes(const char32_t* chars, std::size_t n, F&& f) const {
  if (!view_ || n == 0) return;
  std::uint32_t node = root_child(chars[0]);
  const std::uint32_t none = view_->node_count();
  for (std::size_t k = 0; node < none;) {
    if (view_->is_end(node)) f(k + 1, view_->freq(node));
    if (++k >= n) break;
    node = view_->find_child(node, chars[k]);
  }
}

}  // namespace tessaro_lib::scanner::tokenizer
