#include "pinyin/pinyin.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "support/text.h"

namespace tessaro_lib::pinyin {
namespace {

struct Block {
  uint32_t start;
  uint32_t count;
  uint32_t offset;
};

#include "pinyin/pinyin_table.inc"

int decode(char c) {
  const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
  return p ? static_cast<int>(p - kAlphabet) : 0;
}

}  // namespace

std::optional<std::string_view> plain_reading(uint32_t cp) {
  const Block* end = kBlocks + sizeof(kBlocks) / sizeof(kBlocks[0]);
  const Block* b = std::upper_bound(kBlocks, end, cp, [](uint32_t v, const Block& blk) { return v < blk.start; });
  if (b == kBlocks) return std::nullopt;
  --b;
  if (cp >= b->start + b->count) return std::nullopt;
  size_t at = 2 * static_cast<size_t>(b->offset + (cp - b->start));
  int v = decode(kCodes[at]) * 64 + decode(kCodes[at + 1]);
  if (v == 0) return std::nullopt;
  return std::string_view(kSyllables[v - 1]);
}

}  // namespace tessaro_lib::pinyin

namespace tessaro_lib::scanner {

std::string to_pinyin_text(std::string_view in) {
  std::string text = support::text::utf8_lossy(in);
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0x2E80) {
      if (auto r = pinyin::plain_reading(static_cast<uint32_t>(c))) {
        out.append(*r);
        continue;
      }
    }
    out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return support::text::to_lower(out);
}

}  // namespace tessaro_lib::scanner
