// The node registry decides which nodes are shared, so it decides the bytes written: these tests pin
// both its replacement policy and the transducer bytes of a large dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumbra/automata/build.h"
#include "lumbra/automata/fst.h"

using namespace lumbra::automata;

namespace {

constexpr uint64_t GOLDEN_SIZE = 2042448;
constexpr uint64_t GOLDEN_HASH = 11269658790203196922ULL;

uint64_t fnv1a(const std::vector<uint8_t>& b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Sorted unique keys with a mix of shapes: short random keys over a narrow alphabet (deep sharing,
// many evictions), wide fan-out nodes, long keys, and varied outputs so output pushing matters.
std::vector<std::pair<std::vector<uint8_t>, uint64_t>> large_keyset() {
  std::mt19937_64 rng(20261216);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 120000; ++i) {
    size_t len = 1 + rng() % 10;
    std::vector<uint8_t> k(len);
    for (auto& c : k) c = static_cast<uint8_t>('a' + rng() % 6);
    keys.push_back(std::move(k));
  }
  for (int i = 0; i < 20000; ++i) {
    size_t len = 1 + rng() % 24;
    std::vector<uint8_t> k(len);
    for (auto& c : k) c = static_cast<uint8_t>(rng() % 256);
    keys.push_back(std::move(k));
  }
  for (int i = 0; i < 30000; ++i) {
    std::string s = "term" + std::to_string(i * 7919 % 100003) + "x";
    keys.emplace_back(s.begin(), s.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> items;
  items.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint64_t out = (i % 3 == 0) ? 0 : (i % 3 == 1 ? rng() % 1000 : rng());
    items.emplace_back(std::move(keys[i]), out);
  }
  return items;
}

TEST(FstRegistry, LargeDictionaryBytesAreStable) {
  auto items = large_keyset();
  auto r = build_fst(items);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<uint8_t>& bytes = *r;
  // Golden figures of the byte stream; a change in node sharing changes them.
  EXPECT_EQ(bytes.size(), GOLDEN_SIZE);
  EXPECT_EQ(fnv1a(bytes), GOLDEN_HASH);

  auto f = Fst::from_vec(bytes);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::mt19937_64 pick(7);
  for (int i = 0; i < 2000; ++i) {
    const auto& [k, v] = items[pick() % items.size()];
    auto got = f->get(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
  }
}

// The registry as first written: cells hold whole nodes, moved to the front of their bucket on use.
class ModelRegistry {
 public:
  ModelRegistry(size_t buckets, size_t per) : buckets_(buckets), per_(per), cells_(buckets * per) {}
  Registry::Lookup find(const BuilderNode& node) {
    size_t first = (registry_hash(node) % buckets_) * per_;
    for (size_t i = 0; i < per_; ++i) {
      if (cells_[first + i].addr != NONE_ADDRESS && cells_[first + i].node == node) {
        uint64_t addr = cells_[first + i].addr;
        std::rotate(cells_.begin() + first, cells_.begin() + first + i, cells_.begin() + first + i + 1);
        return {true, addr, 0};
      }
    }
    cells_[first + per_ - 1] = {NONE_ADDRESS, node};
    std::rotate(cells_.begin() + first, cells_.begin() + first + per_ - 1, cells_.begin() + first + per_);
    return {false, 0, first};
  }
  void fill(size_t cell, uint64_t addr) { cells_[cell].addr = addr; }

 private:
  struct Cell {
    uint64_t addr = NONE_ADDRESS;
    BuilderNode node;
  };
  size_t buckets_, per_;
  std::vector<Cell> cells_;
};

TEST(FstRegistry, ReplacementMatchesModel) {
  std::mt19937_64 rng(99);
  // A small pool of nodes so the same nodes recur; sizes cross the inline limit of a slot.
  std::vector<BuilderNode> pool;
  for (int i = 0; i < 60; ++i) {
    BuilderNode n;
    n.is_final = rng() % 2;
    n.final_output = rng() % 3 == 0 ? 5 : 0;
    size_t nt = rng() % 7;
    for (size_t t = 0; t < nt; ++t)
      n.trans.push_back(Transition{static_cast<uint8_t>('a' + t + rng() % 2), rng() % 2, 2 + rng() % 2});
    pool.push_back(std::move(n));
  }
  struct Shape {
    size_t buckets, per;
  };
  for (Shape sh : {Shape{1, 1}, Shape{5, 1}, Shape{7, 2}, Shape{3, 4}, Shape{11, 3}}) {
    SCOPED_TRACE(::testing::Message() << sh.buckets << "x" << sh.per);
    Registry reg(sh.buckets, sh.per);
    ModelRegistry model(sh.buckets, sh.per);
    uint64_t next_addr = 100;
    size_t hits = 0;
    for (int op = 0; op < 20000; ++op) {
      const BuilderNode& n = pool[rng() % pool.size()];
      Registry::Lookup got = reg.find(n);
      Registry::Lookup want = model.find(n);
      ASSERT_EQ(got.found, want.found) << "op " << op;
      if (got.found) {
        ++hits;
        ASSERT_EQ(got.addr, want.addr) << "op " << op;
      } else {
        ASSERT_EQ(got.cell, want.cell) << "op " << op;
        // Now and then the write fails and the cell is never filled.
        if (rng() % 16 != 0) {
          reg.fill(got.cell, next_addr);
          model.fill(want.cell, next_addr);
          ++next_addr;
        }
      }
    }
    EXPECT_GT(hits, 100u);
  }
}

}  // namespace
