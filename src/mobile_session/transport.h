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
#include "mobile_session/connection_state.h"
#include "mobile_session/path_policy.h"
#include "platform/webrtc.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::mobile_session {

inline constexpr std::size_t kMaxReceivedBytes = 24576;  // the identity message may use it all
inline constexpr std::size_t kMaxRequestBytes = 4096;    // every other message
inline constexpr std::size_t kMaxSentBytes = 65536;
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
// Messages queued on a channel beyond this wait before they are handed over.
inline constexpr std::size_t kSendHighWater = 1 << 20;

// The one decoder of phone messages, and which of its results is the identity message.
template <class Message>
struct FrameReader {
  std::function<support::Result<Message>(std::string_view)> decode;
  std::function<bool(const Message&)> is_identity;
};

namespace detail {
// The next frame of the channel before `deadline` on `clock`: a text message, or the reason
// there is none ("" when the deadline passed).
support::Result<std::optional<std::string>> next_text_frame(rtc::DataChannel& ch, support::Clock& clock,
                                                            support::Clock::Instant deadline);
}  // namespace detail

// The next message, or "MOBILE_CHANNEL_CLOSED|peer closed", "MOBILE_PROTOCOL_INVALID|message too
// large", "…|invalid message", "…|business message too large"; `timeout_text` when nothing came
// before `deadline`.
template <class Message>
support::Result<Message> receive_message(rtc::DataChannel& ch, const FrameReader<Message>& reader,
                                         support::Clock& clock, support::Clock::Instant deadline,
                                         const std::string& timeout_text) {
  auto frame = detail::next_text_frame(ch, clock, deadline);
  if (!frame) return std::move(frame).take_error();
  if (!*frame) return support::err(timeout_text);
  const std::string& text = **frame;
  auto m = reader.decode(text);
  if (!m) return support::err("MOBILE_PROTOCOL_INVALID|invalid message");
  if (!reader.is_identity(*m) && text.size() > kMaxRequestBytes)
    return support::err("MOBILE_PROTOCOL_INVALID|business message too large");
  return m;
}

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
support::Status await_connection_recovery(ConnectionStateReceiver& r);

// Whether the peer that proved its identity is still trusted under the grant (the trust store's
// check).
using PeerTrustCheck =
    std::function<support::Status(const mobile_runtime::PeerAuthentication&, const records::Grant&)>;

// Before a phone request is served: the peer authenticated and still trusted, the grant current,
// the access session unchanged at the service and still bound to the peer, then the peer again.
support::Status recheck_authorization(auth::Account& acc, const records::Grant& grant,
                                      const mobile_runtime::Session& session, const PeerTrustCheck& still_trusted);

}  // namespace tessaro_lib::mobile_session
