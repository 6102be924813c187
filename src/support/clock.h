// An injectable clock: code with windows and deadlines asks a Clock, tests drive a ManualClock
// and need no sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tessaro_lib::support {

class CancellationToken;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual Instant now() const = 0;
  // Wall-clock time, for stored time stamps.
  virtual WallTime wall() const = 0;
  // Blocks until now() >= deadline (a manual clock: until it is advanced that far).
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
  // As sleep_until, but ends early once `stop` is cancelled: true when it was. Here in slices of
  // sleep_until (a manual clock sees the cancellation at its next advance); the real clock wakes
  // at the cancellation itself.
  virtual bool pause_until(Instant deadline, const CancellationToken& stop);
  bool pause_for(Duration d, const CancellationToken& stop) { return pause_until(now() + d, stop); }

  // Milliseconds / seconds since the Unix epoch; 0 when the clock stands before the epoch.
  std::int64_t unix_time_ms() const;
  std::int64_t unix_time_secs() const;

  // The process's real clock (shared, never null).
  static std::shared_ptr<Clock> real();
};

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;
  bool pause_until(Instant deadline, const CancellationToken& stop) override;
};

// Time moves only when told. Sleepers wake when the clock is advanced past their deadline.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at `wall_start` on the wall.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  Instant now() const override;
  WallTime wall() const override;
  void sleep_until(Instant deadline) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // Number of threads currently blocked in sleep_until (lets a test wait for a sleeper).
  int sleepers() const;
  // Waits (really) until at least n threads sleep on this clock or the real timeout passes.
  bool wait_for_sleepers(int n, std::chrono::milliseconds real_timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Instant mono_;
  WallTime wall_;
  int sleepers_ = 0;
};

}  // namespace tessaro_lib::support
