// The authenticated requests under /v1/mobile/ made for a phone-access grant: refused unsent when
// the signed-in account is not the grant's, capped at 4 MiB, retried once only when the saved
// sign-in changed while a request was refused as unauthorized.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.h"
#include "auth/peer_send.h"
#include "records/mobile_access.h"

namespace tessaro_lib::mobile_runtime {

// A phone access session as the service describes it, with the peer-authentication state that
// every copy shares (not part of the JSON; every read starts with a new, unauthenticated one).
// Absent texts are empty; null is refused.
struct Session {
  std::string id;
  std::string user_id;
  std::string viewer_device_id;
  std::string computer_id;
  std::string connection_id;
  std::string proof_hash;
  std::string offer_sdp;
  std::string answer_sdp;
  std::uint8_t security_protocol = 0;
  std::string viewer_public_key;
  std::string pairing_id;
  std::string offer_auth;
  std::string answer_auth;
  std::shared_ptr<PeerAuthentication> peer = std::make_shared<PeerAuthentication>();
};
const support::json::RecordSpec<Session>& json_record(const Session*);

inline constexpr std::size_t kMaxPendingSessions = 4;
support::Result<Session> read_access_session(std::string_view text);
// At most 4 sessions, in the order given; a fifth fails with "too many mobile sessions".
support::Result<std::vector<Session>> read_mobile_session_list(std::string_view text);

// What the identity proof binds: digests of the session's offer and of its answer.
std::string peer_binding_of(const Session& s);
// "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch" when the fetched session no longer fits.
support::Status verify_peer_binding(const std::string& binding, const Session& fetched);
// Passing failures marked "MOBILE_ACCESS_UNVERIFIED|", malformed answers "MOBILE_ACCESS_CHECK_FAILED|".
std::string read_access_session_response(const std::string& error);
// The session under which a channel runs is still the service's and the grant still in force.
support::Status recheck_access_session(auth::Account& acc, const records::Grant& grant, const Session& session);

// Whether the saved sign-in still has the refresh token and base address `used` was issued for.
support::Result<bool> session_matches_current(auth::Account& acc, const auth::CachedAccessToken& used);

// The answer's `data` text (read by `read_data` when given) or an error text.
support::Result<std::string> fetch_access_session(auth::Account& acc, const records::Grant& grant,
                                                  const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& body_json,
                                                  const std::function<support::Status(std::string_view)>& read_data);

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_access {

// The grant is enabled, still the stored one, belongs to the signed-in session, and each of its
// directories is still an enabled managed directory with the same id and path.
support::Result<bool> load_current_grant(auth::Account& acc, const records::Grant& grant);

}  // namespace tessaro_lib::mobile_access
