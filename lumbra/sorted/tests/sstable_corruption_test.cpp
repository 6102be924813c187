// Damaged tables: opening, lookups and streams either work or fail with an error, never crash or
// read outside the buffer (the suite also runs under ASan).
#include <gtest/gtest.h>

#include <random>

#include "lumbra/sorted/sstable.h"

using namespace lumbra;
using namespace lumbra::sorted;

namespace {

std::vector<uint8_t> sample(ValueKind kind) {
  VecWriter out;
  SSTableWriter w(out, kind);
  char buf[32];
  uint64_t pos = 0;
  for (int i = 0; i < 40000; ++i) {
    // Zero padding to seven digits makes byte order equal numeric order, which the writer demands;
    // the largest number is 279993.
    snprintf(buf, sizeof buf, "k%07d", i * 7);
    std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(buf), strlen(buf));
    if (kind == ValueKind::Range) {
      // Ranges adjoin, each starting where the last one ended, and every thirteenth is empty.
      EXPECT_TRUE(w.insert_range(key, {pos, pos + i % 13}).ok());
      pos += i % 13;
    } else {
      EXPECT_TRUE(w.insert(key).ok());
    }
  }
  EXPECT_TRUE(w.finish().ok());
  return out.bytes();
}

// Results are thrown away on purpose: damaged bytes may still decode to something plausible, so
// only a crash or a sanitizer report counts as failure.
void exercise(const std::vector<uint8_t>& bytes, ValueKind kind) {
  auto d = Dictionary::open_from_bytes(OwnedBytes(bytes), kind);
  if (!d.ok()) return;
  // Covers a key before all others, a stored one (7), an absent one (100000 is no multiple of 7),
  // a bare prefix and one past the end.
  for (const char* k : {"", "k0000007", "k0100000", "k02", "zz"}) {
    std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(k), strlen(k));
    (void)d->find_term_ordinal(key);
    (void)d->key_bounds_to_ordinal_bounds(KeyBound::excluded(key), KeyBound::included(key));
    (void)d->delta_reader_for_key_range(KeyBound::included(key), KeyBound::unbounded(), 1000);
  }
  auto s = d->stream();
  if (!s.ok()) return;
  // The cap lies well above the 40000 real keys and ends the loop even if damage makes the stream
  // run on.
  for (int n = 0; n < 100000; ++n) {
    auto more = s->advance();
    if (!more.ok() || !*more) break;
    if (kind == ValueKind::Range) (void)s->range_value();
  }
}

}  // namespace

TEST(SSTableCorruption, MutatedBytesNeverCrash) {
  for (ValueKind kind : {ValueKind::None, ValueKind::Range}) {
    const auto good = sample(kind);
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
      auto bad = good;
      switch (round % 3) {
        case 0:
          // The loop limit is redrawn on each pass, giving one to six changes. The XOR operand is
          // never 0, so each one really alters its byte.
          for (int i = 0; i < 1 + static_cast<int>(rng() % 6); ++i) bad[rng() % bad.size()] ^= 1 + rng() % 255;
          break;
        case 1:
          // The new length is always shorter and may be 0, which reaches the check for a missing
          // footer.
          bad.resize(rng() % bad.size());
          break;
        case 2: {
          // Damage the index and footer region, where offsets live.
          size_t tail = std::min<size_t>(bad.size(), 400);
          for (int i = 0; i < 3; ++i) bad[bad.size() - 1 - rng() % tail] = static_cast<uint8_t>(rng());
          break;
        }
      }
      exercise(bad, kind);
    }
  }
}

TEST(SSTableCorruption, HostileCompressedBlock) {
  // A zstd frame that declares a huge content size is refused before allocating.
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0, 0, 0, 0x40};  // magic, FCS 4 bytes: 1 GiB
  std::vector<uint8_t> block;
  // The length counts the flag byte as well as the frame, here 1 + 9 = 10.
  uint32_t len = frame.size() + 1;
  block.insert(block.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
  block.push_back(1);
  block.insert(block.end(), frame.begin(), frame.end());
  BlockReader r{OwnedBytes(block)};
  auto got = r.read_block();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
  // Matching the message shows that the size check refused the block, not some later decoding
  // error.
  EXPECT_EQ(got.error().message(), "zstd: block content too large");
}
