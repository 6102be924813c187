/*
 * Runs a small state machine, guarded by one mutex, between a scan that offers full-text work and
 * the daemon that takes it. A full handoff goes from Idle through Offered, Accepted, Draining and
 * Settled back to Idle, with DrainRetry as a pause in a long drain. daemon_claim_ marks a claim
 * whose report is still due, and generation_ exposes calls that refer to an earlier handoff.
 * Time-outs take effect only when advance_and_check_free or wait_for_drain runs. Callbacks run
 * after mu_ is released, so that one which calls back into this object cannot deadlock.
 */
#include "scanner/scoped_fts_handoff.h"

#include "scanner/busy_writes.h"
#include "support/log.h"

namespace tessaro_lib::scanner {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::scoped_fts_handoff";

// These outcomes leave nothing to drain, so append_outcome goes from Accepted straight to Settled.
bool settles_at_once(HandoffAppendOutcome::Kind k) {
  using K = HandoffAppendOutcome::Kind;
  return k == K::Empty || k == K::DbError || k == K::NoDispatch;
}

// A paused daemon or frozen index writes: the daemon may not take work of a handoff.
bool daemon_held() {
  return sqlite_retry::fts_daemon_pause_depth() > 0 || sqlite_retry::index_write_freeze_count() > 0;
}
}  // namespace

std::string HandoffAppendOutcome::text() const {
  switch (kind) {
    case Kind::Dispatched: return "Dispatched";
    case Kind::DispatchedDeletes: return "DispatchedDeletes(" + std::to_string(deletes) + ")";
    case Kind::DispatchedPartialDeletes: return "DispatchedPartialDeletes";
    case Kind::Empty: return "Empty";
    case Kind::DbError: return "DbError";
    case Kind::NoDispatch: return "NoDispatch";
  }
  return "Unknown";
}

ScopedFtsHandoff::ScopedFtsHandoff(std::shared_ptr<support::Clock> clock, bool daemon_present,
                                   std::function<void()> wake_scan_scheduler, std::function<void()> wake_fts_daemon,
                                   std::function<void()> schedule_deadline)
    : clock_(std::move(clock)), daemon_present_(daemon_present), wake_(std::move(wake_scan_scheduler)),
      wake_daemon_(std::move(wake_fts_daemon)), schedule_deadline_(std::move(schedule_deadline)) {}

// The wake is fixed at construction: no lock is needed to read it.
void ScopedFtsHandoff::wake_scan_scheduler() {
  if (wake_) wake_();
}

// Settling keeps the generation; release_settled changes it later. With the claim cleared, a
// daemon that reports after an accept time-out finds no stage to move.
void ScopedFtsHandoff::settle_locked() {
  state_ = HandoffState::Settled;
  deadline_.reset();
  accepted_at_.reset();
  daemon_claim_ = false;
  deletes_dispatched_ = false;
  close_window_locked();
}

// The end of a handoff: a new generation, so late calls for the old one change nothing.
void ScopedFtsHandoff::to_idle_locked() {
  ++generation_;
  state_ = HandoffState::Idle;
  deadline_.reset();
  accepted_at_.reset();
  deletes_dispatched_ = false;
  close_window_locked();
}

// An offer is open strictly before its deadline, and apply_timeout_locked expires it from that
// very instant, so no moment counts as both.
bool ScopedFtsHandoff::open_locked(support::Clock::Instant now) const {
  if (scan_all_reserved_) return false;
  return state_ == HandoffState::Idle || (state_ == HandoffState::Offered && deadline_ && now < *deadline_);
}

// The budget of an earlier window may still be set; the missing end instant is what keeps a closed
// window closed.
bool ScopedFtsHandoff::window_open_locked(support::Clock::Instant now) const {
  return state_ == HandoffState::Draining && !scan_all_reserved_ && batch_window_end_ && now < *batch_window_end_ &&
         batch_budget_ > 0;
}

// At most one stage time-out; the label to log, or null.
const char* ScopedFtsHandoff::apply_timeout_locked() {
  const auto now = clock_->now();
  if (!deadline_ || now < *deadline_) return nullptr;
  switch (state_) {
    case HandoffState::Offered:
      settle_locked();
      return "offer_timeout";
    case HandoffState::Accepted:
      // A daemon that accepted and never reported must not hold scans back for ever.
      settle_locked();
      return "accept_timeout";
    case HandoffState::Draining:
      close_window_locked();
      deadline_ = now + kDrainRetry;
      state_ = HandoffState::DrainRetry;
      return "drain_timeout";
    case HandoffState::DrainRetry:
      deadline_ = now + kDrainTimeout;
      state_ = HandoffState::Draining;
      return "drain_retry";
    default:
      return nullptr;
  }
}

bool ScopedFtsHandoff::offer() {
  std::lock_guard lk(mu_);
  if (!daemon_present_ || state_ != HandoffState::Idle || scan_all_reserved_) return false;
  const auto now = clock_->now();
  // The generation stays as it is, because the daemon claimed under this one. accepted_at_ is
  // unset on this path, so the report will open no batch window.
  if (daemon_claim_) {
    // The daemon accepted before the offer was made.
    state_ = HandoffState::Accepted;
    deadline_ = now + kAcceptTimeout;
    return true;
  }
  // A daemon that read the generation while the state was Idle is now refused by accept_offer and
  // has to read it again.
  ++generation_;
  deadline_ = now + kOfferWindow;
  state_ = HandoffState::Offered;
  return true;
}

bool ScopedFtsHandoff::advance_and_check_free() {
  const char* label;
  bool free;
  {
    std::lock_guard lk(mu_);
    label = apply_timeout_locked();
    // Settled frees the scans but is not ready for another offer; release_settled has to run
    // first.
    free = state_ == HandoffState::Idle || state_ == HandoffState::Settled;
  }
  if (label) {
    cv_.notify_all();
    VX_INFO(kTarget, "[FTS_HANDOFF] {}", label);
  }
  return free;
}

void ScopedFtsHandoff::release_settled() {
  {
    std::lock_guard lk(mu_);
    if (state_ != HandoffState::Settled) return;
    to_idle_locked();
  }
  notify_fts_work();
}

// Sets the reservation without waiting: an accepted or draining handoff goes on, and
// wait_for_drain is the call that waits for it. Dropping accepted_at_ keeps a later report from
// opening a batch window, even if the reservation has been released by then.
support::Status ScopedFtsHandoff::reserve_for_scan_all() {
  std::lock_guard lk(mu_);
  if (scan_all_reserved_) return support::err("ERROR_SYSTEM_BUSY_NO_FTS");
  scan_all_reserved_ = true;
  accepted_at_.reset();
  close_window_locked();
  if (state_ == HandoffState::Offered) to_idle_locked();  // a pending offer gives way to the user's scan
  return {};
}

void ScopedFtsHandoff::release_scan_all() {
  {
    std::lock_guard lk(mu_);
    scan_all_reserved_ = false;
  }
  notify_fts_work();
}

support::Result<sqlite_retry::Slot> ScopedFtsHandoff::wait_for_drain(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  for (;;) {
    close_window_locked();  // also one a report opened while we waited
    if (const char* label = apply_timeout_locked()) {
      lk.unlock();
      cv_.notify_all();
      VX_INFO(kTarget, "[FTS_HANDOFF] {}", label);
      lk.lock();
      // The state may have changed while the lock was open, so every test is made again.
      continue;
    }
    if (!daemon_claim_ && state_ != HandoffState::Accepted && state_ != HandoffState::Draining) {
      // With no claim out, a drain that has already timed out fails at once instead of using up
      // the limit.
      if (state_ == HandoffState::DrainRetry) return support::err("FTS_HANDOFF_DRAIN_TIMEOUT");
      // The daemon's pause comes first, so that it takes no claim once the handoff is reset.
      auto slot = sqlite_retry::acquire_write_slot(sqlite_retry::fts_pause_gate());
      // The new generation also turns away a daemon that passed the daemon_held test just before
      // the pause, since accept_offer compares generations under the lock.
      to_idle_locked();
      return slot;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return support::err("FTS_HANDOFF_DRAIN_TIMEOUT");
    // Nothing signals cv_ when a stage falls due by clock_, so the wait ends at least once a
    // second to apply time-outs.
    cv_.wait_until(lk, std::min(end, now + std::chrono::seconds(1)));
  }
}

HandoffState ScopedFtsHandoff::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
uint64_t ScopedFtsHandoff::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}
std::optional<support::Clock::Instant> ScopedFtsHandoff::deadline() const {
  std::lock_guard lk(mu_);
  if (state_ == HandoffState::Idle || state_ == HandoffState::Settled) return std::nullopt;
  return deadline_;
}
std::optional<support::Clock::Duration> ScopedFtsHandoff::time_to_deadline() const {
  // deadline() takes mu_ itself, so this method must not be called with the lock held.
  const auto end = deadline();
  if (!end) return std::nullopt;
  const auto now = clock_->now();
  return *end > now ? *end - now : support::Clock::Duration::zero();
}

std::optional<uint64_t> ScopedFtsHandoff::open_generation() const {
  std::lock_guard lk(mu_);
  if (!open_locked(clock_->now())) return std::nullopt;
  return generation_;
}

bool ScopedFtsHandoff::is_open(uint64_t generation) const {
  std::lock_guard lk(mu_);
  return generation == generation_ && open_locked(clock_->now());
}

bool ScopedFtsHandoff::offer_pending() const {
  std::lock_guard lk(mu_);
  return !scan_all_reserved_ && state_ == HandoffState::Offered && deadline_ && clock_->now() < *deadline_;
}

// After a first report of 12 deletes the result is 1 while the window is open, and 3 once it has
// ended with no claim out. A drain that began with a plain Dispatched report gives 2.
int ScopedFtsHandoff::drain_state() const {
  std::lock_guard lk(mu_);
  const bool draining = state_ == HandoffState::Draining, retry = state_ == HandoffState::DrainRetry;
  const bool window = batch_window_end_ && clock_->now() < *batch_window_end_ && batch_budget_ > 0;
  const int dispatched = deletes_dispatched_ ? 1 : 0;
  if ((draining || retry) && !daemon_claim_ && (retry || scan_all_reserved_ || !window)) return 2 + dispatched;
  if (draining && !scan_all_reserved_) return window || deletes_dispatched_ ? 1 : 0;
  // A claim is still out during a retry or a reservation; only an earlier batch of deletes then
  // asks for the commit to be held.
  if (draining || retry) return dispatched;
  return 0;
}

bool ScopedFtsHandoff::accept_offer(uint64_t seen) {
  if (daemon_held()) return false;
  std::lock_guard lk(mu_);
  if (scan_all_reserved_ || daemon_claim_ || seen != generation_) return false;
  const auto now = clock_->now();
  // A claim ahead of any offer leaves the state at Idle. If the report comes before the offer
  // does, it merely clears the claim.
  if (state_ == HandoffState::Idle) {
    daemon_claim_ = true;  // taken over by the next offer
    return true;
  }
  if (state_ != HandoffState::Offered || !deadline_ || now >= *deadline_) return false;
  state_ = HandoffState::Accepted;
  accepted_at_ = now;
  deadline_ = now + kAcceptTimeout;
  daemon_claim_ = true;
  return true;
}

// A report ends the claim in whatever state it arrives, but only Accepted and the two drain stages
// react further. Waiters are woken in each case, because wait_for_drain tests the claim.
void ScopedFtsHandoff::append_outcome(HandoffAppendOutcome outcome) {
  using K = HandoffAppendOutcome::Kind;
  enum class After { Nothing, Settled, Draining, Appended } after = After::Nothing;
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    daemon_claim_ = false;
    generation = generation_;
    const auto now = clock_->now();
    if (state_ == HandoffState::Accepted) {
      if (settles_at_once(outcome.kind)) {
        settle_locked();
        after = After::Settled;
      } else {
        state_ = HandoffState::Draining;
        deadline_ = now + kDrainTimeout;
        deletes_dispatched_ = outcome.kind != K::Dispatched;
        close_window_locked();
        // A small first batch of deletes may be topped up until one second after the accept.
        if (outcome.kind == K::DispatchedDeletes && accepted_at_ && outcome.deletes < kBatchLimit &&
            !scan_all_reserved_) {
          // Twelve deletes leave a budget of 180. The window is counted from the accept, so it is
          // already over when the first batch took longer than a second.
          batch_budget_ = kBatchLimit - outcome.deletes;
          batch_window_end_ = *accepted_at_ + kBatchWindow;
        }
        accepted_at_.reset();
        after = After::Draining;
      }
    } else if (state_ == HandoffState::Draining || state_ == HandoffState::DrainRetry) {
      // The budget is unsigned and must stop at zero: 180 less 100 leaves 80, and a further 90
      // gives 0. A report of another kind closes the window.
      if (outcome.kind == K::DispatchedDeletes && batch_window_end_)
        batch_budget_ = outcome.deletes >= batch_budget_ ? 0 : batch_budget_ - outcome.deletes;
      else
        close_window_locked();
      after = After::Appended;
    }
  }
  cv_.notify_all();
  switch (after) {
    case After::Settled:
      VX_INFO(kTarget, "[FTS_HANDOFF] {}", outcome.text());
      wake_scan_scheduler();
      break;
    case After::Draining:
      VX_INFO(kTarget, "[FTS_HANDOFF] {}", outcome.text());
      if (schedule_deadline_) schedule_deadline_();
      break;
    case After::Appended:
      VX_DEBUG(kTarget, "[FTS_HANDOFF] append generation={} {}", generation, outcome.text());
      break;
    case After::Nothing:
      break;
  }
}

// The outcome is only logged. An offer past its deadline is left to apply_timeout_locked, and a
// drain goes on without its window until settle_if_drained ends it.
void ScopedFtsHandoff::stop_generation(uint64_t generation, HandoffAppendOutcome outcome) {
  bool settled = false, closed = false;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    if (state_ == HandoffState::Offered && deadline_ && clock_->now() < *deadline_) {
      settle_locked();
      settled = true;
    } else if ((state_ == HandoffState::Draining || state_ == HandoffState::DrainRetry) && batch_window_end_) {
      close_window_locked();
      closed = true;
    }
  }
  if (settled) {
    cv_.notify_all();
    VX_INFO(kTarget, "[FTS_HANDOFF] {}", outcome.text());
    wake_scan_scheduler();
  } else if (closed) {
    VX_DEBUG(kTarget, "[FTS_HANDOFF] append stopped: {}", outcome.text());
  }
}

void ScopedFtsHandoff::settle_if_drained() {
  {
    std::lock_guard lk(mu_);
    if ((state_ != HandoffState::Draining && state_ != HandoffState::DrainRetry) || daemon_claim_) return;
    // Within an open window the daemon may still claim through renew_in_window, so settling waits
    // until the time or the budget has run out.
    if (window_open_locked(clock_->now())) return;
    settle_locked();
  }
  cv_.notify_all();
  VX_INFO(kTarget, "[FTS_HANDOFF] settled");
  wake_scan_scheduler();
}

std::optional<HandoffBatchWindow> ScopedFtsHandoff::open_batch_window() const {
  std::lock_guard lk(mu_);
  if (!window_open_locked(clock_->now())) return std::nullopt;
  return HandoffBatchWindow{generation_, batch_budget_};
}

// Takes a new claim without leaving Draining: neither the stage's deadline nor the window is
// extended, and the next report lowers the budget.
bool ScopedFtsHandoff::renew_in_window(uint64_t generation) {
  if (daemon_held()) return false;
  std::lock_guard lk(mu_);
  if (daemon_claim_ || generation != generation_ || !window_open_locked(clock_->now())) return false;
  daemon_claim_ = true;
  return true;
}

}  // namespace tessaro_lib::scanner
