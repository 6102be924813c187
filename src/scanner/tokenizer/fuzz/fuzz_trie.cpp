// libFuzzer entry: a trie file from a user-writable place must never make the program read
// outside its buffer, whether it validates or not.
#include <cstddef>
#include <cstdint>
#include <span>

#include "scanner/tokenizer/segmenter.h"
#include "scanner/trie_cache.h"

using namespace tessaro_lib::scanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = trie_cache::TrieBytes::copy_of({data, size});
  if (!trie_cache::validate_archived_root(bytes.span())) return 0;
  static const char* kTexts[] = {"中国人民银行 Report 2024", "abcdefghijklmnop", "\xF0\x9F\x98\x80x\xFFy", ""};
  for (const char* t : kTexts) (void)trie_cache::longest_matches(t, bytes.span(), bytes.size() - trie_cache::kRootSize);
  auto dict = tokenizer::SegmenterDict::from_bytes(std::move(bytes));
  if (!dict) return 0;
  const tokenizer::Segmenter seg(dict);
  for (const char* t : kTexts) {
    (void)seg.cut(t);
    (void)seg.cut_all(t);
  }
  return 0;
}
