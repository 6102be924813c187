/*
 * Checks how the activity code spaces its retries and reads its stored cooldown. The retry test
 * needs no storage and works on a counter it passes in; the parsing test puts one value after
 * another into an in-memory settings table. The last test goes through the process-wide connection
 * pool, which it must install before loading and take out again before its files are removed.
 */
#include "activity/activity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <unistd.h>

#include "database/database.h"
#include "database/pool.h"
#include "support/sqlite.h"

namespace act = tessaro_lib::activity;
namespace sql = tessaro_lib::support::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

TEST(ActivityRetry, GrowingDelaysWithBoundedJitter) {
  act::ActivityRetry r;
  const auto now = Clock::now();
  std::mt19937_64 rng(7);
  const std::int64_t base[] = {30, 60, 120, 300, 600, 600, 600};
  for (auto b : base)
    for (int i = 0; i < 1; ++i) {
      // The jitter may add up to a tenth of the base, so the first delay is 30 to 33 seconds and
      // the capped one 600 to 660.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(act::schedule_retry(r, now, &rng) - now).count();
      EXPECT_GE(s, b);
      EXPECT_LE(s, b + b / 10);
    }
  EXPECT_EQ(r.attempt, 7u);
  // At its largest value the counter must stay put: wrapping to 0 would bring the delay back to 30
  // seconds. The call without a generator keeps the same bounds.
  r.attempt = std::numeric_limits<std::uint32_t>::max();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(act::schedule_retry(r, now) - now).count();
  EXPECT_GE(s, 600);
  EXPECT_LE(s, 660);
  EXPECT_EQ(r.attempt, std::numeric_limits<std::uint32_t>::max());
}

TEST(ActivityCooldown, ReadsTheStoredDeadline) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)").ok());
  // A missing row is a success without a value, not an error.
  auto none = act::load_cooldown_until(*c);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
    const char* error;
  };
  // One sign is accepted, a second sign or a blank is not. The last value is a valid 64-bit
  // integer, so it passes the parser and fails only as a deadline out of range.
  const Case cases[] = {{"1700000000", 1700000000, nullptr},
                        {"+5", 5, nullptr},
                        {"-5", -5, nullptr},
                        {"12x", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|invalid digit found in string"},
                        {"", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|cannot parse integer from empty string"},
                        {"+-5", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|invalid digit found in string"},
                        {"-+5", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|invalid digit found in string"},
                        {"-", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|invalid digit found in string"},
                        {" 5", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|invalid digit found in string"},
                        {"99999999999999999999", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|number too large to fit in target type"},
                        {"-99999999999999999999", std::nullopt, "ACTIVITY_COOLDOWN_INVALID|number too small to fit in target type"},
                        {"9223372036854775807", std::nullopt, "ACTIVITY_COOLDOWN_RANGE"}};
  for (const auto& k : cases) {
    // The key is the primary key, so each case replaces the row of the one before.
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", {act::kCooldownKey, k.value}).ok());
    auto r = act::load_cooldown_until(*c);
    if (k.error) {
      ASSERT_FALSE(r.ok()) << k.value;
      EXPECT_EQ(r.error(), k.error) << k.value;
    } else {
      ASSERT_TRUE(r.ok()) << k.value << ": " << r.error();
      EXPECT_EQ(*r, k.want);
    }
  }
}

TEST(ActivityCooldown, LoadsOnAPooledConnectionAndAnswersThePoolsErrorWhenNoneIsFree) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vx-activity-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "cooldown.db").string();
  {
    // Closed at the end of this block, so the pool starts on a finished table with no other
    // connection open.
    auto c = sql::Connection::open(path, sql::kOpenPooled);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)").ok());
  }
  tessaro_lib::database::PoolOptions o;
  // One connection in all: while "held" has it, the load below must run into the 100 ms timeout.
  o.max_size = 1;
  o.min_idle = 1;
  o.connection_timeout = std::chrono::milliseconds(100);
  o.background_sweeper = false;
  auto pool = tessaro_lib::database::DbPool::create(
      [path] { return tessaro_lib::database::open_pooled_connection(path); }, o);
  ASSERT_TRUE(pool.ok()) << pool.error();
  tessaro_lib::database::install_pool(*pool);
  {
    auto held = (*pool)->get();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->get().execute("INSERT INTO settings (key, value) VALUES (?1, '1700000000')", {act::kCooldownKey}).ok());
    auto busy = act::load_cooldown_from_pool();
    ASSERT_FALSE(busy.ok());
    EXPECT_NE(busy.error().find("timed out waiting for connection"), std::string::npos) << busy.error();
  }
  // With the one connection free the stored deadline is read; a second load works only if the
  // first gave the connection back.
  for (int i = 0; i < 2; ++i) {
    auto loaded = act::load_cooldown_from_pool();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, 1700000000);
  }
  // The pool is global; taking it out keeps later tests from reaching a database whose folder is
  // gone.
  tessaro_lib::database::install_pool(nullptr);
  fs::remove_all(dir);
}

}  // namespace
