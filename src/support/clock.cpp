/*
 * Tells the time and blocks threads until a deadline, either on the system's clocks or on a
 * hand-driven one. The base pause loops over the virtual now() and sleep_until(), while the real
 * clock waits on the cancellation token instead. The manual clock keeps its times and sleeper
 * count under one mutex, and one condition variable serves both the sleepers and the threads
 * waiting for sleepers.
 */
#include "support/clock.h"

#include <algorithm>
#include <thread>

#include "support/cancel.h"

namespace tessaro_lib::support {

std::int64_t Clock::unix_time_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t Clock::unix_time_secs() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::shared_ptr<Clock> Clock::real() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// Cancellation is checked before the deadline, so a pause cancelled during its last slice returns
// true. With 120 ms to go, the slices end at 50, 100 and 120 ms.
bool Clock::pause_until(Instant deadline, const CancellationToken& stop) {
  while (!stop.is_cancelled()) {
    const Instant t = now();
    if (t >= deadline) return false;
    sleep_until(std::min(deadline, t + std::chrono::milliseconds(50)));
  }
  return true;
}

void RealClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

bool RealClock::pause_until(Instant deadline, const CancellationToken& stop) {
  const Instant t = now();
  if (t >= deadline) return stop.is_cancelled();
  // Rounded up: 0.3 ms cut down to 0 would end the wait before the deadline.
  return stop.wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - t));
}

ManualClock::ManualClock(WallTime wall_start) : mono_(Instant(std::chrono::hours(1))), wall_(wall_start) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard<std::mutex> g(mu_);
  return mono_;
}

Clock::WallTime ManualClock::wall() const {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

void ManualClock::sleep_until(Instant deadline) {
  std::unique_lock<std::mutex> g(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(g, [&] { return mono_ >= deadline; });
  // Falls only after the woken thread has the lock again, so right after advance() the count may
  // still include it.
  --sleepers_;
  cv_.notify_all();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard<std::mutex> g(mu_);
  wall_ = t;
}

int ManualClock::sleepers() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, real_timeout, [&] { return sleepers_ >= n; });
}

}  // namespace tessaro_lib::support
