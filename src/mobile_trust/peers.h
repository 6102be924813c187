// Trusted phones and browsers of an owner, the browsers' display profiles, and the checks the phone
// session runs while it serves a peer that proved its identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile_trust/store.h"
#include "support/json.h"

namespace tessaro_lib::records {
struct Grant;
}
namespace tessaro_lib::mobile_runtime {
struct Session;
}

namespace tessaro_lib::mobile_trust {

struct TrustedPeer {
  std::string key_id;
  std::vector<std::uint8_t> public_key;
  std::string display_name;
  std::uint32_t identity_epoch = 0;
  std::int64_t approved_at = 0;
  std::optional<std::int64_t> last_authenticated_at;
};
// {"key_id","public_key" (byte array),"display_name","identity_epoch","approved_at","last_authenticated_at"}.
const support::json::RecordSpec<TrustedPeer>& json_record(const TrustedPeer*);

struct BrowserProfile {
  std::string key_id;
  std::uint32_t identity_epoch = 0;
  std::string fingerprint_hash;
  std::string display_name;
  std::int64_t last_authenticated_at = 0;
};
const support::json::RecordSpec<BrowserProfile>& json_record(const BrowserProfile*);

// What the session keeps about a peer that proved its identity on a channel.
struct AuthenticatedPeer {
  NumericContext context;
  std::string desktop_public_key;  // 65 bytes
  std::string peer_public_key;     // 65 bytes
  std::string offer_sdp_hash;
  std::string offer_auth_hash;
  std::string answer_sdp_hash;
  std::string answer_auth_hash;
  std::int64_t trust_epoch = 0;
  std::uint64_t identity_generation = 0;
  std::uint32_t peer_identity_epoch = 0;
};

support::Result<std::vector<TrustedPeer>> list_trusted_peers(support::sqlite::Connection& conn,
                                                             const NumericContext& ctx);
// True when a peer was removed; then its commits go, the trust epoch and the identity generation
// advance.
support::Result<bool> revoke_trusted_peer(auth::Account& acc, support::sqlite::Connection& conn,
                                          const NumericContext& ctx, std::string_view key_id);
support::Status require_local_trust(auth::Account& acc, const AuthenticatedPeer& peer);
support::Status verify_peer_still_trusted(auth::Account& acc, const AuthenticatedPeer& peer, const records::Grant& grant);
support::Status verify_peer_binding(const AuthenticatedPeer& peer, const mobile_runtime::Session& fetched);
support::Status verify_transport_certificate(std::string_view sdp, std::string_view certificate_der);
support::Status record_browser_profile(support::sqlite::Connection& conn, const NumericContext& ctx,
                                       std::string_view fingerprint, std::string_view display_name,
                                       std::string_view peer_public_key, std::uint32_t peer_identity_epoch,
                                       std::int64_t now_unix);
support::Result<std::vector<BrowserProfile>> list_browser_profiles(support::sqlite::Connection& conn,
                                                                   const NumericContext& ctx);

}  // namespace tessaro_lib::mobile_trust

namespace tessaro_lib::mobile_runtime {

// The trust owner of a phone-access grant: its service's origin, user and device.
support::Result<mobile_trust::NumericContext> trust_owner_for_grant(const records::Grant& grant);

namespace relay {
// HKDF-Expand(prk, "Vornix NC1 " ‖ purpose ‖ 0x00 ‖ 32 bytes of `context`) to 32 bytes; `context`
// must be the canonical unpadded base64url of exactly 32 bytes.
support::Result<mobile_trust::crypto::Secret> derive_pairing_binding_key(std::string_view prk, std::string_view purpose,
                                                                         std::string_view context);
}  // namespace relay

}  // namespace tessaro_lib::mobile_runtime
