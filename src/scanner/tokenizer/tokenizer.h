// The shared tokenizer: the resident dictionary trie, the current segmenter snapshot with its
// custom words, term extraction and the stop-word tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scanner/tokenizer/segmenter.h"
#include "scanner/trie_cache.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::scanner::tokenizer {

inline constexpr const char* kSegmenterDictFile = "segmenter_dict.trie.bin";
inline constexpr const char* kCoreDictFile = "core_dict.trie.bin";

// ---- resident dictionary trie ----
// Validates again and makes the buffer resident; a buffer that fails is dropped.
void lock_resident_trie(trie_cache::TrieBytes bytes);
bool is_trie_resident();
// Greedy longest matches of the resident trie (see trie_cache::longest_matches); none when nothing
// is resident.
std::vector<trie_cache::TrieMatch> resident_longest_matches(std::string_view text);

// ---- segmenter snapshot ----
struct SegmenterState {
  Segmenter segmenter;
  std::unordered_set<std::string> custom_words;
  std::int64_t dict_version = 0;
};
// The base dictionary every snapshot shares, loaded once from data/dicts (runtime root, then
// the project root); an empty dictionary when neither copy validates.
std::shared_ptr<const SegmenterDict> builtin_segmenter_dict();
std::shared_ptr<const SegmenterState> current_segmenter();
void rebuild_segmenter(bool integration_enabled, support::sqlite::Connection* conn);
void refresh_custom_dictionary();
std::vector<std::string_view> cut_precise(std::string_view text);
std::vector<std::string_view> cut_all(std::string_view text);
std::int64_t current_dict_version();
// Builds the first snapshot; true when a resident trie is in use.
bool init_shared_tokenizer();

// ---- term extraction ----
struct ExtractedTerm {
  std::string term;
  std::string kind;
  friend bool operator==(const ExtractedTerm&, const ExtractedTerm&) = default;
};
inline constexpr const char* kSegmenterKind = "kroft";
std::vector<ExtractedTerm> tokenize_terms(std::string_view text);
// Every digit run is masked before words and n-grams are taken, so a term other than a number
// that holds an ASCII digit carries a mask's list number ("0" of "ext4"), not the text's digits:
// it matches what the text never said, and is no pattern to mark.
bool is_mask_residue(const ExtractedTerm& term);
std::string canonical_term(std::string_view word);
// Terms to mark hold some words of `text` in another form ("合同" as "协议"); the text read says
// the word as typed, so each such word is added to `terms` after them.
void add_typed_forms(std::string_view text, std::vector<std::string>& terms);
bool is_stop_word(std::string_view word);
std::vector<ExtractedTerm> file_name_terms(std::string_view path);
std::vector<ExtractedTerm> directory_terms(std::string_view path);

// The published English stop-word list (1,298 lower-case words), exact byte comparison.
bool is_english_stop_word(std::string_view word);
std::size_t english_stop_word_count();

// ---- start-up ----
// The executable's directory and up to three parents; "." when there is none.
std::filesystem::path project_root(const std::filesystem::path& exe_dir);
// Makes core_dict.trie.bin available below the runtime root (copying the project's copy when
// needed), makes it resident, builds the shared tokenizer and its custom words. Never fails.
void bootstrap_dictionary(const std::filesystem::path& runtime_root);

}  // namespace tessaro_lib::scanner::tokenizer
