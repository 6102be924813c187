// Whether a phone session may run through a relay (TURN) server is the grant's choice; these
// checks enforce it on the ICE servers handed to the stack, on the candidates of both
// descriptions and on the pair the stack selected, again and again while the session lives.
// With relay allowed every path check passes; the URL scheme check always applies.
#pragma once

#include <string>
#include <vector>

#include "mobile_session/connection_state.h"
#include "platform/webrtc.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::mobile_session {

inline constexpr std::string_view kRelayForbidden = "MOBILE_RELAY_FORBIDDEN|relay disabled by desktop policy";
inline constexpr std::string_view kPathUnverified = "MOBILE_PATH_UNVERIFIED|selected ICE path cannot be verified";
inline constexpr std::string_view kIceInvalid = "MOBILE_ICE_INVALID|unsupported ICE server URL";

// STUN URLs stay, TURN URLs only with relay allowed, any other scheme fails the whole list.
// Servers left without a URL are dropped; kept URLs keep their text as received.
support::Result<std::vector<rtc::IceServer>> filter_ice_servers(const std::vector<rtc::IceServer>& servers,
                                                                bool relay_allowed);
support::Status check_candidate_type(rtc::CandidateType type);
// Every "candidate" attribute of the description, session level first.
support::Status check_description_candidates(const std::string& sdp, bool relay_allowed);
// SCTP present, DTLS connected, ICE connected or completed, and a selected pair of allowed types.
support::Status verify_selected_path(const rtc::PeerConnection& pc, bool relay_allowed);
// Checks the selected pair every second while the connection is connected; returns the first
// failure, or "MOBILE_CHANNEL_CLOSED|session ended" once `stop` is cancelled. With relay allowed
// it only waits for `stop`.
support::Status monitor_selected_path(const rtc::PeerConnection& pc, bool relay_allowed,
                                      const ConnectionStateReceiver& signal, const support::CancellationToken& stop);

}  // namespace tessaro_lib::mobile_session
