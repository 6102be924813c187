// The full-text handoff after a background scan: the job thread offers its work, the full-text
// daemon accepts and reports, and while the handoff is in progress no durable directory job
// starts. Every stage has a time-out, so neither side can hold the other up for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::scanner {

enum class HandoffState { Idle = 0, Offered = 1, Accepted = 2, Draining = 3, Settled = 4, DrainRetry = 5 };
enum class HandoffAppendOutcome { Dispatched, DispatchedDeletes, DispatchedPartialDeletes, Empty, DbError, NoDispatch };

class ScopedFtsHandoff {
 public:
  static constexpr auto kOfferWindow = std::chrono::seconds(2);
  static constexpr auto kAcceptTimeout = std::chrono::seconds(300);
  static constexpr auto kDrainTimeout = std::chrono::seconds(300);
  static constexpr auto kDrainRetry = std::chrono::seconds(5);

  // `daemon_present`: whether a full-text daemon takes part (without one nobody could accept, so
  // nothing is offered). `wake_scan_scheduler` runs after a transition that frees scans (the
  // coordinator's pass request).
  explicit ScopedFtsHandoff(std::shared_ptr<support::Clock> clock = support::Clock::real(), bool daemon_present = false,
                            std::function<void()> wake_scan_scheduler = {});

  // Scan side.
  bool offer();
  bool advance_and_check_free();
  void release_settled();
  support::Status reserve_for_scan_all();
  void release_scan_all();
  // Blocks until the handoff is free (at most `limit`): "FTS_HANDOFF_DRAIN_TIMEOUT".
  support::Status wait_for_drain(std::chrono::milliseconds limit = std::chrono::milliseconds(300'000));
  HandoffState state() const;
  uint64_t generation() const;

  // Daemon side.
  bool accept_offer(uint64_t seen_generation);
  void append_outcome(HandoffAppendOutcome outcome);
  void stop_generation(uint64_t generation);
  void settle_if_drained(bool drained);
  // The instant the current stage ends, if it has one.
  std::optional<support::Clock::Instant> deadline() const;

  // The daemon's work counter: every bump asks it to look again.
  void notify_fts_work() { work_generation_.fetch_add(1); }
  uint64_t fts_work_generation() const { return work_generation_.load(); }

 private:
  void apply_timeouts_locked();
  void settle_locked();
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HandoffState state_ = HandoffState::Idle;
  std::optional<support::Clock::Instant> deadline_;
  std::optional<support::Clock::Instant> accepted_at_;
  uint64_t generation_ = 0;
  bool daemon_claim_ = false;
  bool scan_all_reserved_ = false;
  const bool daemon_present_;
  std::atomic<uint64_t> work_generation_{0};
  const std::function<void()> wake_;
};

}  // namespace tessaro_lib::scanner
