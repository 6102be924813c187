// What every user of a phone session's data channels shares: taking the next protocol message
// under the protocol's size limits, sending a message within the channel limit and a time limit,
// the two waits on the connection-state signal that let a session survive a short drop, and the
// re-check that the peer, the grant and the access session still hold before a request is served.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "auth/access_session.h"
#include "mobile_access/messages.h"
#include "mobile_session/connection_state.h"
#include "mobile_session/path_policy.h"
#include "platform/webrtc.h"
#include "support/cancel.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::mobile_session {

inline constexpr std::size_t kMaxSentBytes = 65536;
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
// Messages queued on a channel beyond this wait before they are handed over.
inline constexpr std::size_t kSendHighWater = 1 << 20;

// The one decoder of phone messages, and which of its results is the identity message.
namespace detail {
struct Frame {
  bool text = false;
  std::string data;
};
// The next frame of the channel before `deadline` on `clock`, or the reason there is none (none
// when the deadline passed); "MOBILE_CHANNEL_CLOSED|session ended" once `stop` is cancelled.
support::Result<std::optional<Frame>> next_frame(rtc::DataChannel& ch, support::Clock& clock,
                                                 support::Clock::Instant deadline,
                                                 const support::CancellationToken* stop = nullptr);
// A frame that comes within `real` of real time; none when nothing came.
support::Result<std::optional<Frame>> poll_frame(rtc::DataChannel& ch, std::chrono::milliseconds real);
}  // namespace detail

// The next message, through the one phone message decoder: "MOBILE_CHANNEL_CLOSED|peer closed",
// or its "MOBILE_PROTOCOL_INVALID|…" texts; `timeout_text` when nothing came before `deadline`.
support::Result<mobile_runtime::Message> receive_message(rtc::DataChannel& ch, support::Clock& clock,
                                                         support::Clock::Instant deadline,
                                                         const std::string& timeout_text,
                                                         const support::CancellationToken* stop = nullptr);

// The selected path is checked, the message encoded, and queued on the channel within 10 s.
support::Status send_message(const rtc::PeerConnection& pc, rtc::DataChannel& ch, const nlohmann::json& message,
                             bool relay_allowed, support::Clock& clock);
// The same under the account's peer send lock, only while the peer stays authenticated.
support::Status send_to_authenticated_peer(auth::Account& acc, mobile_runtime::PeerAuthentication& peer,
                                           const rtc::PeerConnection& pc, rtc::DataChannel& ch,
                                           const nlohmann::json& message, bool relay_allowed, support::Clock& clock);

support::Status wait_connection_state_change(ConnectionStateReceiver& r,
                                             const std::optional<support::Clock::Instant>& deadline);
// Success once the connection is connected with no recovery deadline pending.
support::Status await_connection_recovery(ConnectionStateReceiver& r, const support::CancellationToken* stop = nullptr);

// Whether the peer that proved its identity is still trusted under the grant (the trust store's
// check).
using PeerTrustCheck =
    std::function<support::Status(const mobile_runtime::PeerAuthentication&, const records::Grant&)>;

// The trust store's check of the peer recorded at the proof.
PeerTrustCheck trust_store_check(auth::Account& acc);

// Before a phone request is served: the peer authenticated and still trusted, the grant current,
// the access session unchanged at the service and still bound to the peer, then the peer again.
support::Status recheck_authorization(auth::Account& acc, const records::Grant& grant,
                                      const mobile_runtime::Session& session, const PeerTrustCheck& still_trusted);

}  // namespace tessaro_lib::mobile_session
