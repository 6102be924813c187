/*
 * Keeps relayed paths out of a session that may not use them, at three points: the ICE servers
 * configured, the candidates named in a description, and the pair the connection has selected. The
 * last two share check_candidate_type, and the monitor repeats the selected-pair check about once
 * a second. When relay is allowed, those two pass without looking, while the server filter still
 * refuses unknown schemes.
 */
#include "mobile_session/path_policy.h"

#include <algorithm>

#include "platform/webrtc_sdp.h"
#include "support/text.h"

namespace tessaro_lib::mobile_session {

using support::err;

support::Result<std::vector<rtc::IceServer>> filter_ice_servers(const std::vector<rtc::IceServer>& servers,
                                                                bool relay_allowed) {
  std::vector<rtc::IceServer> out;
  for (const auto& s : servers) {
    rtc::IceServer kept{{}, s.username, s.credential};
    for (const auto& url : s.urls) {
      // The scheme is the text before the first colon, in lower case: "TURNS:host" gives "turns".
      // Without a colon the whole text is compared.
      std::string scheme = support::text::ascii_lower(std::string_view(url).substr(0, url.find(':')));
      if (scheme == "stun" || scheme == "stuns") {
        kept.urls.push_back(url);
      } else if (scheme == "turn" || scheme == "turns") {
        if (relay_allowed) kept.urls.push_back(url);
      } else {
        // One unknown scheme fails the whole list, whereas a TURN URL that is not allowed is only
        // left out.
        return err(std::string(kIceInvalid));
      }
    }
    // A server left without URLs is dropped, so the result can be an empty list and still a
    // success.
    if (!kept.urls.empty()) out.push_back(std::move(kept));
  }
  return out;
}

support::Status check_candidate_type(rtc::CandidateType type) {
  switch (type) {
    case rtc::CandidateType::Host:
    case rtc::CandidateType::ServerReflexive:
    case rtc::CandidateType::PeerReflexive:
      return {};
    case rtc::CandidateType::Relay:
      return err(std::string(kRelayForbidden));
    // A type not named above counts as unverified, so a new enum value is refused until it is
    // listed.
    default:
      return err(std::string(kPathUnverified));
  }
}

support::Status check_description_candidates(const std::string& sdp, bool relay_allowed) {
  if (relay_allowed) return {};
  auto parsed = rtc::parse_sdp(sdp);
  if (!parsed) return err(std::string(kPathUnverified));
  auto check = [](const std::vector<rtc::SdpAttribute>& attrs) -> support::Status {
    for (const auto& a : attrs) {
      if (a.name != "candidate") continue;
      if (!a.has_value) return err(std::string(kPathUnverified));
      auto c = rtc::parse_candidate(a.value);
      // A candidate that cannot be read might be a relay, so it fails the description instead of
      // being skipped.
      if (!c) return err(std::string(kPathUnverified));
      if (auto s = check_candidate_type(c->type); !s) return s;
    }
    return {};
  };
  // Candidates are looked for at session level as well as in each media section.
  if (auto s = check(parsed->session_attributes); !s) return s;
  for (const auto& m : parsed->media)
    if (auto s = check(m.attributes); !s) return s;
  return {};
}

support::Status verify_selected_path(const rtc::PeerConnection& pc, bool relay_allowed) {
  if (relay_allowed) return {};
  auto t = pc.transports();
  if (!t.sctp_present || t.dtls != rtc::DtlsState::Connected) return err(std::string(kPathUnverified));
  if (t.ice != rtc::IceState::Connected && t.ice != rtc::IceState::Completed) return err(std::string(kPathUnverified));
  if (!t.selected_pair) return err(std::string(kPathUnverified));
  if (auto s = check_candidate_type(t.selected_pair->local); !s) return s;
  // Both ends must pass: a direct local candidate paired with a relayed remote one is still
  // refused.
  return check_candidate_type(t.selected_pair->remote);
}

support::Status monitor_selected_path(const rtc::PeerConnection& pc, bool relay_allowed,
                                      const ConnectionStateReceiver& signal, const support::CancellationToken& stop) {
  support::Clock& clock = signal.clock();
  auto next = clock.now();  // the first tick is immediate
  while (!stop.is_cancelled()) {
    if (!relay_allowed && clock.now() >= next) {
      // Advances from the planned time, not from now. If the clock jumps 5 s, the missed ticks
      // follow one another after 1 ms waits, because the negative remainder is clamped up.
      next += std::chrono::seconds(1);
      // Outside Connected the tick is skipped, since the check would report a connection still
      // being set up or recovering as unverified.
      if (signal.peek().state == PeerState::Connected)
        if (auto s = verify_selected_path(pc, false); !s) return s;
    }
    // Real waits of at most 100 ms, so that a test's manual clock is seen to move.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.now());
    stop.wait_for(relay_allowed ? std::chrono::milliseconds(1000)
                                : std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(100)));
  }
  // Cancellation also ends in an error, so this function never returns success.
  return err("MOBILE_CHANNEL_CLOSED|session ended");
}

}  // namespace tessaro_lib::mobile_session
