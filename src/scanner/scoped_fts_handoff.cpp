#include "scanner/scoped_fts_handoff.h"

#include "support/log.h"

namespace tessaro_lib::scanner {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::scoped_fts_handoff";
}

ScopedFtsHandoff::ScopedFtsHandoff(std::shared_ptr<support::Clock> clock, bool daemon_present,
                                   std::function<void()> wake_scan_scheduler)
    : clock_(std::move(clock)), daemon_present_(daemon_present), wake_(std::move(wake_scan_scheduler)) {}

void ScopedFtsHandoff::settle_locked() {
  state_ = HandoffState::Settled;
  deadline_.reset();
  accepted_at_.reset();
  daemon_claim_ = false;
  ++generation_;
  cv_.notify_all();
}

void ScopedFtsHandoff::apply_timeouts_locked() {
  const auto now = clock_->now();
  switch (state_) {
    case HandoffState::Offered:
      if (deadline_ && now >= *deadline_) {
        VX_DEBUG(kTarget, "[FTS_HANDOFF] offer_timeout generation={}", generation_);
        settle_locked();
      }
      break;
    case HandoffState::Accepted:
      // A daemon that accepted and never reported must not hold scans back for ever.
      if (accepted_at_ && now >= *accepted_at_ + kAcceptTimeout) {
        VX_WARN(kTarget, "[FTS_HANDOFF] accept_timeout generation={}", generation_);
        settle_locked();
      }
      break;
    case HandoffState::Draining:
      if (deadline_ && now >= *deadline_) {
        state_ = HandoffState::DrainRetry;
        deadline_ = now + kDrainRetry;
      }
      break;
    case HandoffState::DrainRetry:
      if (deadline_ && now >= *deadline_) {
        state_ = HandoffState::Draining;
        deadline_ = now + kDrainTimeout;
      }
      break;
    default:
      break;
  }
}

bool ScopedFtsHandoff::offer() {
  std::lock_guard lk(mu_);
  if (!daemon_present_ || state_ != HandoffState::Idle || scan_all_reserved_) return false;
  state_ = HandoffState::Offered;
  deadline_ = clock_->now() + kOfferWindow;
  ++generation_;
  return true;
}

bool ScopedFtsHandoff::advance_and_check_free() {
  std::lock_guard lk(mu_);
  apply_timeouts_locked();
  return state_ == HandoffState::Idle || state_ == HandoffState::Settled;
}

void ScopedFtsHandoff::release_settled() {
  std::lock_guard lk(mu_);
  if (state_ == HandoffState::Settled) {
    state_ = HandoffState::Idle;
    notify_fts_work();
    cv_.notify_all();
  }
}

support::Status ScopedFtsHandoff::reserve_for_scan_all() {
  std::lock_guard lk(mu_);
  if (scan_all_reserved_) return support::err("ERROR_SYSTEM_BUSY_NO_FTS");
  if (state_ == HandoffState::Offered) settle_locked();  // a pending offer gives way to the user's scan
  scan_all_reserved_ = true;
  return {};
}

void ScopedFtsHandoff::release_scan_all() {
  {
    std::lock_guard lk(mu_);
    scan_all_reserved_ = false;
  }
  notify_fts_work();
}

support::Status ScopedFtsHandoff::wait_for_drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    apply_timeouts_locked();
    if (state_ == HandoffState::Idle || state_ == HandoffState::Settled) return {};
    if (cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(1))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= end)
      return support::err("FTS_HANDOFF_DRAIN_TIMEOUT");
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
  if (state_ == HandoffState::Accepted && accepted_at_) return *accepted_at_ + kAcceptTimeout;
  return deadline_;
}

bool ScopedFtsHandoff::accept_offer(uint64_t seen) {
  std::lock_guard lk(mu_);
  apply_timeouts_locked();
  if (state_ != HandoffState::Offered || seen != generation_ || scan_all_reserved_) return false;
  state_ = HandoffState::Accepted;
  deadline_.reset();
  accepted_at_ = clock_->now();
  daemon_claim_ = true;
  return true;
}

void ScopedFtsHandoff::append_outcome(HandoffAppendOutcome outcome) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (state_ != HandoffState::Accepted) return;
    accepted_at_.reset();
    daemon_claim_ = false;
    if (outcome == HandoffAppendOutcome::Empty || outcome == HandoffAppendOutcome::NoDispatch ||
        outcome == HandoffAppendOutcome::DbError) {
      settle_locked();
      wake = wake_;
    } else {
      state_ = HandoffState::Draining;
      deadline_ = clock_->now() + kDrainTimeout;
    }
  }
  if (wake) wake();
}

void ScopedFtsHandoff::stop_generation(uint64_t generation) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_ || state_ == HandoffState::Idle || state_ == HandoffState::Settled) return;
    settle_locked();
    wake = wake_;
  }
  if (wake) wake();
}

void ScopedFtsHandoff::settle_if_drained(bool drained) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (!drained || (state_ != HandoffState::Draining && state_ != HandoffState::DrainRetry)) return;
    settle_locked();
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace tessaro_lib::scanner
