// The security context of one phone session: the grant still stands for the signed-in account,
// the viewer key the access session names belongs to a phone or browser this computer trusts,
// and this computer's own identity for the account. The handshake fills in the verified claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/access_session.h"
#include "mobile_trust/store.h"
#include "mobile_trust/token.h"

namespace tessaro_lib::mobile_access {
class PhoneAccess;
}

namespace tessaro_lib::mobile_session {

struct SessionSecurity {
  mobile_trust::LocalIdentity local;
  std::string viewer_public_key;  // 65 bytes, 0x04 ‖ X ‖ Y
  std::uint32_t viewer_identity_epoch = 0;
  std::uint64_t authorization_generation = 0;
  bool relay_allowed = false;
  // Filled by the handshake.
  std::string offer_token_hash;
  std::optional<mobile_trust::Claims> offer_claims;
  std::optional<mobile_trust::VerifiedToken> answer;
};

// Under the credential lock: the grant, the trust owner, the viewer key among the owner's trusted
// peers (the first with the same key gives its epoch), the local identity without creating one.
support::Result<SessionSecurity> prepare_session_security(mobile_access::PhoneAccess& pa, const records::Grant& grant,
                                                          const mobile_runtime::Session& session);

}  // namespace tessaro_lib::mobile_session
