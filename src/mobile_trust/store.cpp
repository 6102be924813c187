/*
 * Creates the trust tables and keeps one identity key pair per owner in them, storing the private
 * key only in protected form. The work starts from a NumericContext, which signed_in_context
 * builds from the saved session and validate_identity_origin turns into the JSON string used both
 * as the `owner` column and as the protection context. load_or_create_identity runs in one
 * transaction and either unprotects and cross-checks the stored key or generates, protects and
 * inserts a new one. ensure_schema has to have run before the identity and epoch reads. Database
 * failures are logged and reach the caller as one fixed error, while a missing or mismatched
 * identity keeps its own code.
 */
#include "mobile_trust/store.h"

#include <limits>

#include "auth/account.h"
#include "platform/data_protection.h"
#include "platform/http_client.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::mobile_trust {

namespace sql = support::sqlite;

namespace {

// Both epochs are checked to be above 0, so 0 is free to mean "not set" in the structs. A peer is
// unique per owner and key, so the same phone key can be approved under two owners as two rows.
constexpr std::string_view kIdentitySchema =
    "CREATE TABLE IF NOT EXISTS mobile_identities_v2 ("
    "owner TEXT PRIMARY KEY NOT NULL, public_key BLOB NOT NULL, protected_private_key BLOB NOT NULL, "
    "identity_epoch INTEGER NOT NULL CHECK(identity_epoch > 0), "
    "trust_epoch INTEGER NOT NULL DEFAULT 1 CHECK(trust_epoch > 0));"
    "CREATE TABLE IF NOT EXISTS mobile_trusted_peers_v2 ("
    "owner TEXT NOT NULL, key_id TEXT NOT NULL, public_key BLOB NOT NULL, display_name TEXT NOT NULL, "
    "identity_epoch INTEGER NOT NULL CHECK(identity_epoch > 0), approved_at INTEGER NOT NULL, "
    "last_authenticated_at INTEGER, PRIMARY KEY(owner, key_id), "
    "FOREIGN KEY(owner) REFERENCES mobile_identities_v2(owner));";
// The budget table can hold a single row, shared by all owners. INSERT OR IGNORE seeds it on the
// first run and leaves the current `remaining` untouched on later runs. A commit is unique per
// owner both by operation and by commit_id.
constexpr std::string_view kNumericSchema =
    "CREATE TABLE IF NOT EXISTS mobile_numeric_budget ("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1), batch TEXT NOT NULL, owner TEXT NOT NULL, "
    "remaining INTEGER NOT NULL CHECK(remaining BETWEEN 0 AND 3), active_op TEXT);"
    "INSERT OR IGNORE INTO mobile_numeric_budget VALUES(1,'','',0,NULL);"
    "CREATE TABLE IF NOT EXISTS mobile_numeric_commits ("
    "owner TEXT NOT NULL, operation TEXT NOT NULL, viewer_key_id TEXT NOT NULL, viewer_epoch INTEGER NOT NULL, "
    "desktop_key_id TEXT NOT NULL, desktop_epoch INTEGER NOT NULL, binding TEXT NOT NULL, tc TEXT NOT NULL, "
    "commit_id TEXT NOT NULL, receipt TEXT NOT NULL, PRIMARY KEY(owner, operation), UNIQUE(owner, commit_id));";
// The identity epoch is part of the key, so one browser key under epochs 1 and 2 has two profile
// rows.
constexpr std::string_view kProfileSchema =
    "CREATE TABLE IF NOT EXISTS mobile_browser_profiles ("
    "owner TEXT NOT NULL, key_id TEXT NOT NULL, identity_epoch INTEGER NOT NULL, fingerprint_hash TEXT NOT NULL, "
    "display_name TEXT NOT NULL, last_authenticated_at INTEGER NOT NULL, "
    "PRIMARY KEY(owner, key_id, identity_epoch), FOREIGN KEY(owner) REFERENCES mobile_identities_v2(owner));";

constexpr std::string_view kDpapiTarget = "tessaro_lib::mobile_trust::dpapi";
constexpr std::string_view kProtectionFailed = "MOBILE_KEY_STORAGE_FAILED|identity protection failed";
constexpr std::string_view kIdentityMissing = "MOBILE_IDENTITY_CHANGED|local identity missing";

// Binding as a Blob matters: read_blob refuses a column that was stored as TEXT.
sql::Blob as_blob(std::string_view s) { return sql::Blob(s.begin(), s.end()); }

// Owned copies of the columns, so they outlive the statement; `protected_key` is still sealed
// here.
struct IdentityRow {
  std::string public_key;
  std::string protected_key;
  std::uint32_t identity_epoch = 0;
};

}  // namespace

// Tests the stored type instead of converting, because SQLite lets a column hold other types than
// the declared one; NULL and TEXT both fail as ColumnType.
support::Result<std::vector<std::uint8_t>> read_blob(const sql::Statement& st, int col) {
  const auto v = st.get_value(col);
  const auto* b = std::get_if<sql::Blob>(&v.storage());
  if (!b) return sql::DbError::of(support::DbKind::ColumnType, "column " + std::to_string(col) + " is not a blob");
  return *b;
}

support::Result<std::uint32_t> read_u32(const sql::Statement& st, int col) {
  VX_TRY_ASSIGN(auto v, st.get_i64(col));
  // SQLite integers are signed 64-bit, so the range is tested before the cast: 4294967296 would
  // otherwise turn into 0.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return sql::DbError::of(support::DbKind::OutOfRange, "column " + std::to_string(col) + " out of range");
  return static_cast<std::uint32_t>(v);
}

// Upper-case digits are refused, which leaves each id one accepted spelling for plain string
// comparison.
bool is_lower_uuid(std::string_view s) {
  if (s.size() != 36 || s == "00000000-0000-0000-0000-000000000000") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view text_of(IdentityProofError e) {
  switch (e) {
    case IdentityProofError::Encoding: return "MOBILE_PROTOCOL_UNSUPPORTED|invalid v2 encoding or schema";
    case IdentityProofError::Binding: return "MOBILE_AUTH_BINDING_FAILED|signature or local context mismatch";
    case IdentityProofError::InvalidKey: return "MOBILE_KEY_STORAGE_FAILED|invalid identity key";
    case IdentityProofError::Randomness: return "MOBILE_AUTH_BINDING_FAILED|secure randomness unavailable";
  }
  // Reached only for a value outside the enum; it answers like Encoding.
  return "MOBILE_PROTOCOL_UNSUPPORTED|invalid v2 encoding or schema";
}

std::optional<std::string> url_origin(std::string_view url) {
  auto a = platform::parse_service_address(url);
  if (!a || (a->scheme != "https" && a->scheme != "http")) return std::nullopt;
  std::string out = a->scheme + "://" + a->host;
  // Port 443 under https is dropped and 8443 is kept as ":8443", so equal origins give equal
  // strings.
  if (a->port && *a->port != (a->scheme == "https" ? 443 : 80)) out += ":" + std::to_string(*a->port);
  return out;
}

// The underlying text goes to the log only; the caller gets the same fixed error whatever went
// wrong.
support::Error trust_storage_error(std::string_view underlying) {
  VX_WARN(kLogTarget, "mobile trust storage: {}", underlying);
  return support::err(std::string(kStorageFailed));
}

support::Status ensure_schema(sql::Connection& conn) {
  // Immediate takes the write lock at once, and the three batches take effect together or not at
  // all. The statements use IF NOT EXISTS, so running this on an existing database is harmless.
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  for (auto batch : {kIdentitySchema, kNumericSchema, kProfileSchema})
    if (auto st = conn.execute_batch(batch); !st) return trust_storage_error(st.error());  // the guard rolls back
  if (auto st = tx->commit(); !st) {
    // A failed COMMIT can leave the SQLite transaction open, so it is closed here to keep the
    // connection usable for the next BEGIN.
    sql::Transaction::rollback_open(conn);
    return trust_storage_error(st.error());
  }
  return {};
}

support::Result<std::string> validate_identity_origin(const NumericContext& ctx) {
  auto origin = url_origin(ctx.server_origin);
  if (!origin) return support::err("MOBILE_KEY_STORAGE_FAILED|invalid identity origin");
  // The origin must already be in its serialised form. With an explicit :443 under https,
  // url_origin returns it without the port, the strings differ and the context is refused;
  // otherwise one service could end up with two owner keys.
  if (*origin != ctx.server_origin || ctx.user_id.empty() || ctx.desktop_device_id.empty())
    return support::err("MOBILE_KEY_STORAGE_FAILED|invalid identity owner");
  // This string is matched byte for byte against stored rows and is also the protection context.
  // Changing the member order, spacing or escaping would cut existing identities off from their
  // owner.
  std::string out = "{\"server_origin\":";
  support::json::write_string(out, ctx.server_origin);
  out += ",\"user_id\":";
  support::json::write_string(out, ctx.user_id);
  out += ",\"desktop_device_id\":";
  support::json::write_string(out, ctx.desktop_device_id);
  out += '}';
  return out;
}

support::Result<NumericContext> signed_in_context(auth::Account& acc, std::string_view expected_user_id) {
  // A failed load is passed on as it is, while a successful load without a session means nobody is
  // signed in.
  VX_TRY_ASSIGN(auto session, auth::load_session(acc));
  if (!session) return support::err("UNAUTHORIZED|sign in required");
  if (!session->user_id) return support::err("UNAUTHORIZED|account missing");
  // Stops work begun for one account from continuing under another that signed in meanwhile.
  if (*session->user_id != expected_user_id) return support::err("UNAUTHORIZED|account changed");
  auto origin = url_origin(session->server_base_url);
  if (!origin) return trust_storage_error("saved server address is not a URL");
  if (!session->device_id) return support::err("UNAUTHORIZED|device missing");
  return NumericContext{*origin, *session->user_id, *session->device_id};
}

namespace dpapi {

support::Result<crypto::Secret> transform(platform::DataProtector& protector, std::string_view data,
                                          std::string_view context, Direction direction) {
  // Windows DPAPI describes its buffers with 32-bit lengths, so 2^32 - 1 bytes is the largest
  // input let through and 2^32 is refused.
  constexpr std::uint64_t kBlobLimit = 1ull << 32;
  if (static_cast<std::uint64_t>(data.size()) >= kBlobLimit) return support::err("MOBILE_KEY_STORAGE_FAILED|input too large");
  if (static_cast<std::uint64_t>(context.size()) >= kBlobLimit)
    return support::err("MOBILE_KEY_STORAGE_FAILED|context too large");
  auto out = direction == Direction::Protect ? protector.protect(data, context) : protector.unprotect(data, context);
  if (!out) {
    // The protector's texts are fixed reasons that never hold the value.
    VX_WARN(kDpapiTarget, "mobile identity DPAPI failure: {}", out.error());
    return support::err(std::string(kProtectionFailed));
  }
  // The result is copied first and the protector's own buffer wiped afterwards, so unprotected key
  // bytes don't linger in it.
  crypto::Secret copy(out->data(), out->size());
  crypto::cleanse(out->data(), out->capacity());
  // Empty output counts as a failure in both directions, so an empty value is neither stored as a
  // sealed key nor parsed as a private one.
  if (copy.empty()) return support::err("MOBILE_KEY_STORAGE_FAILED|empty protected identity");
  return copy;
}

support::Result<std::string> protect(platform::DataProtector& protector, std::string_view data,
                                     std::string_view context) {
  // Sealed bytes are not secret, so they may leave in an ordinary string that can be bound to a
  // statement.
  VX_TRY_ASSIGN(auto sealed, transform(protector, data, context, Direction::Protect));
  return std::string(crypto::view(sealed));
}

}  // namespace dpapi

// With `create` false nothing is written and a missing row is an error. With it true, an existing
// row is still loaded, and a key is generated only when there is none.
support::Result<LocalIdentity> load_or_create_identity(sql::Connection& conn, platform::DataProtector& protector,
                                                       const NumericContext& ctx, bool create,
                                                       crypto::RandomSource& rng) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  // When creating, the write lock is taken before the SELECT. Otherwise two callers could both
  // find no row and both generate a key for the same owner.
  auto tx = sql::Transaction::begin(conn, create ? sql::TxBehavior::Immediate : sql::TxBehavior::Deferred);
  if (!tx) return trust_storage_error(tx.error());
  auto row = sql::connection_query_row<IdentityRow>(
      conn, "SELECT public_key,protected_private_key,identity_epoch FROM mobile_identities_v2 WHERE owner=?1", {owner},
      [](sql::Statement& st) -> sql::SqlResult<IdentityRow> {
        VX_TRY_ASSIGN(auto pk, read_blob(st, 0));
        VX_TRY_ASSIGN(auto prot, read_blob(st, 1));
        VX_TRY_ASSIGN(auto epoch, read_u32(st, 2));
        return IdentityRow{std::string(pk.begin(), pk.end()), std::string(prot.begin(), prot.end()), epoch};
      });
  // An absent row arrives as an error too. Only that kind may go on to the creation branch; a read
  // fault must not pass for a missing identity.
  if (!row && !row.error_info().is_no_rows()) return trust_storage_error(row.error());
  LocalIdentity id;
  id.context = ctx;
  if (row) {
    // The owner string has to equal the one used when the key was sealed.
    VX_TRY_ASSIGN(auto doc, dpapi::transform(protector, row->protected_key, owner, dpapi::Direction::Unprotect));
    auto key = crypto::EcKey::from_pkcs8(crypto::view(doc));
    if (!key) return trust_storage_error(text_of(IdentityProofError::InvalidKey));
    // The public point is derived again from the unsealed private key and compared with the plain
    // column, so the two halves of the row are known to belong together.
    if (key->public_point() != row->public_key || row->identity_epoch == 0)
      return support::err("MOBILE_IDENTITY_CHANGED|stored identity mismatch");
    id.key_pair = std::move(*key);
    id.identity_epoch = row->identity_epoch;
  } else {
    if (!create) return support::err(std::string(kIdentityMissing));
    // Peers approved the earlier key. Generating a new one while they are still listed would leave
    // trust entries tied to a key that no longer exists, so creation is refused.
    auto peers = sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM mobile_trusted_peers_v2 WHERE owner=?1)", {owner});
    if (!peers) return trust_storage_error(peers.error());
    if (*peers) return support::err("MOBILE_IDENTITY_CHANGED|identity missing for existing trust");
    auto fresh = crypto::EcKey::generate(rng);
    if (!fresh) return trust_storage_error(text_of(IdentityProofError::Randomness));
    auto doc = fresh->pkcs8();
    if (!doc) return trust_storage_error(text_of(IdentityProofError::InvalidKey));
    // The key handed back is parsed from the same PKCS#8 bytes that get sealed, so an encoding
    // that cannot be read back fails before anything is inserted.
    auto key = crypto::EcKey::from_pkcs8(crypto::view(*doc));
    if (!key) return trust_storage_error(text_of(IdentityProofError::InvalidKey));
    VX_TRY_ASSIGN(auto sealed, dpapi::protect(protector, crypto::view(*doc), owner));
    const std::string point = key->public_point();
    // trust_epoch is left out and starts at its column default of 1.
    if (auto ins = conn.execute(
            "INSERT INTO mobile_identities_v2(owner,public_key,protected_private_key,identity_epoch) VALUES(?1,?2,?3,1)",
            {owner, as_blob(point), as_blob(sealed)});
        !ins)
      return trust_storage_error(ins.error());
    id.key_pair = std::move(*key);
    id.identity_epoch = 1;
  }
  // The commit also ends the read-only case. The identity is returned only after it succeeds, so
  // no caller holds a new key that was not stored.
  if (auto st = tx->commit(); !st) {
    sql::Transaction::rollback_open(conn);
    return trust_storage_error(st.error());
  }
  return id;
}

support::Result<std::int64_t> load_trust_epoch(sql::Connection& conn, const NumericContext& ctx) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  auto epoch = sql::query_i64(conn, "SELECT trust_epoch FROM mobile_identities_v2 WHERE owner=?1", {owner});
  // An empty error text is logged as a missing row. No default epoch is made up for an owner
  // without an identity.
  if (!epoch) return trust_storage_error(epoch.error().empty() ? "no identity row" : epoch.error());
  return *epoch;
}

support::Result<std::string> random_nonce(crypto::RandomSource& rng) {
  // 32 bytes is the length Claims::is_well_formed demands of a decoded nonce.
  crypto::Secret bytes(32, '\0');
  if (!rng.fill(bytes.data(), bytes.size())) return support::err(std::string(text_of(IdentityProofError::Randomness)));
  return support::text::encode_base64url(crypto::view(bytes));
}

}  // namespace tessaro_lib::mobile_trust
