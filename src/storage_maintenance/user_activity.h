// The user's searches as the idle maintenance sees them: a searching user is not a quiet program,
// and a long step that runs while quiet gives way when a search arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "support/clock.h"

namespace tessaro_lib::storage_maintenance {

class UserActivity {
 public:
  static constexpr const char* kManagedKind = "storage_maintenance.user_activity";

  explicit UserActivity(std::shared_ptr<support::Clock> clock = support::Clock::real()) : clock_(std::move(clock)) {}

  void note_search() {
    last_.store(clock_->now().time_since_epoch().count(), std::memory_order_relaxed);
    searches_.fetch_add(1, std::memory_order_release);
  }
  // Searches begun so far: a step compares the figure before and during its work.
  std::uint64_t searches() const { return searches_.load(std::memory_order_acquire); }
  bool searched_within(support::Clock::Duration window) const {
    const auto last = last_.load(std::memory_order_relaxed);
    if (last == kNever) return false;
    return clock_->now().time_since_epoch().count() - last < window.count();
  }
  // Sleeps until the user has not searched for `pause`, or until `give_up` (then false).
  bool wait_for_pause(support::Clock::Duration pause, support::Clock::Instant give_up) const {
    for (;;) {
      const auto last = last_.load(std::memory_order_relaxed);
      if (last == kNever) return true;
      const auto quiet_at = support::Clock::Instant(support::Clock::Duration(last)) + pause;
      const auto now = clock_->now();
      if (now >= quiet_at) return true;
      if (now >= give_up) return false;
      clock_->sleep_until(std::min(quiet_at, give_up));
    }
  }
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }

 private:
  static constexpr support::Clock::Duration::rep kNever = std::numeric_limits<support::Clock::Duration::rep>::min();
  std::shared_ptr<support::Clock> clock_;
  std::atomic<support::Clock::Duration::rep> last_{kNever};
  std::atomic<std::uint64_t> searches_{0};
};

}  // namespace tessaro_lib::storage_maintenance
