/*
 * Watches a connection-state signal and a repeated access check together until one gives a reason
 * to end. The outer loop reads a fresh state and starts a check when one is due; the inner loop
 * waits for a signal change, the check's result or the next due time.
 */
#include "mobile_session/supervision.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tessaro_lib::mobile_session {

using support::err;

namespace {
struct RunningCheck {
  bool recovery = false;
  // The signal's change count when the check was started; a different count at its end means the
  // connection moved meanwhile.
  std::uint64_t changes = 0;
  support::oneshot::Receiver<std::shared_ptr<support::Status>> result;
};
}  // namespace

support::Status supervise_access(const ConnectionStateWriter& signal, const std::function<support::Status()>& access_check,
                                 support::Runtime& runtime, const support::CancellationToken& stop) {
  ConnectionStateReceiver rx = signal.subscribe();
  support::Clock& clock = rx.clock();
  rx.read_and_mark();
  auto next_check = clock.now() + kAccessCheckPeriod;
  std::optional<RunningCheck> check;
  for (;;) {
    ConnectionState v = rx.read_and_mark();
    if (v.state == PeerState::Failed || v.state == PeerState::Closed)
      return err("MOBILE_CHANNEL_CLOSED|connection ended");
    if (v.deadline && clock.now() >= *v.deadline) return err("MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
    if (!check) {
      // Connected with a deadline still set means the connection is back but not yet re-checked.
      // If a periodic check is running, the recovery check starts as soon as that one has
      // succeeded, without waiting for next_check.
      bool recovery = v.state == PeerState::Connected && v.deadline.has_value();
      if (recovery || clock.now() >= next_check)
        check = RunningCheck{recovery, v.changes, runtime.submit_blocking([access_check] {
                               return std::make_shared<support::Status>(access_check());
                             })};
    }
    // The first of: a change of the signal, the running check ending, the next check's time.
    for (bool again = false; !again;) {
      if (stop.is_cancelled()) return err("MOBILE_CHANNEL_CLOSED|session ended");
      std::optional<support::Clock::Instant> until = v.deadline;
      if (!check) until = until ? std::min(*until, next_check) : next_check;
      // Short real slices: a check's end and the stop are seen within one.
      auto wait = std::chrono::milliseconds(check ? 5 : 50);
      if (until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock.now());
        // With 20 ms left and no check running the wait is 20 ms, not 50; a time already passed
        // gives 0 rather than a negative wait.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      int changed = rx.poll_changed(wait);
      if (changed == 1) break;
      if (changed < 0) return err("MOBILE_CHANNEL_CLOSED|transport ended");
      if (v.deadline && clock.now() >= *v.deadline) return err("MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
      if (check) {
        std::shared_ptr<support::Status> out;
        auto st = check->result.try_recv(out);
        if (st == support::oneshot::Status::Empty) continue;
        RunningCheck done = std::move(*check);
        check.reset();
        next_check = clock.now() + kAccessCheckPeriod;
        // Even a failure is dropped here; the outer loop reads the new state and starts another
        // recovery check if that state calls for one.
        if (done.recovery && rx.peek().changes != done.changes) break;  // outdated: its result is not read
        if (st != support::oneshot::Status::Ok || !out)
          return err("MOBILE_ACCESS_CHECK_FAILED|access check task failed: the task ended without a result");
        if (!*out) return *out;
        // A periodic check that succeeds leaves the deadline alone, as it may have begun before
        // the drop.
        if (done.recovery) clear_recovery_deadline(signal, done.changes);
        again = true;
      } else if (clock.now() >= next_check) {
        again = true;
      }
    }
  }
}

}  // namespace tessaro_lib::mobile_session
