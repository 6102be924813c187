// The short-lived cache of parked unit lists: expiry at 30 s, one entry per file, eviction by
// count and by cost, and a take that always removes the file's entry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ocr/source_cache.h"

namespace {

namespace sc = tessaro_lib::ocr::source_cache;
using tessaro_lib::ocr::OcrUnit;
using Clock = sc::SourceCache::Clock;
using namespace std::chrono_literals;

sc::SourceCacheKey key(std::int64_t file, std::int64_t version = 1) {
  return {"pv", std::string(64, 'a'), "dev:ino:size:mtime:ctime", file, version, 1};
}
std::vector<OcrUnit> units(std::size_t n, std::size_t id_length = 10) {
  std::vector<OcrUnit> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::string(id_length, 'p') + std::to_string(i), "page", 0, {}});
  return out;
}

TEST(SourceCache, AnEntryLivesThirtySecondsAndATakeAlwaysRemovesIt) {
  const auto t = Clock::now();
  for (auto [after, kept] : {std::pair{30s + 0ms, true}, std::pair{30s + 1ms, false}}) {
    sc::SourceCache c;
    c.park(key(1), units(3), 2, t);
    auto got = c.take(key(1), t + after);
    ASSERT_EQ(got.has_value(), kept);
    if (kept) {
      EXPECT_EQ(got->units.size(), 3u);
      EXPECT_EQ(got->resume, 2u);
    }
    EXPECT_EQ(c.size(), 0u);
    EXPECT_FALSE(c.take(key(1), t).has_value()) << "never answered twice";
  }
  // A key differing in anything but the file id answers nothing and drops the entry.
  for (auto other : {key(1, 2), sc::SourceCacheKey{"pv2", std::string(64, 'a'), "dev:ino:size:mtime:ctime", 1, 1, 1},
                     sc::SourceCacheKey{"pv", std::string(64, 'b'), "dev:ino:size:mtime:ctime", 1, 1, 1},
                     sc::SourceCacheKey{"pv", std::string(64, 'a'), "replaced", 1, 1, 1},
                     sc::SourceCacheKey{"pv", std::string(64, 'a'), "dev:ino:size:mtime:ctime", 1, 1, 2}}) {
    sc::SourceCache c;
    c.park(key(1), units(1), 0, t);
    c.park(key(2), units(1), 0, t);
    EXPECT_FALSE(c.take(other, t).has_value());
    EXPECT_EQ(c.size(), 1u);
    EXPECT_TRUE(c.take(key(2), t).has_value()) << "another file's entry stays";
  }
  // Ages saturate at 0: an entry stamped in the future is young.
  sc::SourceCache c;
  c.park(key(1), units(1), 0, t + 5s);
  EXPECT_EQ(c.oldest_age(t), Clock::duration::zero());
  EXPECT_TRUE(c.take(key(1), t + 35s).has_value());
}

TEST(SourceCache, ParkingKeepsOneEntryPerFileAndAtMostSixWithinTheByteBudget) {
  const auto t = Clock::now();
  sc::SourceCache c;
  for (std::int64_t f = 1; f <= 7; ++f) c.park(key(f), units(1), 0, t + std::chrono::milliseconds(f));
  EXPECT_EQ(c.size(), 6u);
  EXPECT_FALSE(c.take(key(1), t + 1s).has_value()) << "the oldest was evicted";
  c.park(key(3), units(2), 1, t + 10ms);
  EXPECT_EQ(c.size(), 6u);
  EXPECT_EQ(c.take(key(3), t + 1s)->resume, 1u) << "only the later entry of a file remains";

  // Entries of about 3 MiB: the third evicts the first.
  const std::size_t n = 3u * 1024 * 1024 / sc::entry_cost(units(1, 1000));
  const auto third = units(n, 1000);
  ASSERT_LE(sc::entry_cost(third), sc::kMaxCost / 2);
  sc::SourceCache big;
  big.park(key(1), third, 0, t);
  big.park(key(2), third, 0, t + 1ms);
  big.park(key(3), third, 0, t + 2ms);
  EXPECT_EQ(big.size(), 2u);
  EXPECT_FALSE(big.take(key(1), t + 3ms).has_value());
  // A list over the whole budget on its own is not kept, and the file's older entry is gone.
  big.park(key(2), units(3 * n, 1000), 0, t + 3ms);
  EXPECT_EQ(big.size(), 1u);
  EXPECT_FALSE(big.take(key(2), t + 4ms).has_value());
  EXPECT_TRUE(big.take(key(3), t + 4ms).has_value()) << "the other entry is left as it was";
}

TEST(SourceCache, TheCostOfAListIsStableAndGrowsWithItsUnits) {
  EXPECT_EQ(sc::entry_cost(units(5)), sc::entry_cost(units(5)));
  EXPECT_GT(sc::entry_cost(units(5)), sc::entry_cost(units(4)) + sizeof(OcrUnit));
  EXPECT_GT(sc::entry_cost(units(1, 100)), sc::entry_cost(units(1, 10)));
}

}  // namespace
