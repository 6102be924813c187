#include "auth/peer_send.h"

namespace tessaro_lib::mobile_trust {

support::Status require_local_trust(auth::Account& acc, std::uint64_t proof_generation) {
  if (proof_generation != acc.identity_generation())
    return support::err("MOBILE_TRUST_REQUIRED|local trust required");
  return {};
}

}  // namespace tessaro_lib::mobile_trust

namespace tessaro_lib::mobile_runtime {

support::Status send_to_authenticated_peer(auth::Account& acc, PeerAuthentication& peer, MessageChannel& channel,
                                           const std::string& message) {
  std::size_t offset = 0;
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
      VX_TRY_ASSIGN(auto step, channel.send_step(message, offset));
      if (step == MessageChannel::Step::Done) return {};
    }
    channel.wait_writable();  // without the lock; the checks run again before the next step
  }
}

}  // namespace tessaro_lib::mobile_runtime
