// Document-id sets over 64-bit words. The serialised form (max_value as u32 LE, then every word
// as u64 LE) is a segment's delete file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/write.h"

namespace lumbra {

// Declared ahead because BitSet::intersect_in_place takes one by reference.
class ReadOnlyBitSet;

// Mutable set whose len_ is kept in step by each change, so len() costs nothing.
class BitSet {
 public:
  static BitSet with_max_value(uint32_t max_value);
  static BitSet full_with_max_value(uint32_t max_value);

  // Out-of-range values are programming errors (InternalFault).
  void insert(uint32_t v);
  void remove(uint32_t v);
  bool contains(uint32_t v) const;
  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  size_t num_buckets() const { return words_.size(); }
  // Unchecked, unlike insert, remove and contains: i must be below num_buckets().
  uint64_t word(size_t i) const { return words_[i]; }
  std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;
  void intersect_in_place(const ReadOnlyBitSet& other);
  IoResult<void> serialize(Write& writer) const;
  std::vector<uint8_t> serialize_to_vec() const;

 private:
  std::vector<uint64_t> words_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

// View over serialised words. It stores no count, so len() walks all the words on each call.
class ReadOnlyBitSet {
 public:
  // Throws InternalFault on malformed bytes; use try_open on bytes from disk.
  static ReadOnlyBitSet open(OwnedBytes bytes);
  static IoResult<ReadOnlyBitSet> try_open(OwnedBytes bytes);
  static ReadOnlyBitSet from_bitset(const BitSet& set);
  static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

  bool contains(uint32_t v) const;
  uint32_t max_value() const { return max_value_; }
  uint64_t len() const;
  size_t num_words() const { return words_.len() / 8; }
  uint64_t word(size_t i) const;
  std::vector<uint32_t> values() const;
  // Calls f with the members in ascending order, skipping an empty word in one test.
  template <class F>
  void for_each(F&& f) const {
    const size_t nw = num_words();
    for (size_t w = 0; w < nw; ++w) {
      uint64_t bits = word(w);
      while (bits) {
        // The count of trailing zeros is the lowest set bit: in word 1, bits 0b1100 give 64 + 2 =
        // 66 first.
        uint32_t v = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
        // Values only grow from here, so the whole walk can end at the first one past the bound.
        if (v >= max_value_) return;
        f(v);
        // Clears the lowest set bit, so 0b1100 becomes 0b1000 and the loop runs once per member.
        bits &= bits - 1;
      }
    }
  }
  const OwnedBytes& word_bytes() const { return words_; }

 private:
  OwnedBytes words_;
  uint32_t max_value_ = 0;
};

// A set bit means the document is alive and a clear bit means deleted. num_alive_ is computed when
// the set is opened and stays valid because nothing here changes the bits afterwards.
class AliveBitSet {
 public:
  static AliveBitSet open(OwnedBytes bytes);
  static IoResult<AliveBitSet> try_open(OwnedBytes bytes);
  static AliveBitSet for_test_from_deleted(const std::vector<uint32_t>& deleted, uint32_t max_doc);
  bool is_alive(uint32_t doc) const { return bits_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint64_t num_alive_docs() const { return num_alive_; }
  const ReadOnlyBitSet& bitset() const { return bits_; }

 private:
  ReadOnlyBitSet bits_;
  uint64_t num_alive_ = 0;
};

}  // namespace lumbra
