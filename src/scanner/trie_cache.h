// The compiled dictionary trie (`core_dict.trie.bin` and the segmenter's own dictionary): one
// file read into one buffer, validated once, then walked in place. The layout is relative
// pointers and little-endian integers; every object lies before whatever points to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::scanner::trie_cache {

inline constexpr std::size_t kRootSize = 72;
inline constexpr std::size_t kNodeSize = 32;
inline constexpr std::size_t kChildSize = 8;

// A byte buffer whose start is 8-byte aligned, as the layout needs.
class TrieBytes {
 public:
  TrieBytes() = default;
  explicit TrieBytes(std::size_t n) : words_((n + 7) / 8), size_(n) {}
  static TrieBytes copy_of(std::span<const std::uint8_t> bytes);
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.data()); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_.data()); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

// Position of the root record (length - 72) when the whole buffer validates.
std::optional<std::size_t> validate_archived_root(std::span<const std::uint8_t> buf);
inline constexpr const char* kValidationFailure = "archive validation failed";

struct TrieLoad {
  std::string path_display;
  std::optional<TrieBytes> bytes;
  bool valid = false;
};
// The whole file into an aligned buffer; the error is the system's text.
support::Result<TrieBytes> read_trie_file(const std::filesystem::path& path);
// Reads and validates; every failure is logged and gives valid == false.
TrieLoad load_trie(const std::filesystem::path& path);

struct TrieMatch {
  std::string word;
  std::size_t start = 0;  // characters
  std::size_t end = 0;
  std::uint32_t freq = 1;
  friend bool operator==(const TrieMatch&, const TrieMatch&) = default;
};

class TrieView;

// The root's first child of each character of a validated buffer (of the given characters only,
// sorted and without repeats, when they are given). The root has a child for nearly every first
// character of the dictionary, thousands in no order a search could use: a buffer that stays has
// them read once.
class RootChildren {
 public:
  explicit RootChildren(const TrieView& view, const std::u32string* only = nullptr);
  // The node of c's first child under the root; the node count when there is none.
  std::uint32_t find(char32_t c) const;

 private:
  std::vector<std::pair<char32_t, std::uint32_t>> first_;  // by character
  std::uint32_t none_ = 0;
};

// Greedy longest matches over a validated buffer; `root_pos` is length - 72 (or 0 when shorter).
// `root`, when given, holds the root's children of that same buffer.
std::vector<TrieMatch> longest_matches(std::string_view text, std::span<const std::uint8_t> buf, std::size_t root_pos,
                                       const RootChildren* root = nullptr);

// Read access to a validated buffer (nothing here re-checks the layout, except child indexes).
class TrieView {
 public:
  explicit TrieView(std::span<const std::uint8_t> validated);
  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t root_node() const { return root_node_; }
  std::uint32_t word_count() const;
  std::uint64_t total_freq() const;  // the builder's sum of frequencies (root offset 48)
  std::uint32_t child_count(std::uint32_t node) const;
  // The child entry k of a node: character and node index.
  std::pair<char32_t, std::uint32_t> child(std::uint32_t node, std::uint32_t k) const;
  // Linear search in stored order; node_count() when absent or out of range.
  std::uint32_t find_child(std::uint32_t node, char32_t c) const;
  bool is_end(std::uint32_t node) const;
  std::optional<std::string_view> word(std::uint32_t node) const;
  std::uint32_t freq(std::uint32_t node) const;  // 1 when absent

 private:
  const std::uint8_t* node_ptr(std::uint32_t node) const { return nodes_ + std::size_t(node) * kNodeSize; }
  std::span<const std::uint8_t> buf_;
  const std::uint8_t* nodes_ = nullptr;
  std::uint32_t node_count_ = 0;
  std::uint32_t root_node_ = 0;
};

// Builder side: words with frequencies into the layout above.
struct DictEntry {
  std::string word;
  std::uint32_t freq = 1;
};
struct CompileOptions {
  bool store_words = true;  // the segmenter's dictionary needs only end flags and frequencies
  std::string source = "dict";
};
TrieBytes compile_trie(const std::vector<DictEntry>& entries, const CompileOptions& opts);
// Lines "word freq [tag]"; blank lines skipped; a malformed line is an error naming its number.
struct ParsedDict {
  std::vector<DictEntry> entries;
  std::string error;
};
ParsedDict parse_dict_text(std::string_view text);

}  // namespace tessaro_lib::scanner::trie_cache
