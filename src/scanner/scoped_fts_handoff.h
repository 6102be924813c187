// The full-text handoff after a background scan: the job thread offers its work, the full-text
// daemon accepts and reports, and while the handoff is in progress no durable directory job
// starts. Every stage has a time-out, so neither side can hold the other up for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::scanner {

namespace sqlite_retry {
class PauseGate;
}

enum class HandoffState { Idle = 0, Offered = 1, Accepted = 2, Draining = 3, Settled = 4, DrainRetry = 5 };

// The daemon's report after it accepted; `deletes` counts the deletes of a DispatchedDeletes report.
struct HandoffAppendOutcome {
  enum class Kind { Dispatched, DispatchedDeletes, DispatchedPartialDeletes, Empty, DbError, NoDispatch };
  Kind kind = Kind::Dispatched;
  uint64_t deletes = 0;
  std::string text() const;  // "DispatchedDeletes(12)", "Empty", ...
};

// The open batch window, as the daemon sees it.
struct HandoffBatchWindow {
  uint64_t generation = 0;
  uint64_t budget = 0;
};

class ScopedFtsHandoff {
 public:
  static constexpr auto kOfferWindow = std::chrono::seconds(2);
  static constexpr auto kAcceptTimeout = std::chrono::seconds(300);
  static constexpr auto kDrainTimeout = std::chrono::seconds(300);
  static constexpr auto kDrainRetry = std::chrono::seconds(5);
  static constexpr auto kBatchWindow = std::chrono::seconds(1);
  static constexpr uint64_t kBatchLimit = 192;

  // `daemon_present`: whether a full-text daemon takes part (without one nobody could accept, so
  // nothing is offered). `wake_scan_scheduler` runs after a transition that frees scans (the
  // coordinator's pass request); `wake_fts_daemon` is the daemon's work notification;
  // `schedule_deadline` arms the wake-up at the current stage's end (the coordinator's).
  explicit ScopedFtsHandoff(std::shared_ptr<support::Clock> clock = support::Clock::real(), bool daemon_present = false,
                            std::function<void()> wake_scan_scheduler = {}, std::function<void()> wake_fts_daemon = {},
                            std::function<void()> schedule_deadline = {});

  // Scan side.
  bool offer();
  // Applies at most one stage time-out; true when the handoff is free (Idle or Settled).
  bool advance_and_check_free();
  void release_settled();
  support::Status reserve_for_scan_all();
  void release_scan_all();
  // Blocks until no claim is outstanding and nothing drains (at most `limit`), then pauses the
  // daemon's claims (one slot of its pause gate, returned to the caller, who releases it) and
  // returns the handoff to Idle; "FTS_HANDOFF_DRAIN_TIMEOUT" after the limit or while a drain is
  // retried.
  support::Result<std::shared_ptr<sqlite_retry::PauseGate>> wait_for_drain(
      std::chrono::milliseconds limit = std::chrono::milliseconds(300'000));
  HandoffState state() const;
  uint64_t generation() const;

  // Daemon side. Claims are refused while the daemon is paused or index writes are frozen.
  // The generation a claim round may take: Idle, or Offered before its deadline (not reserved).
  std::optional<uint64_t> open_generation() const;
  bool is_open(uint64_t generation) const;
  // An offer waits for the daemon (Offered before its deadline).
  bool offer_pending() const;
  bool accept_offer(uint64_t seen_generation);
  void append_outcome(HandoffAppendOutcome outcome);
  // Gives up an open offer of `generation` with `outcome`, or ends its batch window.
  void stop_generation(uint64_t generation, HandoffAppendOutcome outcome);
  // What the handoff still expects of the daemon: 0 nothing, 1 more work (hold the commit),
  // 2 nothing more will come, 3 as 2 after a first batch of deletes.
  int drain_state() const;
  // Settles a drain once no claim is outstanding and no batch window is open.
  void settle_if_drained();
  // The window while it admits more deletes (Draining, not reserved, end not reached, budget left).
  std::optional<HandoffBatchWindow> open_batch_window() const;
  // Claims again within the open window, for the next batch of deletes.
  bool renew_in_window(uint64_t generation);
  // The instant the current stage ends, if it has one.
  std::optional<support::Clock::Instant> deadline() const;
  // The time left until then by the handoff's own clock (zero once it has passed).
  std::optional<support::Clock::Duration> time_to_deadline() const;

  // Wakes the full-text daemon to look at the handoff again.
  void notify_fts_work() const {
    if (wake_daemon_) wake_daemon_();
  }

 private:
  const char* apply_timeout_locked();
  bool window_open_locked(support::Clock::Instant now) const;
  void close_window_locked() { batch_window_end_.reset(); }
  void settle_locked();
  void to_idle_locked();
  void wake_scan_scheduler();
  bool claims_blocked_locked() const;
  bool open_locked(support::Clock::Instant now) const;

  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HandoffState state_ = HandoffState::Idle;
  std::optional<support::Clock::Instant> deadline_;
  std::optional<support::Clock::Instant> accepted_at_;
  uint64_t batch_budget_ = 0;
  std::optional<support::Clock::Instant> batch_window_end_;
  uint64_t generation_ = 0;
  bool daemon_claim_ = false;
  bool deletes_dispatched_ = false;
  bool scan_all_reserved_ = false;
  const bool daemon_present_;
  const std::function<void()> wake_;
  const std::function<void()> wake_daemon_;
  const std::function<void()> schedule_deadline_;
};

}  // namespace tessaro_lib::scanner
