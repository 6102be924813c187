// The access supervisor on a manual clock with a scripted access check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mobile_session/supervision.h"

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;

namespace {

struct Supervised : ::testing::Test {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  support::Runtime runtime;
  ConnectionStateWriter w = new_connection_state_signal(clock);
  support::CancellationToken stop;
  std::atomic<int> checks{0};
  std::function<support::Status(int)> answer = [](int) { return support::Status(); };
  std::atomic<bool> done{false};
  support::Status result;
  std::thread t;

  void start() {
    update_connection_state(w, PeerState::Connected);
    t = std::thread([this] {
      result = supervise_access(w, [this] { return answer(++checks); }, runtime, stop);
      done = true;
    });
    // Running once it waits on the signal: its 5 s count from the clock as it stands now.
    ASSERT_TRUE(eventually([&] { return w.cell()->cell.waiters() > 0; }));
  }
  void TearDown() override {
    stop.cancel();
    if (t.joinable()) t.join();
  }
  // Real time for the supervisor to act on what it has seen.
  template <class Pred>
  bool eventually(Pred p) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!p() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return p();
  }
  support::Status finish() {
    if (!eventually([&] { return done.load(); })) stop.cancel();
    if (t.joinable()) t.join();
    return result;
  }
};

TEST_F(Supervised, ChecksEveryFiveSecondsAndEndsWithTheFirstFailure) {
  // Each check notes the clock as it runs: on a loaded machine the test may see a check only after
  // it has moved time on again, but a check can never start before its 5 s are up.
  const auto began = clock->now();
  std::mutex at_mu;
  std::vector<long long> at;  // clock seconds since the start
  answer = [&](int n) {
    {
      std::lock_guard g(at_mu);
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - began).count());
    }
    return n < 3 ? support::Status() : support::err("UNAUTHORIZED|access session changed");
  };
  start();
  // Time moves a second at a time, with a moment for the supervisor to act on each.
  for (int second = 1; second <= 60 && checks.load() < 3; ++second) {
    clock->advance(1s);
    const int seen = checks.load();
    auto until = std::chrono::steady_clock::now() + 80ms;
    while (checks.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // A check began: time stands still a moment for the supervisor to take its result, so that
    // the next period counts from this second (later on a loaded machine, never sooner).
    if (checks.load() > seen) std::this_thread::sleep_for(20ms);
  }
  const support::Status result = finish();
  std::lock_guard g(at_mu);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[0], 5);
  EXPECT_GE(at[1] - at[0], 5);
  EXPECT_GE(at[2] - at[1], 5);
  EXPECT_EQ(result.error(), "UNAUTHORIZED|access session changed");
}

TEST_F(Supervised, ADropIsForgivenByACheckAfterTheReturnAndOnlyThen) {
  start();
  update_connection_state(w, PeerState::Disconnected);
  clock->advance(3s);
  update_connection_state(w, PeerState::Connected);  // back: a recovery check at once
  ASSERT_TRUE(eventually([&] { return checks.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return w.subscribe().peek().usable(); }));  // the deadline is cleared
  clock->advance(8s);  // past the old deadline: nothing ends
  EXPECT_FALSE(done.load());

  // A drop with no return: the deadline ends the session.
  update_connection_state(w, PeerState::Disconnected);
  clock->advance(10s);
  EXPECT_EQ(finish().error(), "MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
}

TEST_F(Supervised, AFailedRecoveryCheckOrAFailedConnectionEndsTheSession) {
  answer = [](int) { return support::err("MOBILE_ACCESS_UNVERIFIED|TIMEOUT|request timed out"); };
  start();
  update_connection_state(w, PeerState::Disconnected);
  update_connection_state(w, PeerState::Connected);
  EXPECT_EQ(finish().error(), "MOBILE_ACCESS_UNVERIFIED|TIMEOUT|request timed out");

  ConnectionStateWriter w2 = new_connection_state_signal(clock);
  update_connection_state(w2, PeerState::Failed);
  support::CancellationToken never;
  EXPECT_EQ(supervise_access(w2, [] { return support::Status(); }, runtime, never).error(),
            "MOBILE_CHANNEL_CLOSED|connection ended");
}

}  // namespace
