// This computer's registration with the web service (connect, then a heartbeat every round) and
// the discovery task that runs the rounds.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "mobile_access/grant.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::mobile_access {

inline constexpr auto kDiscoveryPause = std::chrono::seconds(15);
inline constexpr std::string_view kConnectPath = "/v1/mobile/computers/self/connect";
inline constexpr std::string_view kHeartbeatPath = "/v1/mobile/computers/self/heartbeat";

// One registration round: keeps the grant in line with the sign-in and the managed folders, then
// connects (no registration under this grant) or renews the registration.
support::Status heartbeat_once(PhoneAccess& pa);
// The round inside the "mobile-discovery" background scope.
support::Status discovery_round(PhoneAccess& pa);

// Rounds one after another, each followed by 15 s on the service's clock or the discovery
// wake-up, whichever comes first. Runs until `stop` is cancelled (never, in the program).
void run_discovery_task(PhoneAccess& pa, const std::function<support::Status()>& round,
                        const std::optional<support::CancellationToken>& stop = std::nullopt);

// Set-up: starts the discovery task on its own thread.
support::Status start_discovery(const std::shared_ptr<PhoneAccess>& pa);

}  // namespace tessaro_lib::mobile_access
