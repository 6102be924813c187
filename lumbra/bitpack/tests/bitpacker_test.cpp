/*
 * Checks both packed layouts against hand-computed bytes and by round trips, and the range scan
 * against a plain loop over the same values. The stream tests write through one helper and read
 * with the reader, including reads near the end of the data. The block tests compress and
 * decompress each coding with the same width and preceding value, then compare the sums with a
 * scalar model. Random input comes from fixed seeds, so a failure repeats.
 */
#include "lumbra/bitpack/bitpacker.h"

#include <gtest/gtest.h>

#include <random>

#include "lumbra/base/fault.h"

// Internal faults are thrown: check the message.
#define EXPECT_FAULT(stmt, msg)                                             \
  do {                                                                      \
    try {                                                                   \
      stmt;                                                                 \
      ADD_FAILURE() << "no fault";                                          \
    } catch (const lumbra::InternalFault& f) {                              \
      EXPECT_NE(std::string(f.what()).find(msg), std::string::npos) << f.what(); \
    }                                                                       \
  } while (0)

using namespace lumbra::bitpack;

namespace {
// flush must come last: without it the bits of a partly filled final word would be missing from
// the result.
std::vector<uint8_t> pack(const std::vector<uint64_t>& vals, uint8_t w) {
  std::vector<uint8_t> out;
  PackedBitsWriter wr;
  for (auto v : vals) wr.write(v, w, out);
  wr.flush(out);
  return out;
}
}  // namespace

TEST(PackedBits, GoldenBytesAndSlowPath) {
  // 1, 2, 3 at width 7: bits 0..6, 7..13, 14..20.
  auto bytes = pack({1, 2, 3}, 7);
  // The single bit of value 2 lands on stream bit 8 and the two bits of value 3 on bits 14 and 15,
  // so byte 1 is 0x01 + 0xC0 = 0xC1. The 21 bits round up to three bytes.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0xC1, 0x00}));
  PackedBitsReader r(7);
  // Three bytes are too few for an eight-byte load, so these reads take the zero-padded path.
  EXPECT_EQ(r.get(0, bytes), 1u);
  EXPECT_EQ(r.get(1, bytes), 2u);
  EXPECT_EQ(r.get(2, bytes), 3u);
}

TEST(PackedBits, RoundTripAcrossWidths) {
  std::mt19937_64 rng(7);
  // Covers no bits at all, both sides of 32, the widest width that still fits one load with its
  // shift, and whole words.
  for (uint8_t w : {0, 1, 5, 13, 31, 32, 33, 47, 56, 64}) {
    const size_t n = 100;
    std::vector<uint64_t> vals(n);
    const uint64_t mask = w == 64 ? ~0ull : ((1ull << w) - 1);
    for (auto& v : vals) v = rng() & mask;
    auto bytes = pack(vals, w);
    // The stream is cut to the bytes in use: 100 values of 13 bits are 1300 bits, so 163 bytes,
    // not a whole number of words.
    ASSERT_EQ(bytes.size(), (n * w + 7) / 8) << int(w);
    PackedBitsReader r(w);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(r.get(i, bytes), vals[i]) << int(w) << " at " << i;
  }
}

TEST(PackedBits, ScanRangeMatchesLinearScan) {
  std::mt19937_64 rng(11);
  // Widths up to 32 take the decode-and-filter path; 40 and 64 take the loop on 64-bit values.
  for (uint8_t w : {0, 3, 20, 32, 40, 64}) {
    const uint32_t n = 1000;
    std::vector<uint64_t> vals(n);
    const uint64_t mask = w == 64 ? ~0ull : ((1ull << w) - 1);
    for (auto& v : vals) v = rng() & mask & 0xFFF;  // small values so ranges hit
    auto bytes = pack(vals, w);
    PackedBitsReader r(w);
    struct Case { uint64_t lo, hi; uint32_t first, end; };
    // The cases include a single value, lo above hi, an empty row range, bounds at or above 2^32
    // and a scan of the last row alone.
    for (Case c : {Case{0, 100, 0, n}, Case{5, 5, 17, 900}, Case{200, 100, 0, n}, Case{0, ~0ull, 3, 3},
                   Case{1ull << 32, ~0ull, 0, n}, Case{3, 1ull << 40, 0, n}, Case{0, 0xFFF, 999, n}}) {
      // Starts with leftover entries to show that the scan replaces the vector instead of
      // appending.
      std::vector<uint32_t> got{42, 43};
      r.scan_range(c.lo, c.hi, c.first, c.end, bytes, got);
      std::vector<uint32_t> want;
      for (uint32_t i = c.first; i < c.end; ++i)
        if (vals[i] >= c.lo && vals[i] <= c.hi) want.push_back(i);
      if (w <= 32 && c.lo >= (1ull << 32)) want.clear();
      ASSERT_EQ(got, want) << int(w) << " [" << c.lo << "," << c.hi << "]";
    }
  }
}

TEST(PackedBitsDeath, ScanPastDataAndBadWidth) {
  std::vector<uint8_t> bytes(3);
  PackedBitsReader r(8);
  std::vector<uint32_t> out;
  // Four rows of 8 bits need four bytes and only three are given.
  EXPECT_FAULT(r.scan_range(0, 10, 0, 4, bytes, out), "Requested index is out of bounds.");
  // 57 is the first width refused: with a shift of up to 7 it could need 64 bits, but 58 and up
  // could need more, and the rule stops at 56.
  EXPECT_FAULT(PackedBitsReader(57), "num_bits <= 7 * 8");
}

TEST(BitPacker4x, LaneLayoutGolden) {
  uint32_t vals[128];
  for (uint32_t i = 0; i < 128; ++i) vals[i] = i % 3 == 0 ? 1 : 0;
  // Room for the largest block here, 16 bytes for each of 32 bits.
  uint8_t out[16 * 32];
  ASSERT_EQ(BitPacker4x::compress(vals, out, 1), 16u);
  // Bit k of the u32 at byte 4j is value 4k + j.
  for (uint32_t j = 0; j < 4; ++j) {
    uint32_t word;
    std::memcpy(&word, out + 4 * j, 4);
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ((word >> k) & 1, vals[4 * k + j]);
  }
  for (uint32_t i = 0; i < 128; ++i) vals[i] = 0x01020304u * (i + 1);
  ASSERT_EQ(BitPacker4x::compress(vals, out, 32), 512u);
  // At width 32 each value fills one word, and the interleaving puts value i at byte 4 * i, so the
  // block equals the input in order.
  for (uint32_t i = 0; i < 128; ++i) {
    uint32_t v;
    std::memcpy(&v, out + 4 * i, 4);
    EXPECT_EQ(v, vals[i]);
  }
}

TEST(BitPacker4x, RoundTripsAllCodings) {
  std::mt19937 rng(3);
  uint8_t out[16 * 32];
  uint32_t back[128];
  for (uint8_t b = 0; b <= 32; ++b) {
    uint32_t vals[128];
    const uint32_t mask = b == 32 ? 0xFFFFFFFFu : ((1u << b) - 1);
    for (auto& v : vals) v = rng() & mask;
    // Random values might all miss the top bit; this one makes the needed width exactly b.
    if (b > 0) vals[5] = mask;
    ASSERT_EQ(BitPacker4x::num_bits(vals), b);
    BitPacker4x::compress(vals, out, b);
    BitPacker4x::decompress(out, back, b);
    ASSERT_EQ(0, std::memcmp(vals, back, sizeof vals)) << int(b);
    BitPacker4x::decompress_plus_one(out, back, b);
    // At width 32 value 5 is 0xFFFFFFFF, so this also checks that plus one wraps to 0.
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(back[i], vals[i] + 1) << int(b) << " at " << i;
  }
  // Strictly increasing doc ids; preceding value 0 means "none": the first coded value is doc[0].
  uint32_t docs[128];
  for (uint32_t i = 0; i < 128; ++i) docs[i] = i;
  // Each id is one more than the last, and the first codes to 0, so the block needs no bits.
  EXPECT_EQ(BitPacker4x::num_bits_strictly_sorted(0, docs), 0);
  for (uint32_t i = 0; i < 128; ++i) docs[i] = 1000 + 3 * i + (i % 7);
  for (uint32_t initial : {0u, 500u}) {
    uint8_t b = BitPacker4x::num_bits_strictly_sorted(initial, docs);
    BitPacker4x::compress_strictly_sorted(initial, docs, out, b);
    BitPacker4x::decompress_strictly_sorted(initial, out, back, b);
    ASSERT_EQ(0, std::memcmp(docs, back, sizeof docs));
    b = BitPacker4x::num_bits_sorted(initial, docs);
    BitPacker4x::compress_sorted(initial, docs, out, b);
    BitPacker4x::decompress_sorted(initial, out, back, b);
    ASSERT_EQ(0, std::memcmp(docs, back, sizeof docs));
  }
  // Gaps up to 2^24 apart (ids up to about 2^31): the sums carry across every place.
  for (uint8_t width : {1, 7, 13, 24}) {
    uint32_t id = 5;
    // Adds a gap of at least 1 to id and stores the result, so the ids rise strictly and start
    // above both preceding values used below.
    for (auto& d : docs) d = id += 1 + (rng() & ((1u << width) - 1));
    for (uint32_t initial : {0u, 3u}) {
      uint8_t b = BitPacker4x::num_bits_strictly_sorted(initial, docs);
      BitPacker4x::compress_strictly_sorted(initial, docs, out, b);
      BitPacker4x::decompress_strictly_sorted(initial, out, back, b);
      ASSERT_EQ(0, std::memcmp(docs, back, sizeof docs)) << int(width);
      b = BitPacker4x::num_bits_sorted(initial, docs);
      BitPacker4x::compress_sorted(initial, docs, out, b);
      BitPacker4x::decompress_sorted(initial, out, back, b);
      ASSERT_EQ(0, std::memcmp(docs, back, sizeof docs)) << int(width);
    }
  }
  // Any 32-bit deltas, sums wrapping past the top: the four-wide sums match the plain running sum.
  uint32_t deltas[128], plain[128];
  for (auto& v : deltas) v = static_cast<uint32_t>(rng());
  BitPacker4x::compress(deltas, out, 32);
  // The second start lies 256 below the top of the range, so the sums wrap early.
  for (uint32_t initial : {0u, 0xFFFFFF00u}) {
    for (uint32_t step : {0u, 1u}) {
      BitPacker4x::decompress(out, plain, 32);
      // The model must replace a preceding value of 0 just as the strict coding does, or its sums
      // would differ by one.
      uint32_t prev = step == 1 && initial == 0 ? 0xFFFFFFFFu : initial;
      for (auto& v : plain) prev = v = prev + v + step;
      if (step == 0) BitPacker4x::decompress_sorted(initial, out, back, 32);
      else BitPacker4x::decompress_strictly_sorted(initial, out, back, 32);
      ASSERT_EQ(0, std::memcmp(plain, back, sizeof back)) << initial << " step " << step;
    }
  }
  // Doc 0 first with no preceding value: coded value 0.
  docs[0] = 0;
  for (uint32_t i = 1; i < 128; ++i) docs[i] = i * 2;
  uint8_t b = BitPacker4x::num_bits_strictly_sorted(0, docs);
  // The first id codes to 0 and each later one to 2 - 1 = 1, so one bit is enough.
  EXPECT_EQ(b, 1);
  BitPacker4x::compress_strictly_sorted(0, docs, out, b);
  // The lowest bit of the block is value 0 of lane 0, the code of doc 0.
  EXPECT_EQ(out[0] & 1, 0);
}
