// The connection-state signal of one phone session: the peer connection's latest state, the
// deadline by which a dropped connection must have been confirmed again, and a count of accepted
// changes. One writer side (the stack's event handler and the supervision), any number of
// receivers; when the last writer is dropped every receiver sees the end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/webrtc.h"
#include "support/clock.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_session {

namespace rtc = platform::webrtc;
using platform::webrtc::PeerState;

// How long a connection may stay away after its first drop before the session ends.
inline constexpr auto kRecoveryWindow = std::chrono::seconds(10);
// Waits for a deadline on the session's clock run in real slices of at most this, so that a
// test's manual clock is seen to move.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// One real wait towards `deadline` on the session's clock: what is left, at least 1 ms and at most
// one slice.
inline std::chrono::milliseconds wait_slice(support::Clock& clock, support::Clock::Instant deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  return std::clamp(left, std::chrono::milliseconds(1), kWaitSlice);
}

struct ConnectionState {
  PeerState state = PeerState::New;
  std::optional<support::Clock::Instant> deadline;  // set by the first change to disconnected
  std::uint64_t changes = 0;
  bool usable() const { return state == PeerState::Connected && !deadline; }
};

namespace detail {
struct ConnectionCell {
  explicit ConnectionCell(std::shared_ptr<support::Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<support::Clock> clock;
  support::Watch<ConnectionState> cell{ConnectionState{}};
};
}  // namespace detail

class ConnectionStateReceiver {
 public:
  explicit ConnectionStateReceiver(std::shared_ptr<detail::ConnectionCell> c);
  // The current value, marking it seen.
  ConnectionState read_and_mark();
  // The current value, without marking it seen.
  ConnectionState peek() const;
  std::uint64_t seen() const { return seen_; }
  // Waits until the value moved past the one seen, up to `deadline` on the session's clock.
  // 1: changed (and marked), 0: deadline reached, -1: the writer side is gone.
  int wait_changed(const std::optional<support::Clock::Instant>& deadline);
  // The same for at most `real` of real time, whatever the session's clock says.
  int poll_changed(std::chrono::milliseconds real);
  support::Clock& clock() const { return *c_->clock; }

 private:
  std::shared_ptr<detail::ConnectionCell> c_;
  std::uint64_t seen_ = 0;
};

class ConnectionStateWriter {
 public:
  ConnectionStateWriter() = default;
  explicit ConnectionStateWriter(std::shared_ptr<detail::ConnectionCell> c);
  ConnectionStateReceiver subscribe() const { return ConnectionStateReceiver(c_); }
  // Drops this writer handle; the signal ends with the last one.
  void reset() {
    alive_.reset();
    c_.reset();
  }
  detail::ConnectionCell* cell() const { return c_.get(); }

 private:
  std::shared_ptr<detail::ConnectionCell> c_;
  std::shared_ptr<void> alive_;  // the last copy closes the cell
};

// State new, no deadline, counter 0.
ConnectionStateWriter new_connection_state_signal(std::shared_ptr<support::Clock> clock);

// A state the stack reported. A repeated state and any state after failed or closed change
// nothing; the first change to disconnected sets the deadline, which only the supervision's
// confirmed recovery removes. Whether the record changed.
bool update_connection_state(const ConnectionStateWriter& w, PeerState state);
// After a successful recovery check made at change count `changes`: removes the deadline when the
// count is unchanged, the connection is connected and the deadline has not passed.
bool clear_recovery_deadline(const ConnectionStateWriter& w, std::uint64_t changes);

}  // namespace tessaro_lib::mobile_session
