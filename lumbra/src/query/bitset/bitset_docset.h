// Members of a set of document ids, in increasing order.
#pragma once

#include <cstdint>
#include <vector>

#include "lumbra/src/query/docset.h"

namespace lumbra::query {

class DocBitSet {
 public:
  // Rounds up to whole 64-bit words: a max_value of 65 gives two words, and 0 gives none.
  explicit DocBitSet(uint32_t max_value) : words_((max_value + 63) / 64, 0), max_value_(max_value) {}
  // The caller keeps d below max_value, as nothing is checked here.
  void insert(DocId d) {
    uint64_t& w = words_[d / 64];
    uint64_t bit = uint64_t{1} << (d % 64);
    // Counts only a bit that was clear, so inserting a document twice leaves len_ right; it must
    // run before the bit is set.
    len_ += (w & bit) == 0;
    w |= bit;
  }
  bool contains(DocId d) const { return d < max_value_ && (words_[d / 64] >> (d % 64)) & 1; }
  uint32_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  const std::vector<uint64_t>& words() const { return words_; }

 private:
  std::vector<uint64_t> words_;
  uint32_t max_value_;
  uint32_t len_ = 0;
};

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(DocBitSet docs) : docs_(std::move(docs)) {
    // Word 0 is loaded here because advance steps bucket_ before it reads a word.
    if (!docs_.words().empty()) tiny_ = docs_.words()[0];
    advance();
  }
  DocId advance() override {
    const auto& w = docs_.words();
    while (tiny_ == 0) {
      if (++bucket_ >= w.size()) return doc_ = TERMINATED;
      tiny_ = w[bucket_];
    }
    unsigned low = static_cast<unsigned>(__builtin_ctzll(tiny_));
    // Clears the lowest set bit, the one being returned: 0b1100 becomes 0b1000.
    tiny_ &= tiny_ - 1;
    return doc_ = static_cast<DocId>(bucket_ * 64 + low);
  }
  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    size_t b = target / 64;
    if (b >= docs_.words().size()) return doc_ = TERMINATED;
    bucket_ = b;
    // Drops members below target: for 70, word 1 loses bits 0 to 5.
    tiny_ = docs_.words()[b] & (~uint64_t{0} << (target % 64));
    return advance();
  }
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return docs_.len(); }

 private:
  DocBitSet docs_;
  size_t bucket_ = 0;
  uint64_t tiny_ = 0;
  DocId doc_ = 0;
};

}  // namespace lumbra::query
