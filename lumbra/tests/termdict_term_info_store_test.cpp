// Term info store: layout, block widths and exact round trips.
#include <gtest/gtest.h>

#include <random>

#include "lumbra/base/binary.h"
#include "lumbra/src/termdict/term_info_store.h"

using namespace lumbra;
using namespace lumbra::termdict;

namespace {

std::vector<uint8_t> serialize(TermInfoStoreWriter& w) {
  VecWriter out;
  EXPECT_TRUE(w.serialize(out).ok());
  return out.bytes();
}

TermInfoStore open(const std::vector<uint8_t>& b) {
  auto s = TermInfoStore::open(OwnedBytes(b));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return std::move(s).value();
}

// Consecutive term infos as the postings serializer writes them.
std::vector<TermInfo> contiguous(size_t n, uint32_t seed, bool positions) {
  std::mt19937 rng(seed);
  std::vector<TermInfo> v;
  uint64_t p = 1000, q = 77;
  for (size_t i = 0; i < n; ++i) {
    TermInfo t;
    t.doc_freq = rng() % 4 == 0 ? rng() % 100000 : rng() % 5;
    uint64_t plen = rng() % 3 == 0 ? rng() % 70000 : rng() % 40;
    t.postings_range = {p, p + plen};
    p += plen;
    uint64_t qlen = positions ? rng() % 500 : 0;
    t.positions_range = {q, q + qlen};
    q += qlen;
    v.push_back(t);
  }
  return v;
}

}  // namespace

TEST(TermInfoStore, EmptyStoreIsSixteenBytes) {
  TermInfoStoreWriter w;
  auto b = serialize(w);
  EXPECT_EQ(b, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(open(b).num_terms(), 0u);
  EXPECT_FALSE(open(b).get(0).ok());
}

TEST(TermInfoStore, SerializedTermInfo) {
  TermInfo t{7, {0x0102030405060708, 0x0102030405060708 + 300}, {9, 9}};
  std::vector<uint8_t> b;
  serialize_term_info(t, b);
  std::vector<uint8_t> want = {7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x2C, 1, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want);
  EXPECT_EQ(deserialize_term_info(b.data()), t);
}

TEST(TermInfoStore, BlockLayout) {
  // Two terms: the second is packed with widths f (doc freq), g (postings), h (positions).
  TermInfoStoreWriter w;
  w.write_term_info({3, {10, 15}, {0, 0}});
  w.write_term_info({5, {15, 20}, {0, 0}});
  auto b = serialize(w);
  EXPECT_EQ(load_u64_le(b.data()), 39u);
  EXPECT_EQ(load_u64_le(b.data() + 8), 2u);
  const uint8_t* meta = b.data() + 16;
  EXPECT_EQ(load_u64_le(meta), 0u);
  EXPECT_EQ(meta[36], 3);  // f: bit length of 5
  EXPECT_EQ(meta[37], 4);  // g: bit length of 20 - 10
  EXPECT_EQ(meta[38], 0);  // h: no positions
  // Entry of term 1: postings start 5 (4 bits), doc freq 5 (3 bits); sentinel: 10 (4 bits).
  ASSERT_EQ(b.size(), 16u + 39 + 2);
  uint64_t bits = b[55] | (b[56] << 8);
  EXPECT_EQ(bits & 0xF, 5u);
  EXPECT_EQ((bits >> 4) & 0x7, 5u);
  EXPECT_EQ((bits >> 7) & 0xF, 10u);
  EXPECT_EQ(bits >> 11, 0u);
  TermInfoStore s = open(b);
  EXPECT_EQ(*s.get(0), (TermInfo{3, {10, 15}, {0, 0}}));
  EXPECT_EQ(*s.get(1), (TermInfo{5, {15, 20}, {0, 0}}));
}

TEST(TermInfoStore, RoundTripAcrossBlocks) {
  for (size_t n : {1u, 255u, 256u, 257u, 513u, 3000u}) {
    for (bool positions : {false, true}) {
      auto infos = contiguous(n, static_cast<uint32_t>(n), positions);
      TermInfoStoreWriter w;
      for (auto& t : infos) w.write_term_info(t);
      auto b = serialize(w);
      TermInfoStore s = open(b);
      ASSERT_EQ(s.num_terms(), n);
      for (size_t i = 0; i < n; ++i) {
        auto got = s.get(i);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(*got, infos[i]) << n << " " << i;
      }
      EXPECT_FALSE(s.get(n).ok());
      // A one-term last block has f = 0 and still its g + h sentinel bits.
      if (n == 257) {
        const uint8_t* meta = b.data() + 16 + 39;
        EXPECT_EQ(meta[36], 0);
        EXPECT_EQ(load_u64_le(meta) + (meta[37] + meta[38] + 7) / 8, b.size() - 16 - 78);
      }
    }
  }
}

TEST(TermInfoStore, ZeroDocFreqsAndNoPositions) {
  TermInfoStoreWriter w;
  for (uint64_t i = 0; i < 10; ++i) w.write_term_info({i == 0 ? 9u : 0u, {i * 3, i * 3 + 3}, {50, 50}});
  auto b = serialize(w);
  EXPECT_EQ(b[16 + 36], 0);  // f
  EXPECT_EQ(b[16 + 38], 0);  // h
  TermInfoStore s = open(b);
  for (uint64_t i = 1; i < 10; ++i) {
    auto t = *s.get(i);
    EXPECT_EQ(t.doc_freq, 0u);
    EXPECT_EQ(t.positions_range, (TermInfo::Range{50, 50}));
    EXPECT_EQ(t.postings_range, (TermInfo::Range{i * 3, i * 3 + 3}));
  }
}

TEST(TermInfoStore, DamagedStores) {
  TermInfoStoreWriter w;
  for (auto& t : contiguous(600, 3, true)) w.write_term_info(t);
  auto good = serialize(w);
  // Too short, metas past the end: "failed to fill whole buffer".
  for (auto bad : {std::vector<uint8_t>(good.begin(), good.begin() + 15),
                   std::vector<uint8_t>(good.begin(), good.begin() + 16 + 39 * 3 - 1)}) {
    auto s = TermInfoStore::open(OwnedBytes(bad));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(s.error().kind(), IoErrorKind::UnexpectedEof);
  }
  // A width above 56 or an offset past the entries is reported by the lookup.
  auto wide = good;
  wide[16 + 39 + 37] = 60;
  EXPECT_FALSE(open(wide).get(300).ok());
  EXPECT_TRUE(open(wide).get(256).ok());  // the reference needs no width
  auto far = good;
  for (int i = 0; i < 8; ++i) far[16 + 39 + i] = 0xFF;
  EXPECT_FALSE(open(far).get(300).ok());
  // Truncated entries read as zero bits, never out of bounds.
  auto cut = std::vector<uint8_t>(good.begin(), good.end() - 20);
  TermInfoStore s = open(cut);
  for (uint64_t i = 0; i < 600; ++i) (void)s.get(i);
}
