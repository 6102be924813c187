// Key-to-ordinal lookups, ordinal bounds and range readers against a sorted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lumbra/sorted/sstable.h"

using namespace lumbra;
using namespace lumbra::sorted;

namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Dictionary make(const std::vector<std::string>& keys) {
  VecWriter out;
  SSTableWriter w(out, ValueKind::None);
  for (auto& k : keys) EXPECT_TRUE(w.insert(B(k)).ok());
  EXPECT_TRUE(w.finish().ok());
  auto d = Dictionary::open_from_bytes(OwnedBytes(out.bytes()), ValueKind::None);
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

// The insertion point found by lower_bound is the number of smaller keys, which is what a Next hit
// reports. std::string compares characters as unsigned bytes, so "\xff" sorts last here as it does
// in the table.
TermOrdHit model_hit(const std::vector<std::string>& keys, const std::string& k) {
  auto it = std::lower_bound(keys.begin(), keys.end(), k);
  uint64_t o = it - keys.begin();
  if (it != keys.end() && *it == k) return TermOrdHit::exact(o);
  return TermOrdHit::next(o);
}

// Applies no bounds, so the result holds whole blocks and may include keys outside the range that
// was asked for.
std::vector<std::string> read_all(DeltaReader r) {
  SSTableReader reader(std::move(r));
  std::vector<std::string> out;
  for (;;) {
    auto more = reader.advance();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    out.emplace_back(reader.key().begin(), reader.key().end());
  }
  return out;
}

// The small alphabet produces many shared prefixes, and its two extreme bytes test unsigned
// ordering. Lengths start at 0, so the empty key can occur. Duplicates go after the sort, so fewer
// than n keys may come back.
std::vector<std::string> random_keys(std::mt19937_64& rng, size_t n) {
  const char alphabet[] = "abcdxyz\x01\xff";
  std::vector<std::string> keys;
  while (keys.size() < n) {
    std::string k;
    size_t len = rng() % 12;
    // Subtracting 1 leaves out the literal's terminating zero.
    for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    if (rng() % 50 == 0) k += std::string(20 + rng() % 30, 'q');  // long suffixes use the long header
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

TEST(SSTableDictionary, SmallTable) {
  std::vector<std::string> keys = {"abc", "abd", "b", "bcd", "c"};
  Dictionary d = make(keys);
  struct Case {
    std::string key;
    TermOrdHit want;
  };
  // The absent keys cover distinct exits of the block scan. "abca" matches all of "abc" (m = 3),
  // then "abd" shares only 2 bytes with its predecessor, so the answer is next(1). "bc" is used up
  // inside "bcd", giving next(3).
  std::vector<Case> cases = {
      {"abc", TermOrdHit::exact(0)}, {"", TermOrdHit::next(0)},   {"a", TermOrdHit::next(0)},
      {"abca", TermOrdHit::next(1)}, {"abd", TermOrdHit::exact(1)}, {"abe", TermOrdHit::next(2)},
      {"bc", TermOrdHit::next(3)},   {"bcde", TermOrdHit::next(4)}, {"c", TermOrdHit::exact(4)},
      {"d", TermOrdHit::next(5)},  // single block: past the end gives the number of terms
  };
  for (auto& c : cases) {
    auto h = d.find_term_ordinal(B(c.key));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, c.want) << c.key;
  }
  auto inc = [](std::string_view k) { return KeyBound::included(B(k)); };
  auto exc = [](std::string_view k) { return KeyBound::excluded(B(k)); };
  struct BoundsCase {
    KeyBound lo, hi;
    OrdBound want_lo, want_hi;
  };
  // In the first case "b" is stored at 2 and stays excluded, while "bc" is absent and resolves to
  // 3, the ordinal of "bcd", so its inclusive bound turns exclusive. In the third, "ab" is absent
  // and its exclusive bound becomes included(0).
  std::vector<BoundsCase> bc = {
      {exc("b"), inc("bc"), OrdBound::excluded(2), OrdBound::excluded(3)},
      {inc("b"), exc("c"), OrdBound::included(2), OrdBound::excluded(4)},
      {exc("ab"), inc("c"), OrdBound::included(0), OrdBound::included(4)},
      {KeyBound::unbounded(), KeyBound::unbounded(), OrdBound::unbounded(), OrdBound::unbounded()},
  };
  for (auto& c : bc) {
    auto r = d.key_bounds_to_ordinal_bounds(c.lo, c.hi);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, c.want_lo);
    EXPECT_EQ(r->second, c.want_hi);
  }
  auto all = d.delta_reader_for_key_range(KeyBound::unbounded(), KeyBound::unbounded(), std::nullopt);
  EXPECT_EQ(read_all(std::move(all).value()), keys);
}

TEST(SSTableDictionary, PrefixRange) {
  auto [lo, hi] = prefix_range(B("ab\xff"));
  EXPECT_EQ(lo.kind(), KeyBound::Kind::Included);
  EXPECT_EQ(std::vector<uint8_t>(lo.key().begin(), lo.key().end()), B("ab\xff"));
  EXPECT_EQ(hi.kind(), KeyBound::Kind::Excluded);
  EXPECT_EQ(std::vector<uint8_t>(hi.key().begin(), hi.key().end()), B("ac"));
  // Nothing remains to increment once the 0xFF bytes are stripped, so the range must stay open
  // above.
  EXPECT_TRUE(prefix_range(B("\xff\xff")).second.is_unbounded());
  EXPECT_TRUE(prefix_range(B("")).second.is_unbounded());
}

// Many blocks against a sorted vector: every stored key and many absent ones, bounds and streams.
TEST(SSTableDictionary, RandomModel) {
  std::mt19937_64 rng(99);
  auto keys = random_keys(rng, 100000);
  Dictionary d = make(keys);
  ASSERT_EQ(d.num_terms(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto h = d.find_term_ordinal(B(keys[i]));
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(*h, TermOrdHit::exact(i)) << i;
  }
  // Drawn from the same alphabet, so probes fall between close neighbours and sometimes hit stored
  // keys.
  auto probes = random_keys(rng, 20000);
  for (auto& p : probes) {
    auto h = d.find_term_ordinal(B(p));
    ASSERT_TRUE(h.ok());
    TermOrdHit want = model_hit(keys, p);
    // Past the last block's index key there is no block to scan.
    if (want.kind == TermOrdHit::Kind::Next && want.ordinal == keys.size()) {
      // Both answers are valid: scanning a final block to its end yields the number of keys, and
      // an index that finds no block yields UINT64_MAX.
      ASSERT_TRUE(h->ordinal == keys.size() || h->ordinal == UINT64_MAX) << p;
    } else {
      ASSERT_EQ(*h, want) << p;
    }
  }
  {
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    uint64_t n = 0;
    while (*s->advance()) {
      ASSERT_EQ(s->term_ord(), n);
      ASSERT_EQ(std::string(s->key().begin(), s->key().end()), keys[n]);
      ++n;
    }
    EXPECT_EQ(n, keys.size());
  }
  for (int i = 0; i < 40; ++i) {
    std::string lo = probes[rng() % probes.size()], hi = probes[rng() % probes.size()];
    // Ordered ends can still be equal, which with an exclusive side must give an empty range.
    if (hi < lo) std::swap(lo, hi);
    bool lo_inc = rng() % 2, hi_inc = rng() % 2;
    KeyBound kl = lo_inc ? KeyBound::included(B(lo)) : KeyBound::excluded(B(lo));
    KeyBound kh = hi_inc ? KeyBound::included(B(hi)) : KeyBound::excluded(B(hi));
    auto s = d.range_stream(kl, kh);
    ASSERT_TRUE(s.ok());
    std::vector<std::pair<std::string, uint64_t>> got, want;
    while (*s->advance()) got.emplace_back(std::string(s->key().begin(), s->key().end()), s->term_ord());
    // A plain filter over the sorted keys serves as the reference and keeps each key's position as
    // its expected ordinal.
    for (size_t o = 0; o < keys.size(); ++o) {
      if (lo_inc ? keys[o] < lo : keys[o] <= lo) continue;
      if (hi_inc ? keys[o] > hi : keys[o] >= hi) continue;
      want.emplace_back(keys[o], o);
    }
    ASSERT_EQ(got, want) << lo << " " << hi;
    // Ordinal bounds cover exactly the same ordinals.
    auto ob = d.key_bounds_to_ordinal_bounds(kl, kh);
    ASSERT_TRUE(ob.ok());
    // Both bounds are turned into a half-open interval so that the kinds compare alike:
    // excluded(2) and included(5) become 3 to 6, three ordinals.
    uint64_t first = ob->first.kind == OrdBound::Kind::Included ? ob->first.value : ob->first.value + 1;
    uint64_t last_excl = ob->second.kind == OrdBound::Kind::Included ? ob->second.value + 1 : ob->second.value;
    // Brings the UINT64_MAX of a bound past the last block down to the table size before counting.
    last_excl = std::min<uint64_t>(last_excl, keys.size());
    uint64_t count = last_excl > first ? last_excl - first : 0;
    ASSERT_EQ(count, want.size()) << lo << " " << hi;
    // An empty range has no single correct start, so the first ordinal is compared only when
    // something matched.
    if (!want.empty()) {
      ASSERT_EQ(first, want.front().second);
    }
  }
  // A limited reader holds at least the limit's keys past the first block's start, in order.
  for (uint64_t limit : {1u, 100u, 5000u}) {
    std::string lo = probes[rng() % probes.size()];
    auto r = d.delta_reader_for_key_range(KeyBound::included(B(lo)), KeyBound::unbounded(), limit);
    ASSERT_TRUE(r.ok());
    auto got = read_all(std::move(r).value());
    auto from = std::lower_bound(keys.begin(), keys.end(), lo);
    size_t avail = keys.end() - from;
    // The first block may begin below the lower key; such keys are read too but must not count
    // towards the limit.
    size_t after = std::count_if(got.begin(), got.end(), [&](const std::string& k) { return k >= lo; });
    EXPECT_GE(after, std::min<size_t>(limit, avail));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // Shows that only part of the table was read.
    EXPECT_LT(got.size(), keys.size());
  }
}

TEST(SSTableDictionary, ReaderStartsAtBlockRegion) {
  std::mt19937_64 rng(5);
  auto keys = random_keys(rng, 30000);
  Dictionary d = make(keys);
  // Only the upper end is bounded, so reading starts at offset 0 and stops after the block that
  // may hold the eleventh key.
  auto r = d.delta_reader_for_key_range(KeyBound::unbounded(), KeyBound::included(B(keys[10])), std::nullopt);
  auto got = read_all(std::move(r).value());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), keys.front());
  EXPECT_LT(got.size(), keys.size());
  // Random keys have at most 11 leading 0xFF bytes, so 13 of them sort above every key. The index
  // then finds no block, and the reader must be empty, not an error.
  auto past = d.delta_reader_for_key_range(KeyBound::included(B("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff")),
                                           KeyBound::unbounded(), std::nullopt);
  EXPECT_TRUE(read_all(std::move(past).value()).empty());
}
