// The peer connection of one phone session: the handler that feeds the session's two signals
// from the stack, how the connection is built, how its close folds into the session's result,
// and the check of the phone's proof of the access session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mobile_session/connection_state.h"
#include "platform/webrtc.h"
#include "support/result.h"
#include "support/watch.h"

namespace tessaro_lib::mobile_session {

// The size limit given to the stack (its SCTP message size).
inline constexpr std::size_t kPeerMessageLimit = 245760;

// ICE gathering complete sets `gathered`; every peer state goes to the connection-state rule.
// Everything else the stack reports is ignored. Runs on the stack's thread and never waits.
class SessionPeerHandler : public rtc::PeerHandler {
 public:
  SessionPeerHandler(std::shared_ptr<support::Watch<bool>> gathered, ConnectionStateWriter state)
      : gathered_(std::move(gathered)), state_(std::move(state)) {}
  void on_gathering_state(rtc::GatheringState s) override {
    if (s == rtc::GatheringState::Complete) gathered_->set(true);
  }
  void on_peer_state(rtc::PeerState s) override { update_connection_state(state_, s); }

 private:
  std::shared_ptr<support::Watch<bool>> gathered_;
  ConnectionStateWriter state_;
};

// The filtered ICE servers, one bind address "0.0.0.0:0" (every interface, a port of the
// system's choice), the size limit and the session's handler. A stack failure is
// "MOBILE_CONNECT_FAILED|" and the stack's text.
support::Result<std::shared_ptr<rtc::PeerConnection>> build_peer_connection(
    rtc::Stack& stack, const std::vector<rtc::IceServer>& servers, std::shared_ptr<SessionPeerHandler> handler);

// The session's result once its connection was closed: the outcome, or the close failure
// ("MOBILE_CHANNEL_CLOSE_FAILED|…") alone after a success, or joined after a failure with "; ".
support::Status close_outcome(const support::Status& outcome, const support::Status& close);

// The phone's identity message names this access session and carries the proof whose SHA-256,
// in 64 lower-case hex digits, is the session's proof hash; compared in constant time. Otherwise
// "UNAUTHORIZED|peer proof mismatch".
support::Status check_peer_proof(const std::string& message_session_id, const std::string& proof,
                                 const std::string& session_id, const std::string& proof_hash);

}  // namespace tessaro_lib::mobile_session
