// Messages that may reach only a peer that proved its identity, and only while no change of the
// authorization state was announced since the proof. The checks and each step of the send hold
// the send lock that the announcement takes too, so no change can fall between them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/account.h"
#include "platform/webrtc.h"
#include "support/clock.h"

namespace tessaro_lib::mobile_trust {
struct AuthenticatedPeer;
}

namespace tessaro_lib::mobile_runtime {

// The peer-authentication state a channel's session shares with the code that runs the proof.
struct PeerAuthentication {
  mutable std::mutex mu;
  bool authenticated = false;
  std::string binding;               // recorded at the proof
  std::uint64_t trust_generation = 0;  // current when the proof was made
  // What the trust checks of the session compare against, recorded at the proof.
  std::shared_ptr<const mobile_trust::AuthenticatedPeer> record;
};

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_trust {

// "MOBILE_TRUST_REQUIRED|local trust required" when an authorization change was announced since
// the proof.
support::Status require_local_trust(auth::Account& acc, std::uint64_t proof_generation);

}  // namespace tessaro_lib::mobile_trust

namespace tessaro_lib::mobile_runtime {

// Queues `message` as text once the channel's backlog is at most `high_water`, before `deadline`;
// the waits for the backlog are made without the lock, and the checks run again after each.
support::Status send_to_authenticated_peer(auth::Account& acc, PeerAuthentication& peer,
                                           platform::webrtc::DataChannel& channel, const std::string& message,
                                           std::size_t high_water, support::Clock& clock,
                                           support::Clock::Instant deadline);

}  // namespace tessaro_lib::mobile_runtime
