/*
 * Builds a phone session's connection on the WebRTC stack, folds the result of closing it into the
 * session's result, and compares the phone's identity message with the session it names. The
 * functions keep no state and report failure as a code and a text joined by "|".
 */
#include "mobile_session/peer.h"

#include <openssl/crypto.h>

#include "support/hash.h"

namespace tessaro_lib::mobile_session {

using support::err;

support::Result<std::shared_ptr<rtc::PeerConnection>> build_peer_connection(
    rtc::Stack& stack, const std::vector<rtc::IceServer>& servers, std::shared_ptr<SessionPeerHandler> handler) {
  rtc::Config config;
  config.ice_servers = servers;
  config.bind_addresses = {"0.0.0.0:0"};
  config.max_message_size = kPeerMessageLimit;
  auto pc = stack.create_peer_connection(config, std::move(handler));
  if (!pc) return err("MOBILE_CONNECT_FAILED|" + pc.error());
  return pc;
}

support::Status close_outcome(const support::Status& outcome, const support::Status& close) {
  if (close) return outcome;
  std::string failed = "MOBILE_CHANNEL_CLOSE_FAILED|" + close.error();
  if (outcome) return err(failed);
  return err(outcome.error() + "; " + failed);
}

support::Status check_peer_proof(const std::string& message_session_id, const std::string& proof,
                                 const std::string& session_id, const std::string& proof_hash) {
  const std::string digest = support::hash::sha256_hex(proof);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers and would run past the shorter one.
  bool same_session = message_session_id.size() == session_id.size() &&
                      CRYPTO_memcmp(message_session_id.data(), session_id.data(), session_id.size()) == 0;
  bool same_proof =
      proof_hash.size() == digest.size() && CRYPTO_memcmp(proof_hash.data(), digest.data(), digest.size()) == 0;
  // Both comparisons are done before either is tested, and the one error does not tell which
  // failed.
  if (!same_session || !same_proof) return err("UNAUTHORIZED|peer proof mismatch");
  return {};
}

}  // namespace tessaro_lib::mobile_session
