// Damaged transducer bytes: every open, lookup and walk either succeeds or reports an error, and
// never reads outside the buffer (run under ASan to see the latter).
#include <gtest/gtest.h>

#include <random>

#include "lumbra/automata/build.h"
#include "lumbra/automata/stream.h"

using namespace lumbra::automata;

namespace {

std::vector<uint8_t> sample_fst() {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> k(1 + rng() % 6);
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 5);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], i * 1000003);
  return std::move(build_fst(items)).value();
}

size_t walk_all(const Fst& f, bool backward) {
  auto s = fst_range(f, KeyBound::unbounded(), KeyBound::unbounded(), AlwaysMatch{}, backward);
  size_t n = 0;
  while (n < 100000 && s.next()) ++n;
  return n;
}

}  // namespace

TEST(FstCorruption, MutatedBytesNeverCrash) {
  const std::vector<uint8_t> good = sample_fst();
  ASSERT_EQ(walk_all(std::move(Fst::from_vec(good)).value(), false),
            std::move(Fst::from_vec(good)).value().len());
  std::mt19937 rng(1234);
  int opened = 0, broken_walks = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bad = good;
    switch (round % 3) {
      case 0:  // flip a few bytes
        for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) bad[rng() % bad.size()] ^= 1 + rng() % 255;
        break;
      case 1:  // truncate
        bad.resize(rng() % bad.size());
        break;
      case 2:  // point the root somewhere else
        if (bad.size() >= 32) {
          uint64_t root = rng() % (bad.size() + 64);
          for (int i = 0; i < 8; ++i) bad[bad.size() - 8 + i] = static_cast<uint8_t>(root >> (8 * i));
        }
        break;
    }
    auto f = Fst::from_vec(bad);
    if (!f.ok()) continue;
    ++opened;
    for (size_t i = 0; i + 3 <= bad.size() && i < 300; i += 3) (void)f->get(std::span(bad).subspan(i, 3));
    auto s = fst_range(*f, KeyBound::unbounded(), KeyBound::unbounded());
    for (int n = 0; n < 100000 && s.next(); ++n) {
    }
    if (s.error()) ++broken_walks;
    walk_all(*f, true);
  }
  EXPECT_GT(opened, 100);
  EXPECT_GT(broken_walks, 0);  // some damage is detected, not just tolerated
}
