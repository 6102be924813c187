/*
 * Decides whether a release manifest can be believed and turns it into a VerifiedRelease.
 * verify_release_manifest drives everything: it checks the byte form, picks a configured key by
 * the manifest's key id, verifies the Ed25519 signature over the exact bytes, and only then parses
 * and checks the fields. The version, URL and installer helpers serve those field checks. Values
 * read before the signature check serve only to choose the key. The functions keep no state
 * between calls, apart from the JSON record description, which is built once.
 */
#include "updater/manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/http_client.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace tessaro_lib::updater {

namespace json = support::json;
using support::err;

// The unnamed pointer parameter carries no data; its type alone selects this overload. With
// deny_unknown, a manifest holding a member not listed here is refused, so adding a field breaks
// readers that do not know it.
const json::RecordSpec<ReleaseManifest>& json_record(const ReleaseManifest*) {
  static const auto spec = json::record<ReleaseManifest>("ReleaseManifest")
                               .req("schemaVersion", &ReleaseManifest::schemaVersion)
                               .req("version", &ReleaseManifest::version)
                               .req("minimumSupportedVersion", &ReleaseManifest::minimumSupportedVersion)
                               .req("sourceCommit", &ReleaseManifest::sourceCommit)
                               .req("createdAt", &ReleaseManifest::createdAt)
                               .req("keyId", &ReleaseManifest::keyId)
                               .req("platform", &ReleaseManifest::platform)
                               .req("architecture", &ReleaseManifest::architecture)
                               .req("installerFilename", &ReleaseManifest::installerFilename)
                               .req("installerSize", &ReleaseManifest::installerSize)
                               .req("installerSha256", &ReleaseManifest::installerSha256)
                               .req("downloadUrl", &ReleaseManifest::downloadUrl)
                               .opt("releaseNotesUrl", &ReleaseManifest::releaseNotesUrl)
                               .deny_unknown()
                               .build();
  return spec;
}

namespace {

// Upper case is refused, so each value has a single spelling and can be compared as plain text.
bool is_lower_hex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One dot-separated identifier list of a pre-release or build part.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
      numeric = numeric && digit;
    }
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "0" passes, "01" does not, so a number has one textual form.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return parse_decimal_u64(s);
}

// Compares identifier by identifier, numbers by value: 2 comes before 10, which a text comparison
// would reverse. A number ranks below a word, and when one list is a prefix of the other, the
// shorter one is lower.
int compare_identifiers(std::string_view a, std::string_view b) {
  std::size_t ia = 0, ib = 0;
  while (true) {
    // A position beyond the size, not equal to it, marks an exhausted list, because each step
    // moves one past the separator. For "rc.1" against "rc.1.2", the left position becomes 5 after
    // two rounds, past its size of 4, and the result is -1.
    if (ia > a.size() && ib > b.size()) return 0;
    if (ia > a.size()) return -1;
    if (ib > b.size()) return 1;
    std::size_t ea = a.find('.', ia), eb = b.find('.', ib);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    std::string_view x = a.substr(ia, ea - ia), y = b.substr(ib, eb - ib);
    auto nx = parse_number(x), ny = parse_number(y);
    int c = 0;
    if (nx && ny) c = *nx < *ny ? -1 : (*nx > *ny ? 1 : 0);
    else if (nx) c = -1;
    else if (ny) c = 1;
    else c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
    if (c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

}  // namespace

// Digits only: no sign, no spaces, no empty text. Leading zeros are accepted here and refused by
// parse_number where they matter.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. 18446744073709551615
    // still passes; with a final 6 the limit drops to 1844674407370955160, below the value held so
    // far, and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

}  // namespace

// Cuts from the right: build first, then pre-release, then the three numbers. Any violation
// rejects the whole text.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus must be handled before the dash, because a build part may contain dashes: in
  // "1.2.3+a-b" the dash does not start a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = text.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    const std::size_t dot = core.find('.');
    if ((k < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[k] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

// Gives 1.2.0-rc.1 < 1.2.0 < 1.2.0+5. SemVer precedence ignores build metadata; here it breaks the
// tie, so 0 is returned only when the build parts compare equal as well.
int compare_versions(const SemVer& a, const SemVer& b) {
  const std::uint64_t x[3] = {a.major, a.minor, a.patch}, y[3] = {b.major, b.minor, b.patch};
  for (int k = 0; k < 3; ++k)
    if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (!a.pre.empty()) {
    if (int c = compare_identifiers(a.pre, b.pre)) return c;
  }
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  if (!a.build.empty()) return compare_identifiers(a.build, b.build);
  return 0;
}

// Success also guarantees that parse_semver accepts the text, which verify_release_manifest relies
// on when it dereferences the result.
support::Status require_stable_version(std::string_view text) {
  auto v = parse_semver(text);
  if (!v) return err("release version is invalid");
  if (!v->pre.empty() || !v->build.empty()) return err("release version must be stable SemVer");
  return {};
}

support::Status check_installer_filename(const PlatformRow& row, std::string_view version, std::string_view filename) {
  VX_TRY(require_stable_version(version));
  if (filename != installer_filename(row, std::string(version)))
    return err("release manifest installer filename does not match its version");
  return {};
}

bool is_lower_sha256_hex(std::string_view text) { return is_lower_hex(text, 64); }
bool is_source_commit(std::string_view text) { return is_lower_hex(text, 40); }

// The filename must be a single path component: both slash styles and the two dot names are
// refused, so joining it to a directory cannot lead out of it. Size 0 is refused too; in a
// DownloadPlan that value switches the size check off.
support::Status check_installer_record(std::string_view filename, std::uint64_t size, std::string_view sha256) {
  if (filename.empty() || filename == "." || filename == ".." || filename.find_first_of("/\\") != std::string_view::npos ||
      size == 0 || !is_lower_sha256_hex(sha256))
    return err("release manifest has an invalid installer record");
  return {};
}

// The host must be equal, so a subdomain of the allowed host fails. User information is refused
// because text before an "@" can make an address look as if it led to another host.
support::Status check_release_url(const ReleaseSettings& settings, std::string_view text) {
  auto url = platform::parse_service_address(text);
  if (!url) return err("release manifest URL is invalid");
  if (url->scheme != "https" || url->has_userinfo) return err("release manifest URL must be an unauthenticated HTTPS URL");
  if (url->host != settings.release_host) return err("release manifest URL host is not allowed");
  return {};
}

// For version 1.2.3 the path ends in "/releases/download/v1.2.3/" followed by the installer's
// filename. The manifest must contain exactly this string.
std::string expected_download_url(const ReleaseSettings& settings, std::string_view version) {
  return settings.release_repository_url + "/releases/download/v" + std::string(version) + "/" +
         installer_filename(settings.row, std::string(version));
}

std::string expected_notes_url(const ReleaseSettings& settings, std::string_view version) {
  return settings.release_repository_url + "/releases/tag/v" + std::string(version);
}

// S and S + L satisfy the same signature equation, so only values below L are accepted; otherwise
// one signature could be rewritten into a second valid one.
bool is_ed25519_scalar_canonical(const unsigned char s[32]) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The number is little-endian, so the comparison starts at the most significant byte, index 31,
  // and the first difference settles it.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

bool is_ed25519_point(const unsigned char encoded[32]) {
  // RFC 8032 5.1.3: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root of the right sign.
  unsigned char be[32];
  // BN_bin2bn expects big-endian input. After the reversal the top bit of the first byte is the
  // sign of x, which must be cleared before the rest is read as y.
  for (int i = 0; i < 32; ++i) be[i] = encoded[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
  BN_one(one.get());
  // Builds p = 2^255 - 19 from a fresh zero.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // A y of p or more would be a second encoding of a smaller value, so it is refused, not reduced.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  // Starting from p gives p - 121665, which is -121665 modulo p without negative numbers.
  BN_copy(d.get(), p.get());
  BN_sub_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());           // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()); // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()); // d y^2 + 1
  // Zero has no inverse, so the division below would be undefined.
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x = 0 is its own negative, so the encoding with the sign bit set describes no point.
  if (BN_is_zero(x2.get())) return !x_sign;
  // Euler's criterion: x2 is a square when x2^((p-1)/2) = 1.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  // The root itself is not needed. When one exists, x and p - x differ in parity because p is odd,
  // so either sign bit can be met.
  return BN_is_one(t.get());
}

// The signature is R followed by S, 32 bytes each, hence the offset for the scalar check. Key and
// scalar are tested for strict form before OpenSSL sees them.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char signature[64],
                    std::string_view message) {
  if (!is_ed25519_point(key.data()) || !is_ed25519_scalar_canonical(signature + 32)) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; the message is therefore passed in
  // one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid. Other results, including negative error codes, must not be read as true.
  return EVP_DigestVerify(md.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The table is a comma-separated list of id=base64 entries. The first entry with the requested id
// decides: if its key is malformed, the lookup fails and does not go on to a later entry.
support::Result<std::array<unsigned char, 32>> trusted_release_key(const ReleaseSettings& settings,
                                                                   std::string_view key_id) {
  std::string_view table = settings.release_trusted_keys;
  std::size_t start = 0;
  // For the last entry comma becomes the table's size and start ends up one past it, which stops
  // the loop.
  while (start <= table.size()) {
    std::size_t comma = table.find(',', start);
    if (comma == std::string_view::npos) comma = table.size();
    std::string_view item = support::text::trim(table.substr(start, comma - start));
    start = comma + 1;
    // Splits at the first "=", since the Base64 part may end in padding of the same character.
    // Entries without one are skipped.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != key_id) continue;
    auto raw = support::text::decode_base64(item.substr(eq + 1));
    if (!raw) return err("configured release public key is not base64");
    if (raw->size() != 32) return err("configured release public key must be 32 bytes");
    std::array<unsigned char, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>((*raw)[i]);
    // A configuration mistake is reported here as such, instead of surfacing later as a failed
    // signature.
    if (!is_ed25519_point(key.data())) return err("configured release public key is invalid");
    return key;
  }
  return err("release manifest key id is not trusted: " + std::string(key_id));
}

// Text left after the root object is checked before the fields are read, so a valid object
// followed by other content is refused.
support::Result<ReleaseManifest> parse_release_manifest(std::string_view body) {
  VX_TRY_ASSIGN(json::Node root, json::parse_node(body));
  if (root.kind != json::Node::Kind::Object) return err("release manifest is not a JSON object");
  json::Ctx ctx(body);
  VX_TRY(json::check_trailing(ctx, root.end));
  return json::read_node<ReleaseManifest>(ctx, root);
}

namespace {

// The key id, read before the signature is checked: the first "keyId" member of an object.
std::optional<std::string> peek_key_id(std::string_view body) {
  auto root = json::parse_node(body);
  if (!root) return std::nullopt;
  if (!json::check_trailing(json::Ctx(body), root->end)) return std::nullopt;
  if (root->kind != json::Node::Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < root->keys.size(); ++i) {
    if (root->keys[i] != "keyId") continue;
    if (root->items[i].kind != json::Node::Kind::String) return std::nullopt;
    return root->items[i].s;
  }
  return std::nullopt;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

// The order is the protection: form, key, signature, and only then the fields. New field checks
// belong after ed25519_verify, and the signature covers body exactly as received, including its
// final LF.
support::Result<VerifiedRelease> verify_release_manifest(const ReleaseSettings& settings, std::string_view body,
                                                         std::string_view signature) {
  // 1. The exact byte form: no BOM, no CR, one final LF.
  if (body.empty() || body.starts_with("\xEF\xBB\xBF") || body.back() != '\n' || body.ends_with("\n\n") ||
      body.find('\r') != std::string_view::npos || !support::text::is_valid_utf8(body))
    return err("release manifest must be UTF-8 without BOM and use one LF terminator");
  auto key_id = peek_key_id(body);
  if (!key_id) return err("release manifest key id is missing");
  if (!support::text::is_valid_utf8(signature)) return err("release manifest signature is not UTF-8 Base64");
  // 64 bytes make 21 full groups of three and one single byte, so 22 groups of four characters:
  // 88, ending in "==", plus the LF gives 89.
  if (signature.size() != 89 || signature.back() != '\n' || signature.ends_with("\n\n") ||
      signature.find('\r') != std::string_view::npos)
    return err("release manifest signature must be 64-byte Base64 with one LF terminator");
  const std::string_view b64 = signature.substr(0, 88);
  bool chars_ok = b64.ends_with("==");
  for (char c : b64) chars_ok = chars_ok && is_base64_char(c);
  if (!chars_ok) return err("release manifest signature is not canonical Base64");
  auto sig = support::text::decode_base64(b64);
  if (!sig) return err("release manifest signature is not Base64");
  // The last character before the padding carries four unused bits, so several texts decode to the
  // same bytes. Encoding again and comparing admits just one of them.
  if (sig->size() != 64 || support::text::encode_base64(*sig) != b64)
    return err("release manifest signature is not canonical Base64");
  VX_TRY_ASSIGN(auto key, trusted_release_key(settings, *key_id));
  if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(sig->data()), body))
    return err("release manifest signature verification failed");

  // Parsing details are replaced by one general message, and the typed fields are read only from a
  // body whose signature held.
  auto parsed = parse_release_manifest(body);
  if (!parsed) return err("release manifest is not valid JSON");
  const ReleaseManifest& m = *parsed;
  if (m.schemaVersion != 2) return err("unsupported release manifest schema version");
  VX_TRY(require_stable_version(m.version));
  VX_TRY(require_stable_version(m.minimumSupportedVersion));
  // Both texts passed require_stable_version just above, which makes the two dereferences valid.
  // Equal versions are allowed.
  if (compare_versions(*parse_semver(m.minimumSupportedVersion), *parse_semver(m.version)) > 0)
    return err("minimum supported version cannot exceed release version");
  // Binds the manifest to this build's platform and architecture, so a correctly signed manifest
  // for another one is still refused. The creation time only has to parse; it is not compared with
  // the clock.
  if (!is_source_commit(m.sourceCommit) || !support::rfc3339::parse(m.createdAt) ||
      support::text::trim(m.keyId).empty() || m.platform != settings.row.platform ||
      m.architecture != settings.row.architecture)
    return err("release manifest has invalid provenance fields");
  VX_TRY(check_installer_record(m.installerFilename, m.installerSize, m.installerSha256));
  VX_TRY(check_installer_filename(settings.row, m.version, m.installerFilename));
  // Equality ties the address to the repository setting and the version; the check that follows
  // separately enforces HTTPS and the allowed host from its own setting.
  if (m.downloadUrl != expected_download_url(settings, m.version))
    return err("release manifest download URL does not match the Vornix release");
  VX_TRY(check_release_url(settings, m.downloadUrl));
  if (m.releaseNotesUrl) {
    if (*m.releaseNotesUrl != expected_notes_url(settings, m.version))
      return err("release manifest notes URL does not match the Vornix release");
    VX_TRY(check_release_url(settings, *m.releaseNotesUrl));
  }
  // Reached only when every check has passed. An absent notes URL becomes an empty string.
  VerifiedRelease r;
  r.version = m.version;
  r.minimumSupportedVersion = m.minimumSupportedVersion;
  r.keyId = m.keyId;
  r.releaseNotesUrl = m.releaseNotesUrl.value_or("");
  r.installerFilename = m.installerFilename;
  r.installerSha256 = m.installerSha256;
  r.downloadUrl = m.downloadUrl;
  r.installerSize = m.installerSize;
  return r;
}

}  // namespace tessaro_lib::updater
