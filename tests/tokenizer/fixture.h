// Small dictionaries compiled in memory, so tests do not depend on the shipped one.
#pragma once

#include <cstring>
#include <vector>

#include "scanner/tokenizer/segmenter.h"
#include "scanner/trie_cache.h"

namespace vx_test {

using tessaro_lib::scanner::trie_cache::DictEntry;
using tessaro_lib::scanner::trie_cache::TrieBytes;

inline TrieBytes compile(const std::vector<DictEntry>& words, bool store_words = true) {
  return tessaro_lib::scanner::trie_cache::compile_trie(words, {store_words, "test"});
}

inline std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Byte offset of node `idx` in a compiled buffer.
inline std::size_t node_offset(const TrieBytes& b, std::uint32_t idx) {
  const std::size_t root = b.size() - 72;
  const auto rel = static_cast<std::int32_t>(rd32(b.data() + root));
  return std::size_t(std::int64_t(root) + rel) + std::size_t(idx) * 32;
}

inline std::shared_ptr<const tessaro_lib::scanner::tokenizer::SegmenterDict> seg_dict(
    const std::vector<DictEntry>& words) {
  return tessaro_lib::scanner::tokenizer::SegmenterDict::from_bytes(compile(words, false));
}

}  // namespace vx_test
