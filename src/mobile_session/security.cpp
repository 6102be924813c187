/*
 * Collects the keys, epoch and generation a phone session is opened with, or fails at the first
 * condition that does not hold. The grant check, the trusted-peer lookup, the identity load and
 * the generation read share one hold of the account's credential lock.
 */
#include "mobile_session/security.h"

#include <mutex>

#include "database/database.h"
#include "mobile_access/grant.h"
#include "mobile_trust/peers.h"
#include "support/text.h"

namespace tessaro_lib::mobile_session {

using support::err;

support::Result<SessionSecurity> prepare_session_security(mobile_access::PhoneAccess& pa, const records::Grant& grant,
                                                          const mobile_runtime::Session& session) {
  auth::Account& acc = pa.account();
  std::lock_guard credential(acc.credential_lock());
  VX_TRY(mobile_access::require_grant(pa, grant.user_id));
  auto owner = mobile_runtime::trust_owner_for_grant(grant);
  if (!owner) return err("MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  auto viewer = support::text::decode_base64url(session.viewer_public_key);
  // One tag byte and two 32-byte coordinates make 65; a 33-byte compressed key is refused with the
  // same text as an untrusted one.
  if (!viewer || viewer->size() != 65 || static_cast<unsigned char>((*viewer)[0]) != 0x04)
    return err("MOBILE_TRUST_REQUIRED|local trust required");
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY(mobile_trust::ensure_schema(conn.get()));
  VX_TRY_ASSIGN(auto peers, mobile_trust::list_trusted_peers(conn.get(), *owner));
  std::optional<std::uint32_t> epoch;
  for (const auto& p : peers)
    if (std::string(p.public_key.begin(), p.public_key.end()) == *viewer) {
      epoch = p.identity_epoch;
      break;
    }
  // An empty peer list and a list without this key both end here. The optional keeps a matching
  // peer with epoch 0 apart from no match.
  if (!epoch) return err("MOBILE_TRUST_REQUIRED|local trust required");
  VX_TRY_ASSIGN(auto local, mobile_trust::load_or_create_identity(conn.get(), acc.protector(), *owner, false));
  SessionSecurity sec;
  sec.local = std::move(local);
  sec.viewer_public_key = std::move(*viewer);
  sec.viewer_identity_epoch = *epoch;
  sec.authorization_generation = acc.identity_generation();
  sec.relay_allowed = grant.allow_server_relay;
  return sec;
}

}  // namespace tessaro_lib::mobile_session
