// The activity pacing rules and the reporter against a scripted service and a real settings
// table: one report a day, the stored cooldown, the attempt window and the answer's codes.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/reporter.h"
#include "database/database.h"
#include "database/pool.h"
#include "platform/fake/fake_http_client.h"
#include "settings/settings.h"
#include "support/sqlite.h"

namespace act = tessaro_lib::activity;
namespace sql = tessaro_lib::support::sqlite;
namespace fake = tessaro_lib::platform::fake;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace reporter_test {

constexpr std::int64_t kNoon = 1767225600 + 12 * 3600;  // 2026-01-01 12:00:00 UTC

// The deadline lies at least 600 seconds ahead: a missing, unreadable or negative header gives
// exactly that, and a shorter wait such as 120 is raised to it. A date is measured from the given
// time, so 14:00 is 7200 seconds after noon, while 12:01 is too near and gives 600. The largest
// unsigned 64-bit number must also end there and not overflow the sum.
TEST(Pacing, RetryAfterDeadlines) {
  struct Case {
    std::optional<std::string> header;
    std::int64_t want;
  };
  for (const Case& c : {Case{std::nullopt, kNoon + 600}, Case{"120", kNoon + 600}, Case{"3600", kNoon + 3600},
                        Case{"+3600", kNoon + 3600}, Case{"-5", kNoon + 600}, Case{"soon", kNoon + 600},
                        Case{"Thu, 01 Jan 2026 14:00:00 GMT", kNoon + 7200},
                        Case{"Thu, 01 Jan 2026 12:01:00 GMT", kNoon + 600},
                        Case{"18446744073709551615", kNoon + 600}})
    EXPECT_EQ(act::cooldown_deadline_from_retry_after(kNoon, c.header), c.want) << c.header.value_or("(none)");
}

TEST(Pacing, FiveAttemptsInTenMinutesAndTheCooldown) {
  act::ActivityPacer p;
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < 5; ++i) p.recent_attempts.push_back(t0 + std::chrono::seconds(i));
  // Five attempts fill the window, so the next waits until the oldest, at t0, is ten minutes old.
  EXPECT_EQ(act::next_attempt_at(p, t0 + std::chrono::seconds(10)), t0 + std::chrono::seconds(600));
  EXPECT_EQ(act::next_attempt_at(p, t0 + std::chrono::seconds(600)), t0 + std::chrono::seconds(600));  // the oldest left
  // The deadline is wall-clock time and the pacer keeps steady time: 100 seconds past the given
  // now becomes t0 plus 100.
  ASSERT_TRUE(act::apply_cooldown_deadline(p, kNoon + 100, kNoon, t0).ok());
  ASSERT_TRUE(act::apply_cooldown_deadline(p, kNoon + 50, kNoon, t0).ok());  // never shortens
  EXPECT_EQ(*p.cooldown_until, t0 + std::chrono::seconds(100));
  EXPECT_EQ(act::apply_cooldown_deadline(p, std::numeric_limits<std::int64_t>::max(), kNoon, t0).error(),
            "ACTIVITY_COOLDOWN_RANGE");
  // 23:59:30 UTC, so 30 seconds are left of the day; the jitter is added on top.
  EXPECT_EQ(act::delay_until_next_report_day(kNoon + 12 * 3600 - 30, 0), std::chrono::seconds(30));
  EXPECT_EQ(act::delay_until_next_report_day(kNoon + 12 * 3600 - 30, 900), std::chrono::seconds(930));
  // 0x385 is 901, so the remainder is 0: the jitter runs from 0 to 900 seconds.
  EXPECT_EQ(act::report_jitter_secs("0000038500"), 0x385 % 901);
  EXPECT_EQ(act::report_jitter_secs("zz"), 0);
}

// Runs the reporter against a temporary database, scripted HTTP answers and a clock standing at
// noon. Reporters from make() share all of these but no memory of their own, so building a second
// one plays a restart: it knows only what the first wrote to the settings table. An empty answer
// from turn() means that the turn did something and the next may follow at once; a value is the
// time to wait.
struct Reporter : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vx-reporter-" + std::to_string(::getpid()));
  std::shared_ptr<tessaro_lib::database::DbPool> pool;
  fake::FakeHttpClient http;
  tessaro_lib::auth::ActivitySignal signal;
  std::shared_ptr<tessaro_lib::support::ManualClock> clock = std::make_shared<tessaro_lib::support::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNoon)));
  // Empty means signed out. The callbacks in make() read it at each call, so a test can sign in or
  // out under a live reporter.
  std::optional<std::string> user;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "a.db").string();
    {
      auto c = sql::Connection::open(path, sql::kOpenPooled);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c->execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)").ok());
    }
    tessaro_lib::database::PoolOptions o;
    o.max_size = 2;
    o.background_sweeper = false;
    auto p = tessaro_lib::database::DbPool::create([path] { return tessaro_lib::database::open_pooled_connection(path); }, o);
    ASSERT_TRUE(p.ok());
    pool = *p;
    tessaro_lib::database::install_pool(pool);
  }
  void TearDown() override {
    // Done before the files go, since the pool is global and would otherwise stay installed after
    // this test.
    tessaro_lib::database::install_pool(nullptr);
    fs::remove_all(dir);
  }
  // The result refers to the fixture (http, signal, user) and must not outlive it.
  act::ActivityReporter make() {
    act::ReporterDeps d;
    d.http = &http;
    d.signal = &signal;
    d.clock = clock;
    d.current_user_id = [this] { return tessaro_lib::support::Result<std::optional<std::string>>(user); };
    d.device_fingerprint = [] { return tessaro_lib::support::Result<std::string>(std::string(64, 'a')); };
    d.base_url = [] { return std::string("https://svc.test"); };
    d.credentials = [this] {
      std::optional<tessaro_lib::auth::CachedAccessToken> t;
      // Another base than base_url above, so a request's address shows which identity sent it.
      if (user) t = tessaro_lib::auth::CachedAccessToken{"https://acct.test", *user, "AT", "RT", 0};
      return tessaro_lib::support::Result<std::optional<tessaro_lib::auth::CachedAccessToken>>(t);
    };
    d.rng.seed(3);
    return act::ActivityReporter(std::move(d));
  }
  std::optional<std::string> setting(const char* key) {
    auto c = pool->get();
    return *tessaro_lib::settings::get_value(c->get(), key);
  }
};

TEST_F(Reporter, OneInstallReportADayAndNothingAfterARestartThatDay) {
  http.push_json(200, R"({"ok":true,"data":{"activityDate":"2026-01-01","identityKind":"install"}})");
  auto r = make();
  EXPECT_FALSE(r.turn().has_value());
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].url, "https://svc.test/v1/activity");
  EXPECT_EQ(nlohmann::json::parse(http.requests()[0].body), (nlohmann::json{{"installId", std::string(64, 'a')}}));
  EXPECT_EQ(setting(act::kInstallDayKey), "2026-01-01");
  // Next due after midnight plus the jitter (the fingerprint's "aaaaaaaa" modulo 901).
  auto wait = r.turn();
  ASSERT_TRUE(wait);
  // Twelve hours to midnight plus a jitter of 204 seconds: 43404 in all.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 12 * 3600 + 0xaaaaaaaa % 901);
  auto again = make();
  EXPECT_FALSE(again.turn().has_value());
  EXPECT_EQ(http.requests().size(), 1u);  // already reported today
}

TEST_F(Reporter, ARateLimitIsStoredAndHonouredAfterARestart) {
  fake::ScriptedAnswer limited;
  limited.response.status = 429;
  limited.response.headers = {{"retry-after", "3600"}};
  http.push(limited);
  auto r = make();
  EXPECT_FALSE(r.turn().has_value());
  // Kept as wall-clock seconds, which still mean the same after a restart.
  EXPECT_EQ(setting(act::kCooldownKey), std::to_string(kNoon + 3600));
  auto restarted = make();
  EXPECT_FALSE(restarted.turn().has_value());  // the load finds the cooldown and ends the attempt
  auto wait = restarted.turn();
  ASSERT_TRUE(wait);
  // One second less than the header asks, for time already passed and the cut to whole seconds.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 3599);
  EXPECT_EQ(http.requests().size(), 1u);
}

// A 200 status alone is no success: an error body, text that is not JSON, missing data and a
// confirmation for the other kind of identity all count as failures.
TEST_F(Reporter, AnswersThatAreNotAnAcknowledgementBackOff) {
  for (const char* body : {R"({"ok":false,"error":{"code":"X"}})", "<html>", R"({"ok":true})",
                           R"({"ok":true,"data":{"activityDate":"2026-01-01","identityKind":"user"}})"}) {
    http.push_json(200, body);
    // A new reporter each round, so each failure is its first and waits the first delay of 30
    // seconds plus up to a tenth.
    auto r = make();
    EXPECT_FALSE(r.turn().has_value());
    auto wait = r.turn();
    ASSERT_TRUE(wait) << body;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 29) << body;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 33) << body;
  }
  EXPECT_FALSE(setting(act::kInstallDayKey));
}

TEST_F(Reporter, ASignedInUserReportsWithItsTokenAndASignOutOwesTheInstallationItsOwn) {
  user = "u1";
  http.push_json(200, R"({"ok":true,"data":{"activityDate":"2026-01-01","identityKind":"user"}})");
  auto r = make();
  EXPECT_FALSE(r.turn().has_value());
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].url, "https://acct.test/v1/activity");
  EXPECT_EQ(http.requests()[0].header("Authorization"), "Bearer AT");
  // The token says who reports; the installation's id is not sent along.
  EXPECT_EQ(http.requests()[0].body, "{}");
  EXPECT_EQ(setting(act::kAccountUserKey), "u1");
  EXPECT_FALSE(setting(act::kInstallDayKey));
  // Signed out from another base than the one now in effect: the installation report owed to
  // that base goes first (a tie goes to it), and today's installation report is then found done.
  user.reset();
  // The user is cleared first, so the turn that follows the signal already finds nobody signed in.
  signal.notify_signed_out("https://acct.test");
  http.push_json(200, R"({"ok":true,"data":{"activityDate":"2026-01-01","identityKind":"install"}})");
  EXPECT_FALSE(r.turn().has_value());
  ASSERT_EQ(http.requests().size(), 2u);
  EXPECT_EQ(http.requests()[1].url, "https://acct.test/v1/activity");
  EXPECT_EQ(nlohmann::json::parse(http.requests()[1].body)["installId"], std::string(64, 'a'));
  EXPECT_EQ(setting(act::kInstallDayKey), "2026-01-01");
  // Ends without a request, and only the turn after it has a wait to give.
  EXPECT_FALSE(r.turn().has_value());  // the current installation: already reported today
  EXPECT_EQ(http.requests().size(), 2u);
  EXPECT_TRUE(r.turn().has_value());
}

}  // namespace reporter_test
