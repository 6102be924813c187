/*
 * Keeps sets of integers as bits, value v being bit v % 64 of word v / 64. A BitSet is built and
 * changed in memory, then serialised; a ReadOnlyBitSet reads that form straight from its bytes
 * without unpacking it. AliveBitSet wraps the read-only set and adds a count taken once at
 * opening. The try_open functions report malformed bytes as errors, while the open functions throw
 * on them.
 */
#include "lumbra/base/bitset.h"

#include <bit>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"

namespace lumbra {

namespace {
// max_value is an exclusive bound: 0 needs no word, 64 needs one and 65 needs two. The sum is
// widened first because adding 63 to a value near the 32-bit limit would wrap.
size_t words_for(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }
}  // namespace

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet s;
  s.words_.assign(words_for(max_value), 0);
  s.max_value_ = max_value;
  return s;
}

BitSet BitSet::full_with_max_value(uint32_t max_value) {
  BitSet s;
  s.words_.assign(words_for(max_value), ~uint64_t{0});
  // Clears the bits from max_value up: for 70 the last word becomes (1 << 6) - 1 = 63, which holds
  // 64 to 69. A multiple of 64 must skip this, since the mask would be 0 and empty a full word,
  // and for 0 there is no last word.
  if (max_value % 64 != 0) s.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  s.len_ = max_value;
  s.max_value_ = max_value;
  return s;
}

static void bucket_check(size_t idx, size_t n) {
  if (idx >= n) {
    internal_fault("index out of bounds: the len is " + std::to_string(n) + " but the index is " +
                   std::to_string(idx));
  }
}

void BitSet::insert(uint32_t v) {
  size_t w = v / 64;
  bucket_check(w, words_.size());
  uint64_t mask = uint64_t{1} << (v % 64);
  // Counts only a bit that really changes, so inserting a duplicate leaves len_ right.
  if (!(words_[w] & mask)) {
    words_[w] |= mask;
    ++len_;
  }
}

void BitSet::remove(uint32_t v) {
  size_t w = v / 64;
  bucket_check(w, words_.size());
  uint64_t mask = uint64_t{1} << (v % 64);
  if (words_[w] & mask) {
    words_[w] &= ~mask;
    --len_;
  }
}

bool BitSet::contains(uint32_t v) const {
  size_t w = v / 64;
  bucket_check(w, words_.size());
  return (words_[w] >> (v % 64)) & 1;
}

std::optional<uint32_t> BitSet::first_non_empty_bucket(uint32_t bucket) const {
  // A bucket equal to the word count is allowed and finds nothing, so a caller can resume at the
  // last hit plus one without a check of its own.
  if (bucket > words_.size()) internal_fault("assertion failed: bucket <= num_buckets");
  for (size_t i = bucket; i < words_.size(); ++i) {
    if (words_[i]) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

void BitSet::intersect_in_place(const ReadOnlyBitSet& other) {
  size_t n = std::min(words_.size(), other.num_words());
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    words_[i] &= other.word(i);
    // The AND changes words without going through remove(), so the count is rebuilt here.
    count += static_cast<uint64_t>(std::popcount(words_[i]));
  }
  len_ = count;
}

IoResult<void> BitSet::serialize(Write& writer) const {
  std::vector<uint8_t> buf = serialize_to_vec();
  LUMBRA_TRY(writer.write_all(buf));
  return writer.flush();
}

std::vector<uint8_t> BitSet::serialize_to_vec() const {
  std::vector<uint8_t> buf;
  buf.reserve(4 + 8 * words_.size());
  put_u32_le(buf, max_value_);
  for (uint64_t w : words_) put_u64_le(buf, w);
  return buf;
}

IoResult<ReadOnlyBitSet> ReadOnlyBitSet::try_open(OwnedBytes bytes) {
  if (bytes.len() < 4) return fail(invalid_data("bit set shorter than its 4-byte header"));
  // The length check above must come first, as the split needs four bytes.
  auto [head, words] = bytes.split(4);
  if (words.len() % 8 != 0) return fail(invalid_data("bit set words are not a whole number of 8-byte words"));
  uint32_t max_value = load_u32_le(head.data());
  // The words must cover max_value exactly, else contains() could read past them.
  if (words.len() / 8 != words_for(max_value)) {
    return fail(invalid_data("bit set holds " + std::to_string(words.len() / 8) + " words for max value " +
                             std::to_string(max_value)));
  }
  ReadOnlyBitSet s;
  s.words_ = std::move(words);
  s.max_value_ = max_value;
  return s;
}

ReadOnlyBitSet ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) internal_fault("mid > len");
  if ((bytes.len() - 4) % 8 != 0) internal_fault("assertion `left == right` failed: words length % 8 == 0");
  auto r = try_open(std::move(bytes));
  if (!r.ok()) internal_fault(r.error().message());
  return std::move(r).value();
}

ReadOnlyBitSet ReadOnlyBitSet::from_bitset(const BitSet& set) {
  // serialize_to_vec() writes exactly the word count that try_open() demands for max_value_, so
  // the result is unwrapped without a test.
  auto r = try_open(OwnedBytes(set.serialize_to_vec()));
  return std::move(r).value();
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  if (a.max_value_ != b.max_value_) internal_fault("assertion `left == right` failed: max_value");
  if (a.words_.len() != b.words_.len()) internal_fault("assertion `left == right` failed: byte length");
  // words_ holds no header, so the buffer gets the words alone and max_value_ is set separately.
  std::vector<uint8_t> buf;
  buf.reserve(a.words_.len());
  for (size_t i = 0; i < a.num_words(); ++i) put_u64_le(buf, a.word(i) & b.word(i));
  ReadOnlyBitSet s;
  s.words_ = OwnedBytes(std::move(buf));
  s.max_value_ = a.max_value_;
  return s;
}

bool ReadOnlyBitSet::contains(uint32_t v) const {
  // Byte addressing agrees with the 64-bit words because they are stored little-endian: 70 is bit
  // 6 of byte 8, which is also bit 6 of word 1.
  size_t byte = v / 8;
  if (byte >= words_.len()) internal_fault("index out of bounds: value " + std::to_string(v));
  return (words_[byte] >> (v % 8)) & 1;
}

// Does not check i, which must be below num_words().
uint64_t ReadOnlyBitSet::word(size_t i) const { return load_u64_le(words_.data() + 8 * i); }

uint64_t ReadOnlyBitSet::len() const {
  uint64_t count = 0;
  for (size_t i = 0; i < num_words(); ++i) count += static_cast<uint64_t>(std::popcount(word(i)));
  return count;
}

std::vector<uint32_t> ReadOnlyBitSet::values() const {
  std::vector<uint32_t> out;
  for_each([&](uint32_t v) { out.push_back(v); });
  return out;
}

IoResult<AliveBitSet> AliveBitSet::try_open(OwnedBytes bytes) {
  LUMBRA_TRY_ASSIGN(ReadOnlyBitSet bits, ReadOnlyBitSet::try_open(std::move(bytes)));
  AliveBitSet s;
  // The count must be taken before bits is moved from.
  s.num_alive_ = bits.len();
  s.bits_ = std::move(bits);
  return s;
}

AliveBitSet AliveBitSet::open(OwnedBytes bytes) {
  AliveBitSet s;
  s.bits_ = ReadOnlyBitSet::open(std::move(bytes));
  s.num_alive_ = s.bits_.len();
  return s;
}

AliveBitSet AliveBitSet::for_test_from_deleted(const std::vector<uint32_t>& deleted, uint32_t max_doc) {
  BitSet b = BitSet::full_with_max_value(max_doc);
  // Repeated ids do no harm, because remove() ignores a bit that is already clear.
  for (uint32_t d : deleted) b.remove(d);
  return open(OwnedBytes(b.serialize_to_vec()));
}

}  // namespace lumbra
