/*
 * Applies reported peer states to one shared, versioned record and lets receivers wait for it to
 * move. Writers change the record only inside the cell's modify, and each receiver compares the
 * cell's version with its own seen_, so marking a value seen in one does not mark it in another.
 * Once the cell is closed, a receiver with nothing new to see gets -1.
 */
#include "mobile_session/connection_state.h"

#include <algorithm>

namespace tessaro_lib::mobile_session {

namespace {
bool final_state(PeerState s) { return s == PeerState::Failed || s == PeerState::Closed; }
}  // namespace

ConnectionStateReceiver::ConnectionStateReceiver(std::shared_ptr<detail::ConnectionCell> c) : c_(std::move(c)) {}

ConnectionState ConnectionStateReceiver::read_and_mark() {
  // Value and version come from one call, so seen_ belongs to the value returned and a later
  // change still counts as new.
  auto [v, ver] = c_->cell.get_versioned();
  seen_ = ver;
  return v;
}

ConnectionState ConnectionStateReceiver::peek() const { return c_->cell.get(); }

int ConnectionStateReceiver::wait_changed(const std::optional<support::Clock::Instant>& deadline) {
  for (;;) {
    if (c_->cell.version() != seen_) {  // the change is looked at before the deadline
      read_and_mark();
      return 1;
    }
    // Tested after the version, so a last change made before the close is still reported; the call
    // after that returns -1.
    if (c_->cell.is_closed()) return -1;
    auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWaitSlice);
    if (deadline) {
      auto left = *deadline - c_->clock->now();
      if (left <= support::Clock::Duration::zero()) return 0;
      slice = std::min(slice, left);
    }
    c_->cell.wait_changed_for(seen_, slice);
  }
}

int ConnectionStateReceiver::poll_changed(std::chrono::milliseconds real) {
  for (int round = 0; round < 2; ++round) {
    if (c_->cell.version() != seen_) {
      read_and_mark();
      return 1;
    }
    if (c_->cell.is_closed()) return -1;
    if (round == 0) c_->cell.wait_changed_for(seen_, real);
  }
  return 0;
}

// The deleter runs although the pointer is null, and its own reference keeps the cell alive for
// close().
ConnectionStateWriter::ConnectionStateWriter(std::shared_ptr<detail::ConnectionCell> c)
    : c_(std::move(c)), alive_(nullptr, [cell = c_](void*) { cell->cell.close(); }) {}

ConnectionStateWriter new_connection_state_signal(std::shared_ptr<support::Clock> clock) {
  return ConnectionStateWriter(std::make_shared<detail::ConnectionCell>(std::move(clock)));
}

bool update_connection_state(const ConnectionStateWriter& w, PeerState state) {
  auto* c = w.cell();
  if (!c) return false;
  auto now = c->clock->now();
  return c->cell.modify([&](ConnectionState& v) {
    if (v.state == state || final_state(v.state)) return false;
    v.state = state;
    ++v.changes;
    // A drop at 100 s sets 110 s; after a return at 104 s and a drop at 106 s it is still 110 s.
    if (state == PeerState::Disconnected && !v.deadline) v.deadline = now + kRecoveryWindow;
    return true;
  });
}

bool clear_recovery_deadline(const ConnectionStateWriter& w, std::uint64_t changes) {
  auto* c = w.cell();
  if (!c) return false;
  auto now = c->clock->now();
  return c->cell.modify([&](ConnectionState& v) {
    // If the check was made at count 5, a drop and reconnect since then make it 7, and the stale
    // result is refused.
    if (v.changes != changes || v.state != PeerState::Connected || !v.deadline || now >= *v.deadline) return false;
    v.deadline.reset();
    return true;
  });
}

}  // namespace tessaro_lib::mobile_session
