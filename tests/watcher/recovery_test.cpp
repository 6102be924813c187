// A watcher that could not be made at start-up is made later, and the program's stop ends the
// waiting for the next attempt.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fixture.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"

namespace {

using namespace tessaro_lib;
namespace w = scanner::watcher;

// Keeps each record as "LEVEL message", so a test can compare whole lines and use their count as a
// sign of progress. The recovery logs from its own thread while the test reads, hence the lock on
// both sides.
struct Lines : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(support::log::level_name(r.level)) + " " + std::string(r.message));
  }
  std::vector<std::string> copy() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Polls in real time, 400 rounds of 5 ms or about two seconds, because advancing the manual clock
// does not wait for the recovery thread to react. The condition runs many times, so it must have
// no side effects.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

struct Recovery : ::testing::Test {
  void SetUp() override { support::log::install("info", {sink}); }
  void TearDown() override { support::log::uninstall(); }
  std::shared_ptr<Lines> sink = std::make_shared<Lines>();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // Raised on the recovery's thread and read on the test's.
  std::atomic<int> attempts{0};
};

TEST_F(Recovery, FailedAttemptsAreRetriedEveryFiveSecondsUntilOneSucceeds) {
  w::WatcherRecovery r(clock, [this]() -> support::Status {
    if (++attempts < 3) return support::err("database unavailable");
    return support::ok_status();
  });
  ASSERT_TRUE(r.schedule());
  EXPECT_FALSE(r.schedule()) << "one recovery at a time";
  for (int n = 1; n <= 3; ++n) {
    // 4999 ms and then 1 ms add up to the full interval in each round. The real sleep between them
    // gives a premature attempt time to show up in the counter.
    clock->advance(std::chrono::milliseconds(4999));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(attempts.load(), n - 1) << "not before 5 s";
    clock->advance(std::chrono::milliseconds(1));
    // Waits for the log line, not the counter: the counter rises at the start of an attempt, the
    // line tells its outcome.
    ASSERT_TRUE(eventually([&] { return sink->copy().size() == size_t(n); })) << "attempt " << n << " logged";
  }
  ASSERT_TRUE(eventually([&] { return !r.scheduled(); }));
  const std::vector<std::string> want = {
      "WARN [WATCHER] Watcher manager recovery attempt failed: database unavailable",
      "WARN [WATCHER] Watcher manager recovery attempt failed: database unavailable",
      "INFO [WATCHER] Watcher manager recovery completed"};
  EXPECT_EQ(sink->copy(), want);
  // Long enough for twelve more attempts, had the retries gone on.
  clock->advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(attempts.load(), 3) << "it ends after the first success";
  // A later failure schedules a new recovery.
  EXPECT_TRUE(r.schedule());
}

TEST_F(Recovery, ShutdownEndsTheWaitWithoutAnAttempt) {
  auto r = std::make_unique<w::WatcherRecovery>(clock, [this]() -> support::Status {
    ++attempts;
    return support::err("still failing");
  });
  ASSERT_TRUE(r->schedule());
  // The first attempt fails and the clock then stands still, so the join can finish only if
  // destruction itself wakes the waiting thread.
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return sink->copy().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  r.reset();  // joins the thread
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(attempts.load(), 1);
}

}  // namespace

namespace watcher_test {

TEST_F(WatcherDb, APauseTakenBeforeTheWatcherExistsHoldsItUntilTheLastResume) {
  w::WatcherPause pause;
  pause.resume();  // unmatched: nothing
  EXPECT_EQ(pause.depth(), 0u);
  pause.pause();
  pause.pause();
  EXPECT_FALSE(manager->paused());
  // Two pauses are held at this point, so the manager must become paused on attaching and stay so
  // through the first resume.
  pause.attach(manager);  // made during the pause, as a recovered watcher is
  EXPECT_TRUE(manager->paused());
  pause.resume();
  EXPECT_TRUE(manager->paused()) << "one pause is still held";
  pause.resume();
  EXPECT_FALSE(manager->paused());
  // A surplus resume leaves the depth at zero rather than below it; otherwise the single pause
  // that follows would not take hold.
  pause.resume();
  EXPECT_EQ(pause.depth(), 0u);
  pause.pause();
  EXPECT_TRUE(manager->paused());
  pause.resume();
  EXPECT_FALSE(manager->paused());
}

}  // namespace watcher_test
