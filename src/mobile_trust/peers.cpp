/*
 * Keeps the viewers that this desktop trusts and decides whether an authenticated peer may go on.
 * Rows are scoped by an owner value derived from the context. Revoking a peer raises the trust
 * epoch in storage and the identity generation in the account, and verify_peer_still_trusted
 * checks a peer against both. Further checks tie a peer to the exact session texts and a
 * certificate to the SDP that announced it. Browser profiles depend on a trusted row: they are
 * written and listed only while a matching one exists.
 */
#include "mobile_trust/peers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

#include "auth/access_session.h"
#include "auth/account.h"
#include "auth/peer_send.h"
#include "database/database.h"
#include "records/mobile_access.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::mobile_trust {

namespace sql = support::sqlite;

// The spec is a function-local static, built once on first use, with thread-safe initialisation.
// last_authenticated_at is optional to match the nullable column read in list_trusted_peers.
const support::json::RecordSpec<TrustedPeer>& json_record(const TrustedPeer*) {
  using S = TrustedPeer;
  static const auto spec = support::json::record<S>("TrustedPeer")
                               .req("key_id", &S::key_id)
                               .req("public_key", &S::public_key)
                               .req("display_name", &S::display_name)
                               .req("identity_epoch", &S::identity_epoch)
                               .req("approved_at", &S::approved_at)
                               .opt("last_authenticated_at", &S::last_authenticated_at)
                               .build();
  return spec;
}

// Here last_authenticated_at is required, because record_browser_profile writes it with each
// insert or update.
const support::json::RecordSpec<BrowserProfile>& json_record(const BrowserProfile*) {
  using S = BrowserProfile;
  static const auto spec = support::json::record<S>("BrowserProfile")
                               .req("key_id", &S::key_id)
                               .req("identity_epoch", &S::identity_epoch)
                               .req("fingerprint_hash", &S::fingerprint_hash)
                               .req("display_name", &S::display_name)
                               .req("last_authenticated_at", &S::last_authenticated_at)
                               .build();
  return spec;
}

namespace {

constexpr std::string_view kLocalTrustRequired = "MOBILE_TRUST_REQUIRED|local trust required";
constexpr std::string_view kIdentityOrTrustChanged = "MOBILE_IDENTITY_CHANGED|identity or trust changed";
constexpr std::string_view kCertificateMismatch = "MOBILE_AUTH_BINDING_FAILED|transport certificate mismatch";
constexpr std::string_view kInvalidProfile = "MOBILE_DISPLAY_PROFILE_FAILED|invalid browser profile";

// The name without Unicode white space at both ends, when the name is acceptable.
std::optional<std::string> valid_display_name(std::string_view name) {
  // This byte limit applies beside the 80 code points below: 64 four-byte characters fill 256
  // bytes, so 65 of them are refused although 65 is under 80.
  if (name.size() > 256) return std::nullopt;
  std::vector<std::pair<std::size_t, UChar32>> chars;  // (offset, code point)
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(name.size()); i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    // U8_NEXT moves i past one character and gives a negative c for malformed UTF-8. Control
    // characters are refused anywhere, so a trailing newline fails the name instead of being
    // trimmed.
    if (c < 0 || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
    chars.emplace_back(static_cast<std::size_t>(at), c);
  }
  if (chars.size() > 80) return std::nullopt;
  // For two spaces, "Ann" and one space, first becomes 2 and last 5, so bytes 2 to 4 are kept. The
  // stored offsets are needed because a character may take several bytes. An empty or blank name
  // ends with first equal to last and is refused.
  std::size_t first = 0, last = chars.size();
  while (first < last && u_isUWhiteSpace(chars[first].second)) ++first;
  while (last > first && u_isUWhiteSpace(chars[last - 1].second)) --last;
  if (first == last) return std::nullopt;
  const std::size_t begin = chars[first].first;
  const std::size_t end = last < chars.size() ? chars[last].first : name.size();
  return std::string(name.substr(begin, end - begin));
}

// value is nullopt for a bare "a=name", but an empty string for "a=name:".
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
};
struct SdpMedia {
  std::string type;
  std::vector<SdpAttribute> attributes;
};
struct Sdp {
  std::vector<SdpAttribute> attributes;
  std::vector<SdpMedia> media;
};

// Lines "x=value" (CRLF or LF), "v=" first; "m=" opens a media section; "a=name[:value]".
std::optional<Sdp> parse_sdp(std::string_view text) {
  Sdp sdp;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line is accepted only at the very end; text after it makes the whole description
    // invalid.
    if (line.empty()) {
      if (text.empty()) break;
      return std::nullopt;
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return std::nullopt;
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (first && type != 'v') return std::nullopt;
    first = false;
    if (type == 'm') {
      SdpMedia m;
      // For "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" the type is "application".
      m.type = std::string(value.substr(0, value.find(' ')));
      if (m.type.empty()) return std::nullopt;
      sdp.media.push_back(std::move(m));
    } else if (type == 'a') {
      SdpAttribute a;
      // Only the first colon splits, so "fingerprint:sha-256 AB:CD" keeps the colons of the hash
      // in its value. An attribute belongs to the session until an "m=" line has been seen, then
      // to the latest media section.
      auto colon = value.find(':');
      a.name = std::string(value.substr(0, colon));
      if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
      (sdp.media.empty() ? sdp.attributes : sdp.media.back().attributes).push_back(std::move(a));
    }
  }
  if (first) return std::nullopt;
  return sdp;
}

// Returns -1 for a character that is not a hex digit, which callers must test before using the
// value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the 32 raw bytes of the SHA-256 fingerprint, or nothing. Insisting on one media section
// and one fingerprint leaves no doubt about which certificate the text announces.
std::optional<std::string> certificate_fingerprint(std::string_view sdp_text) {
  auto sdp = parse_sdp(sdp_text);
  if (!sdp || sdp->media.size() != 1 || sdp->media[0].type != "application") return std::nullopt;
  const SdpAttribute* found = nullptr;
  for (const auto* list : {&sdp->attributes, &sdp->media[0].attributes})
    for (const auto& a : *list)
      if (a.name == "fingerprint") {
        // A second fingerprint is refused even if it equals the first, at session or media level.
        if (found) return std::nullopt;
        found = &a;
      }
  if (!found || !found->value) return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view v = *found->value;
  while (!v.empty()) {
    auto start = v.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    v.remove_prefix(start);
    auto end = v.find_first_of(" \t");
    words.push_back(v.substr(0, end));
    v = end == std::string_view::npos ? std::string_view() : v.substr(end);
  }
  // The value must be exactly an algorithm and a hash, and "sha-256" is matched case-sensitively.
  if (words.size() != 2 || words[0] != "sha-256") return std::nullopt;
  std::string bytes;
  std::string_view rest = words[1];
  for (;;) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    // Each byte takes two characters: "AB" gives 10 * 16 + 11 = 171. The empty part after a
    // trailing colon is refused here.
    if (part.size() != 2) return std::nullopt;
    int value;
    if (part[0] == '+') {
      value = hex_digit(part[1]);
    } else {
      const int hi = hex_digit(part[0]), lo = hex_digit(part[1]);
      value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    if (value < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  // A full hash has 32 parts, which is 95 characters with its colons.
  if (bytes.size() != 32) return std::nullopt;
  return bytes;
}

}  // namespace

support::Result<std::vector<TrustedPeer>> list_trusted_peers(sql::Connection& conn, const NumericContext& ctx) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  auto rows = sql::query_all<TrustedPeer>(
      conn,
      "SELECT key_id,public_key,display_name,identity_epoch,approved_at,last_authenticated_at FROM "
      "mobile_trusted_peers_v2 WHERE owner=?1 ORDER BY key_id",
      {owner}, [](sql::Statement& st) -> sql::SqlResult<TrustedPeer> {
        TrustedPeer p;
        VX_TRY_ASSIGN(p.key_id, st.get_text(0));
        VX_TRY_ASSIGN(p.public_key, read_blob(st, 1));
        VX_TRY_ASSIGN(p.display_name, st.get_text(2));
        VX_TRY_ASSIGN(p.identity_epoch, read_u32(st, 3));
        VX_TRY_ASSIGN(p.approved_at, st.get_i64(4));
        VX_TRY_ASSIGN(p.last_authenticated_at, st.get_opt_i64(5));
        return p;
      });
  if (!rows) return trust_storage_error(rows.error());
  return std::move(*rows);
}

// The peer, its numeric commits and the epoch change in one transaction, so they take effect
// together or not at all. If no such peer exists, the result is false and the epoch stays.
support::Result<bool> revoke_trusted_peer(auth::Account& acc, sql::Connection& conn, const NumericContext& ctx,
                                          std::string_view key_id) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  // Immediate takes SQLite's write lock at the start, so no other writer comes between these
  // statements.
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  auto removed = conn.execute("DELETE FROM mobile_trusted_peers_v2 WHERE owner=?1 AND key_id=?2", {owner, key_id});
  if (!removed) return trust_storage_error(removed.error());
  if (*removed > 0) {
    if (auto st = conn.execute("DELETE FROM mobile_numeric_commits WHERE owner=?1 AND viewer_key_id=?2", {owner, key_id});
        !st)
      return trust_storage_error(st.error());
    // The epoch belongs to the owner, not to one peer: when it goes from 4 to 5,
    // verify_peer_still_trusted also refuses other peers of this owner that were authenticated
    // under 4.
    if (auto st = conn.execute("UPDATE mobile_identities_v2 SET trust_epoch=trust_epoch+1 WHERE owner=?1", {owner}); !st)
      return trust_storage_error(st.error());
  }
  if (auto st = tx->commit(); !st) {
    // In SQLite a failed commit, for example on a busy database, can leave the transaction open;
    // the rollback makes the connection usable again.
    sql::Transaction::rollback_open(conn);
    return trust_storage_error(st.error());
  }
  // Done after the commit, so a revoke that was not saved does not move the generation.
  if (*removed > 0) acc.bump_identity_generation();
  return *removed > 0;
}

support::Status require_local_trust(auth::Account& acc, const AuthenticatedPeer& peer) {
  return require_local_trust(acc, peer.identity_generation);
}

// Asks storage again instead of relying on what held at authentication, so a change of trust made
// since then is noticed at the next call. The grant's context, the desktop key, the trust epoch
// and the peer's row must all still agree.
support::Status verify_peer_still_trusted(auth::Account& acc, const AuthenticatedPeer& peer,
                                          const records::Grant& grant) {
  VX_TRY(require_local_trust(acc, peer));
  VX_TRY_ASSIGN(auto ctx, mobile_runtime::trust_owner_for_grant(grant));
  if (!(ctx == peer.context)) return support::err(std::string(kLocalTrustRequired));
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto identity, load_or_create_identity(conn.get(), acc.protector(), ctx, false));
  if (identity.public_key() != peer.desktop_public_key) return support::err(std::string(kIdentityOrTrustChanged));
  VX_TRY_ASSIGN(auto epoch, load_trust_epoch(conn.get(), ctx));
  if (epoch != peer.trust_epoch) return support::err(std::string(kIdentityOrTrustChanged));
  VX_TRY_ASSIGN(auto peers, list_trusted_peers(conn.get(), ctx));
  // Key bytes and identity epoch must both match, so the same key stored under a newer epoch does
  // not pass.
  for (const auto& p : peers)
    if (std::string(p.public_key.begin(), p.public_key.end()) == peer.peer_public_key &&
        p.identity_epoch == peer.peer_identity_epoch)
      return {};
  return support::err(std::string(kLocalTrustRequired));
}

// The peer record holds hashes, so the fetched texts are hashed again. One changed character in an
// offer, an answer or either auth text is a mismatch.
support::Status verify_peer_binding(const AuthenticatedPeer& peer, const mobile_runtime::Session& fetched) {
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&fetched.offer_sdp, &peer.offer_sdp_hash},
      {&fetched.offer_auth, &peer.offer_auth_hash},
      {&fetched.answer_sdp, &peer.answer_sdp_hash},
      {&fetched.answer_auth, &peer.answer_auth_hash}};
  for (const auto& [text, hash] : pairs)
    if (crypto::sha256_base64url(*text) != *hash)
      return support::err("MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  return {};
}

// The certificate must hash to the fingerprint announced in the SDP. Both sides of the comparison
// are raw bytes, not hex. An SDP without a usable fingerprint gives the same error as a wrong
// certificate.
support::Status verify_transport_certificate(std::string_view sdp, std::string_view certificate_der) {
  auto fingerprint = certificate_fingerprint(sdp);
  if (!fingerprint || !crypto::constant_time_equal(*fingerprint, support::hash::sha256(certificate_der)))
    return support::err(std::string(kCertificateMismatch));
  return {};
}

// The input is checked before storage is touched. The name is stored trimmed and the fingerprint,
// a lower-case UUID, only as its SHA-256 hash. Another call for the same owner, key and identity
// epoch overwrites the row; a new epoch gets its own.
support::Status record_browser_profile(sql::Connection& conn, const NumericContext& ctx, std::string_view fingerprint,
                                       std::string_view display_name, std::string_view peer_public_key,
                                       std::uint32_t peer_identity_epoch, std::int64_t now_unix) {
  auto name = valid_display_name(display_name);
  if (!is_lower_uuid(fingerprint) || !name) return support::err(std::string(kInvalidProfile));
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  // The key id is computed from the key itself, so a profile cannot be filed under an id that does
  // not belong to that key.
  const std::string key_id = crypto::sha256_base64url(peer_public_key);
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return trust_storage_error(tx.error());
  // Checked inside the write transaction, so a revoke cannot slip in between the trust check and
  // the insert.
  auto trusted = sql::query_bool(conn,
                                 "SELECT EXISTS(SELECT 1 FROM mobile_trusted_peers_v2 WHERE owner=?1 AND key_id=?2 AND "
                                 "public_key=?3 AND identity_epoch=?4)",
                                 {owner, key_id, sql::Blob(peer_public_key.begin(), peer_public_key.end()),
                                  static_cast<std::int64_t>(peer_identity_epoch)});
  if (!trusted) return trust_storage_error(trusted.error());
  if (!*trusted) return support::err("MOBILE_TRUST_REQUIRED|browser identity no longer authorized");
  if (auto st = conn.execute(
          "INSERT INTO mobile_browser_profiles(owner,key_id,identity_epoch,fingerprint_hash,display_name,"
          "last_authenticated_at) VALUES(?1,?2,?3,?4,?5,?6)\n"
          "ON CONFLICT(owner,key_id,identity_epoch) DO UPDATE SET fingerprint_hash=excluded.fingerprint_hash,"
          "display_name=excluded.display_name,last_authenticated_at=excluded.last_authenticated_at",
          {owner, key_id, static_cast<std::int64_t>(peer_identity_epoch), support::hash::sha256_hex(fingerprint), *name,
           now_unix});
      !st)
    return trust_storage_error(st.error());
  if (auto st = tx->commit(); !st) {
    sql::Transaction::rollback_open(conn);
    return trust_storage_error(st.error());
  }
  return {};
}

// The join hides a profile whose peer is no longer trusted under the same identity epoch: with the
// trusted row at epoch 2, a profile saved at epoch 1 is left out.
support::Result<std::vector<BrowserProfile>> list_browser_profiles(sql::Connection& conn, const NumericContext& ctx) {
  VX_TRY_ASSIGN(auto owner, validate_identity_origin(ctx));
  auto rows = sql::query_all<BrowserProfile>(
      conn,
      "SELECT p.key_id,p.identity_epoch,p.fingerprint_hash,p.display_name,p.last_authenticated_at\n"
      "FROM mobile_browser_profiles p JOIN mobile_trusted_peers_v2 t ON t.owner=p.owner AND t.key_id=p.key_id AND "
      "t.identity_epoch=p.identity_epoch\n"
      "WHERE p.owner=?1 ORDER BY p.key_id",
      {owner}, [](sql::Statement& st) -> sql::SqlResult<BrowserProfile> {
        BrowserProfile p;
        VX_TRY_ASSIGN(p.key_id, st.get_text(0));
        VX_TRY_ASSIGN(p.identity_epoch, read_u32(st, 1));
        VX_TRY_ASSIGN(p.fingerprint_hash, st.get_text(2));
        VX_TRY_ASSIGN(p.display_name, st.get_text(3));
        VX_TRY_ASSIGN(p.last_authenticated_at, st.get_i64(4));
        return p;
      });
  if (!rows) return trust_storage_error(rows.error());
  return std::move(*rows);
}

}  // namespace tessaro_lib::mobile_trust

namespace tessaro_lib::mobile_runtime {

// Builds the context that verify_peer_still_trusted compares with the peer's own. A server URL
// that yields no origin gives the same error as a failed verify_peer_binding.
support::Result<mobile_trust::NumericContext> trust_owner_for_grant(const records::Grant& grant) {
  auto origin = mobile_trust::url_origin(grant.server_base_url);
  if (!origin) return support::err("MOBILE_AUTH_BINDING_FAILED|peer identity mismatch");
  return mobile_trust::NumericContext{*origin, grant.user_id, grant.device_id};
}

namespace relay {

// HKDF-Expand gives a separate 32-byte key for each purpose and context. The context must decode
// to exactly 32 bytes; a bad context and a failed expansion report the same error.
support::Result<mobile_trust::crypto::Secret> derive_pairing_binding_key(std::string_view prk, std::string_view purpose,
                                                                         std::string_view context) {
  constexpr std::string_view kMismatch = "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch";
  auto bytes = mobile_trust::crypto::decode_fixed_base64url(context, 32);
  if (!bytes) return support::err(std::string(kMismatch));
  // The byte layout is part of the key: label, purpose, a zero byte that ends the purpose, then
  // the decoded context. A 7-byte purpose gives 11 + 7 + 1 + 32 = 51 bytes. Changing the label or
  // the order yields different keys.
  mobile_trust::crypto::Secret info("Vornix NC1 ");
  info.append(purpose.data(), purpose.size());
  info.push_back('\0');
  info.append(bytes->data(), bytes->size());
  auto key = mobile_trust::crypto::hkdf_expand(prk, mobile_trust::crypto::view(info), 32);
  if (!key) return support::err(std::string(kMismatch));
  return std::move(*key);
}

}  // namespace relay

}  // namespace tessaro_lib::mobile_runtime
