// The phone trust store: the five trust tables of the main database, this computer's identity key
// pair per owner (account, service, device) kept only under data protection, the owner key, the
// trust epoch, and the storage failure every trust operation reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile_trust/crypto.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::auth {
class Account;
}
namespace tessaro_lib::platform {
class DataProtector;
}

namespace tessaro_lib::mobile_trust {

inline constexpr const char* kLogTarget = "tessaro_lib::mobile_trust";
inline constexpr std::string_view kStorageFailed = "MOBILE_KEY_STORAGE_FAILED|local trust storage failed";

// Who owns trust: the web service's origin, the signed-in account and this computer's device id.
struct NumericContext {
  std::string server_origin;
  std::string user_id;
  std::string desktop_device_id;
  bool operator==(const NumericContext&) const = default;
};

// The failure kinds of identity proofs and key handling.
enum class IdentityProofError { Encoding, Binding, InvalidKey, Randomness };
std::string_view text_of(IdentityProofError e);

// This computer's identity for one owner; loaded again for every use.
struct LocalIdentity {
  NumericContext context;
  crypto::EcKey key_pair;
  std::uint32_t identity_epoch = 0;
  std::string public_key() const { return key_pair.public_point(); }
};

// The ASCII serialisation of an absolute http(s) URL's origin: lower-case scheme and host, the
// port only when it is not the scheme's default. None when the text is not such a URL.
std::optional<std::string> url_origin(std::string_view url);

// A UUID in lower-case form (hexadecimal, '-' at 8, 13, 18 and 23), not the nil one: browser
// fingerprints, channel and connection ids.
bool is_lower_uuid(std::string_view s);

// Logs "mobile trust storage: <underlying>" at warn and answers the one storage failure.
support::Error trust_storage_error(std::string_view underlying);

// Strict column reads of the trust tables: a BLOB, and an INTEGER within 0..2^32-1.
support::Result<std::vector<std::uint8_t>> read_blob(const support::sqlite::Statement& st, int col);
support::Result<std::uint32_t> read_u32(const support::sqlite::Statement& st, int col);

support::Status ensure_schema(support::sqlite::Connection& conn);
// The owner key: compact JSON {"server_origin","user_id","desktop_device_id"}.
support::Result<std::string> validate_identity_origin(const NumericContext& ctx);
// The context of the saved sign-in, when its user is `expected_user_id`.
support::Result<NumericContext> signed_in_context(auth::Account& acc, std::string_view expected_user_id);
support::Result<LocalIdentity> load_or_create_identity(support::sqlite::Connection& conn,
                                                       platform::DataProtector& protector, const NumericContext& ctx,
                                                       bool create, crypto::RandomSource& rng = crypto::system_random());
support::Result<std::int64_t> load_trust_epoch(support::sqlite::Connection& conn, const NumericContext& ctx);
// 32 random bytes as base64url (43 characters).
support::Result<std::string> random_nonce(crypto::RandomSource& rng = crypto::system_random());

// Key protection at rest, bound to the owner key: every failure is a failure.
namespace dpapi {
enum class Direction { Protect, Unprotect };
support::Result<crypto::Secret> transform(platform::DataProtector& protector, std::string_view data,
                                          std::string_view context, Direction direction);
support::Result<std::string> protect(platform::DataProtector& protector, std::string_view data,
                                     std::string_view context);
}  // namespace dpapi

}  // namespace tessaro_lib::mobile_trust
