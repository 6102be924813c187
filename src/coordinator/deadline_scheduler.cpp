/*
 * Keeps actions in a multimap ordered by due instant and runs them on one detached thread, which
 * the first schedule_after starts. mu_ guards the queue and the three flags; cv_ carries new work
 * to run_loop and its exit back to the destructor. run_loop takes due actions out under the lock
 * and runs them without it.
 */
#include "coordinator/deadline_scheduler.h"

#include "processing_status/processing.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::deadline_scheduler {

namespace {
constexpr auto kIdleWait = std::chrono::seconds(60);
constexpr const char* kTarget = "tessaro_lib::deadline_scheduler";
}  // namespace

DeadlineScheduler::DeadlineScheduler(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

DeadlineScheduler::~DeadlineScheduler() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  // The detached thread uses this object's members, so they must outlive it. A batch already taken
  // runs to its end first; actions still queued are dropped.
  cv_.wait(lk, [this] { return !started_ || exited_; });
}

support::Status DeadlineScheduler::schedule_after(std::chrono::nanoseconds delay, DeadlineAction action) {
  std::unique_lock lk(mu_);
  if (!started_) {
    auto st = support::thread::spawn_detached("scan-deadline-scheduler", [this] { run_loop(); });
    // started_ stays false here, so this action is not queued, but the next call tries to start
    // the thread again.
    if (!st.ok()) {
      processing_status::raise_worker_bit(false, processing_status::DEADLINE_SCHEDULER_UNAVAILABLE);
      return support::err("DEADLINE_SCHEDULER_UNAVAILABLE: " + st.error());
    }
    started_ = true;
    processing_status::clear_worker_bit(false, processing_status::DEADLINE_SCHEDULER_UNAVAILABLE);
  }
  const auto now = clock_->now();
  // An instant beyond the clock's range is due at once.
  auto due = delay.count() < 0 || delay > support::Clock::Instant::max() - now ? now : now + delay;
  queue_.emplace(due, std::move(action));  // equal instants keep their arrival order
  cv_.notify_all();
  return {};
}

std::size_t DeadlineScheduler::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::vector<support::Clock::Instant> DeadlineScheduler::due_instants() const {
  std::lock_guard lk(mu_);
  std::vector<support::Clock::Instant> out;
  out.reserve(queue_.size());
  for (const auto& [at, _] : queue_) out.push_back(at);
  return out;
}

void DeadlineScheduler::run_loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    const auto now = clock_->now();
    std::vector<DeadlineAction> due;
    while (!queue_.empty() && queue_.begin()->first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    if (!due.empty()) {
      // Actions run unlocked because one may call schedule_after, which takes mu_ itself.
      lk.unlock();
      for (auto& a : due) {
        // An action that throws must not end the only timer thread of the process.
        try {
          a();
        } catch (const std::exception& e) {
          VX_WARN(kTarget, "[SCANNER] Deadline action failed: {}", e.what());
        } catch (...) {
          VX_WARN(kTarget, "[SCANNER] Deadline action failed");
        }
      }
      lk.lock();
      continue;
    }
    // A head due in 5 s gives a 5 s wait, an empty queue 60 s; a notify or an early wake-up merely
    // repeats the loop.
    const auto wait = queue_.empty() ? std::chrono::duration_cast<support::Clock::Duration>(kIdleWait)
                                     : queue_.begin()->first - now;
    cv_.wait_for(lk, wait);
  }
  exited_ = true;
  cv_.notify_all();
}

}  // namespace tessaro_lib::deadline_scheduler
