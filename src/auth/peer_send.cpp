#include "auth/peer_send.h"

#include <algorithm>

namespace tessaro_lib::mobile_trust {

support::Status require_local_trust(auth::Account& acc, std::uint64_t proof_generation) {
  if (proof_generation != acc.identity_generation())
    return support::err("MOBILE_TRUST_REQUIRED|local trust required");
  return {};
}

}  // namespace tessaro_lib::mobile_trust

namespace tessaro_lib::mobile_runtime {

support::Status send_to_authenticated_peer(auth::Account& acc, PeerAuthentication& peer,
                                           platform::webrtc::DataChannel& channel, const std::string& message,
                                           std::size_t high_water, support::Clock& clock,
                                           support::Clock::Instant deadline) {
  for (;;) {
    {
      std::lock_guard send(acc.peer_send_lock());
      std::optional<std::uint64_t> generation;
      {
        std::lock_guard lk(peer.mu);
        if (peer.authenticated) generation = peer.trust_generation;
      }
      if (!generation) return support::err("MOBILE_TRUST_REQUIRED|peer not authenticated");
      VX_TRY(mobile_trust::require_local_trust(acc, *generation));
      if (channel.ended()) return support::err("MOBILE_CHANNEL_CLOSED|channel ended");
      if (channel.buffered_amount() <= high_water) {
        if (auto s = channel.send(message, true); !s) return support::err("MOBILE_CHANNEL_CLOSED|" + s.error());
        return {};
      }
      if (clock.now() >= deadline) return support::err("MOBILE_TIMEOUT|send timeout");
    }
    // Without the lock; real slices, so that a test's manual clock is seen to move.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    channel.wait_buffered_at_most(high_water, std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50)));
  }
}

}  // namespace tessaro_lib::mobile_runtime
