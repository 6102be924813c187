// One-shot actions at a later instant, run one after another on the "scan-deadline-scheduler"
// thread. Durable due times live in `scan_jobs`; this only makes sure somebody looks again.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::deadline_scheduler {

using DeadlineAction = std::function<void()>;

class DeadlineScheduler {
 public:
  explicit DeadlineScheduler(std::shared_ptr<support::Clock> clock = support::Clock::real());
  ~DeadlineScheduler();
  DeadlineScheduler(const DeadlineScheduler&) = delete;
  DeadlineScheduler& operator=(const DeadlineScheduler&) = delete;

  // Starts the thread on first use. A zero delay is due at once (on the scheduler thread).
  // Errors begin with "DEADLINE_SCHEDULER_UNAVAILABLE: ".
  support::Status schedule_after(std::chrono::nanoseconds delay, DeadlineAction action);
  std::size_t queued() const;
  // The instants of the queued actions, earliest first.
  std::vector<support::Clock::Instant> due_instants() const;

 private:
  void run_loop();
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<support::Clock::Instant, DeadlineAction> queue_;
  bool started_ = false;
  bool stop_ = false;
  bool exited_ = false;
};

}  // namespace tessaro_lib::deadline_scheduler
