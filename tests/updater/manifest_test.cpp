// The signed manifest: byte form, signature form, key table, Ed25519 checks and every field rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/hash.h"
#include "tests/updater/test_keys.h"
#include "updater/manifest.h"

using namespace tessaro_lib;
using namespace tessaro_lib::updater;
using vx_updater_test::TestKey;

namespace {

const std::string kSha(64, 'a');

// Changes the first match only. A pattern that is not found fails the test, since the case would
// otherwise run on an unchanged body and prove nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// settings is built from primary and backup, so those keys must be declared before it. stranger is
// left out of the settings and stands for a well-formed key that nobody listed.
struct Fixture {
  TestKey primary, backup, stranger;
  ReleaseSettings settings = vx_updater_test::test_settings(primary, backup);
  std::string body = vx_updater_test::manifest_text("26.11.209", kSha, 1234);
  // Folds the result into one string, "ok" or the error text, so that a table of cases can compare
  // exact messages.
  std::string verify(const std::string& b, const std::string& sig) {
    auto r = verify_release_manifest(settings, b, sig);
    return r ? "ok" : r.error();
  }
  // The body changed and signed again: the failure comes from the field rules.
  std::string verify_signed(const std::string& b) { return verify(b, primary.sign(b)); }
};

TEST(ReleaseManifest, AcceptsASignedManifestByEitherKeyAndReturnsItsFields) {
  Fixture f;
  auto r = verify_release_manifest(f.settings, f.body, f.primary.sign(f.body));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "26.11.209");
  EXPECT_EQ(r->minimumSupportedVersion, "26.1.0");
  EXPECT_EQ(r->keyId, "release-key-2026-01");
  EXPECT_EQ(r->installerFilename, "Vornix-26.11.209-linux-x86_64.tar.gz");
  EXPECT_EQ(r->installerSize, 1234u);
  EXPECT_EQ(r->installerSha256, kSha);
  EXPECT_EQ(r->releaseNotesUrl, "https://code.vornix.test/vornix-release/vornix/releases/tag/v26.11.209");
  // This manifest names the backup key in its keyId, and that name alone selects the key to check
  // with. The backup signature therefore passes, and a signature by the other listed key does not.
  const std::string backup = vx_updater_test::manifest_text("26.11.209", kSha, 1234, "release-key-backup-2026-01");
  EXPECT_EQ(f.verify(backup, f.backup.sign(backup)), "ok");
  // The primary key does not vouch for what names the backup key.
  EXPECT_EQ(f.verify(backup, f.primary.sign(backup)), "release manifest signature verification failed");
}

// Most changed bodies keep the old signature, yet the expected text names the form or the key id.
// This pins the order of the checks: byte form, then key id, and the Ed25519 check after both.
// Swapping them would turn these texts into "verification failed".
TEST(ReleaseManifest, RefusesEveryBodyAndSignatureFormWithItsText) {
  Fixture f;
  const std::string sig = f.primary.sign(f.body);
  // A signature file has 89 bytes: 64 raw bytes become 88 Base64 characters ending in "==", then
  // one LF. This is the part without the LF.
  const std::string b64 = sig.substr(0, 88);
  const std::string form = "release manifest must be UTF-8 without BOM and use one LF terminator";
  const std::string missing = "release manifest key id is missing";
  const std::string sig_form = "release manifest signature must be 64-byte Base64 with one LF terminator";
  const std::string canonical = "release manifest signature is not canonical Base64";
  std::string crlf;
  for (char c : f.body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Spare bits: the character before "==" of a 64-byte value carries 4 spare bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare = b64;
  // Index 85 is the last character before "==". In canonical form its spare bits are zero, so
  // setting the lowest gives the next letter, such as 'A' to 'B' or 'Q' to 'R'. A lenient decoder
  // would return the same 64 bytes, which would give one signature two spellings.
  spare[85] = alphabet[alphabet.find(spare[85]) | 1];
  std::string flipped = f.body;
  // The searched text has 17 characters before the number, so this turns 1234 into 2234. The
  // manifest stays well formed with a known key, and only the signature can give the change away.
  flipped[flipped.find("\"installerSize\": 1234") + 17] = '2';
  std::string high_s = support::text::decode_base64(b64).value();
  // S fills the last 32 of the 64 bytes, lowest byte first, so byte 63 is its top byte and becomes
  // at least 0xF0, while the top byte of the order is 0x10.
  high_s[63] = static_cast<char>(high_s[63] | 0xF0);  // S far above the group order
  struct Case {
    std::string name, body, sig, want;
  };
  // The signature cases expect different texts for close mistakes: a wrong length or line ending
  // breaks the form, a foreign alphabet or a missing "==" is not canonical, and text that looks
  // right but does not decode is not Base64. Key ids are compared exactly, so another case or a
  // leading space makes an id unknown, and the message repeats the id as it was written.
  const std::vector<Case> cases = {
      {"empty", "", sig, form},
      {"bom", "\xEF\xBB\xBF" + f.body, sig, form},
      {"crlf", crlf, sig, form},
      {"no final LF", f.body.substr(0, f.body.size() - 1), sig, form},
      {"two final LF", f.body + "\n", sig, form},
      {"not utf-8", replace(f.body, "linux", "l\xFFnux"), sig, form},
      {"single LF", "\n", sig, missing},
      {"not json", "hello\n", sig, missing},
      {"array", "[1,2]\n", sig, missing},
      {"numeric keyId", replace(f.body, "\"release-key-2026-01\"", "7"), sig, missing},
      {"trailing text", f.body.substr(0, f.body.size() - 1) + "x\n", sig, missing},
      {"signature not utf-8", f.body, "\xFF" + sig.substr(1), "release manifest signature is not UTF-8 Base64"},
      {"88 without LF", f.body, b64, sig_form},
      {"CR LF", f.body, b64 + "\r\n", sig_form},
      {"90 bytes", f.body, b64 + "\n\n", sig_form},
      {"url-safe alphabet", f.body, "-_" + sig.substr(2), canonical},
      {"no == ending", f.body, sig.substr(0, 86) + "AA\n", canonical},
      {"spare bits", f.body, spare + "\n", "release manifest signature is not Base64"},
      {"padding inside", f.body, "A=" + sig.substr(2), "release manifest signature is not Base64"},
      {"unknown key", replace(f.body, "release-key-2026-01", "release-key-2027-01"), sig,
       "release manifest key id is not trusted: release-key-2027-01"},
      {"key id case", replace(f.body, "release-key-2026-01", "Release-key-2026-01"), sig,
       "release manifest key id is not trusted: Release-key-2026-01"},
      {"key id spaces", replace(f.body, "\"release-key-2026-01\"", "\" release-key-2026-01\""), sig,
       "release manifest key id is not trusted:  release-key-2026-01"},
      {"flipped byte", flipped, sig, "release manifest signature verification failed"},
      {"stranger key", f.body, f.stranger.sign(f.body), "release manifest signature verification failed"},
      {"S not below L", f.body, support::text::encode_base64(high_s) + "\n",
       "release manifest signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.verify(c.body, c.sig), c.want) << c.name;
}

// Each body is signed again with the primary key after the change, so the signature holds and the
// field rules have to refuse it. The keyId is left alone for the same reason.
TEST(ReleaseManifest, RefusesSignedManifestsThatBreakAFieldRule) {
  Fixture f;
  const std::string b = f.body;
  const std::string json = "release manifest is not valid JSON";
  const std::string invalid = "release version is invalid";
  const std::string stable = "release version must be stable SemVer";
  const std::string prov = "release manifest has invalid provenance fields";
  const std::string record = "release manifest has an invalid installer record";
  const std::string notes = "release manifest notes URL does not match the Vornix release";
  // Only the version member changes; the file name and the URLs still say 26.11.209. The expected
  // texts speak of the version, so its check has to come before the comparisons with those fields.
  auto version = [&](const std::string& v) { return replace(b, "\"version\": \"26.11.209\"", "\"version\": \"" + v + "\""); };
  auto minimum = [&](const std::string& v) { return replace(b, "\"26.1.0\"", "\"" + v + "\""); };
  // Takes raw JSON, so the caller supplies the quotes. That is what lets the same helper write
  // null further down.
  auto notes_url = [&](const std::string& v) {
    return replace(b, "\"https://code.vornix.test/vornix-release/vornix/releases/tag/v26.11.209\"", v);
  };
  struct Case {
    std::string name, body, want;
  };
  // Structure is strict, and its failures share the text for invalid JSON even where the JSON
  // itself is well formed: unknown, repeated or missing members, and numbers in another spelling,
  // such as 2.0 for 2 or 1234e0 for 1234. A version that parses but has a pre-release or build
  // part gets the "stable" text, one that does not parse gets "invalid". The minimum 26.11.210 is
  // one patch above the release, the smallest step that breaks the order.
  const std::vector<Case> cases = {
      {"extra member", replace(b, "{\n", "{\n  \"extra\": 1,\n"), json},
      {"duplicate member", replace(b, "{\n", "{\n  \"platform\": \"linux\",\n"), json},
      {"missing member", replace(b, "  \"architecture\": \"x86_64\",\n", ""), json},
      {"schema as string", replace(b, "\"schemaVersion\": 2", "\"schemaVersion\": \"2\""), json},
      {"schema 1.0", replace(b, "\"schemaVersion\": 2", "\"schemaVersion\": 2.0"), json},
      {"negative size", replace(b, "\"installerSize\": 1234", "\"installerSize\": -1234"), json},
      {"size with exponent", replace(b, "\"installerSize\": 1234", "\"installerSize\": 1234e0"), json},
      {"schema 1", replace(b, "\"schemaVersion\": 2", "\"schemaVersion\": 1"), "unsupported release manifest schema version"},
      {"schema 3", replace(b, "\"schemaVersion\": 2", "\"schemaVersion\": 3"), "unsupported release manifest schema version"},
      {"pre-release", version("26.11.209-beta"), stable},
      {"build", version("26.11.209+build5"), stable},
      {"leading v", version("v26.11.209"), invalid},
      {"two numbers", version("26.11"), invalid},
      {"leading zero", version("026.11.209"), invalid},
      {"minimum pre-release", minimum("26.1.0-rc.1"), stable},
      {"minimum leading zero", minimum("26.01.0"), invalid},
      {"minimum above", minimum("26.11.210"), "minimum supported version cannot exceed release version"},
      {"upper-case commit", replace(b, "0123456789abcdef0123456789abcdef01234567", "0123456789ABCDEF0123456789abcdef01234567"), prov},
      {"39-character commit", replace(b, "01234567\"", "0123456\""), prov},
      {"bad createdAt", replace(b, "2026-12-01T10:00:00Z", "2026-12-01 10:00"), prov},
      {"platform case", replace(b, "\"linux\"", "\"Linux\""), prov},
      {"windows platform", replace(b, "\"linux\"", "\"windows\""), prov},
      {"size 0", replace(b, "\"installerSize\": 1234", "\"installerSize\": 0"), record},
      {"upper-case sha", replace(b, kSha, std::string(64, 'A')), record},
      {"filename case", replace(b, "\"Vornix-26.11.209-linux", "\"vornix-26.11.209-linux"),
       "release manifest installer filename does not match its version"},
      {"foreign download host", replace(b, "https://code.vornix.test/vornix-release/vornix/releases/download",
                                        "https://evil.test/vornix-release/vornix/releases/download"),
       "release manifest download URL does not match the Vornix release"},
      {"notes empty string", notes_url("\"\""), notes},
      {"notes other version", notes_url("\"https://code.vornix.test/vornix-release/vornix/releases/tag/v1.0.0\""), notes},
  };
  for (const auto& c : cases) EXPECT_EQ(f.verify_signed(c.body), c.want) << c.name;

  // A null and a missing member both mean that there are no notes and are returned as an empty
  // string, although an empty string written in the manifest was refused above. The second form
  // also removes the comma before the member, so that the object stays valid JSON.
  for (const std::string& absent : {notes_url("null"),
                                    replace(b, ",\n  \"releaseNotesUrl\": \"https://code.vornix.test/vornix-release/"
                                               "vornix/releases/tag/v26.11.209\"",
                                            "")}) {
    auto r = verify_release_manifest(f.settings, absent, f.primary.sign(absent));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->releaseNotesUrl, "");
  }
  // Line breaks inside the object are fine; so is the compact form.
  const std::string compact = "{\"schemaVersion\":2,\"version\":\"1.2.3\",\"minimumSupportedVersion\":\"1.2.3\","
                              "\"sourceCommit\":\"" + std::string(40, 'f') + "\",\"createdAt\":\"2026-01-01t00:00:00.5+01:00\","
                              "\"keyId\":\"release-key-2026-01\",\"platform\":\"linux\",\"architecture\":\"x86_64\","
                              "\"installerFilename\":\"Vornix-1.2.3-linux-x86_64.tar.gz\",\"installerSize\":1,"
                              "\"installerSha256\":\"" + kSha + "\",\"downloadUrl\":\"https://code.vornix.test/"
                              "vornix-release/vornix/releases/download/v1.2.3/Vornix-1.2.3-linux-x86_64.tar.gz\"}\n";
  // This body also sits on several edges that must pass: a minimum equal to the version, a size of
  // 1, no notes member, and a creation time with a lower-case t, a fraction of a second and an
  // offset instead of Z.
  EXPECT_EQ(f.verify_signed(compact), "ok");
}

TEST(ReleaseManifest, KeyTableTextsAndPointChecks) {
  TestKey k;
  ReleaseSettings s;
  s.release_host = "code.vornix.test";
  s.row = linux_row();
  // Writes the table into the shared settings on each call, so no call depends on the table of the
  // one before.
  auto key_error = [&](const std::string& table, const std::string& id) {
    s.release_trusted_keys = table;
    auto r = trusted_release_key(s, id);
    return r ? std::string("ok") : r.error();
  };
  // y = 2 is not on the curve: x^2 = 3 / (4d + 1) has no root.
  std::string off_curve(32, '\0');
  // The encoding of y is little-endian, so the first byte is the lowest and this sets y to 2.
  off_curve[0] = 2;
  EXPECT_EQ(key_error("a=" + k.public_b64(), "a"), "ok");
  // An item without "=" is skipped, and "a = x" does not count as id "a" because of the space
  // before "=". Had it matched, its value would have been refused. Spaces around a whole item are
  // ignored, as the next check shows.
  EXPECT_EQ(key_error("noequals, a = x ,a=" + k.public_b64(), "a"), "ok") << "the first item with that id decides";
  EXPECT_EQ(key_error(" a=" + k.public_b64() + " ", "a"), "ok");
  // Together with the next line this shows that the search stops at the first match: a bad later
  // entry does no harm, and a good later entry does not rescue a bad first one.
  EXPECT_EQ(key_error("a=" + k.public_b64() + ",a=bad", "a"), "ok");
  EXPECT_EQ(key_error("a=bad*,a=" + k.public_b64(), "a"), "configured release public key is not base64");
  EXPECT_EQ(key_error("a=", "a"), "configured release public key must be 32 bytes");
  EXPECT_EQ(key_error("a=" + support::text::encode_base64(off_curve), "a"), "configured release public key is invalid");
  EXPECT_EQ(key_error("a=" + k.public_b64(), "b"), "release manifest key id is not trusted: b");
  EXPECT_EQ(key_error("", ""), "release manifest key id is not trusted: ");
  // The shipped table names both ids and refuses until real keys are built in.
  s = built_in_release_settings();
  EXPECT_EQ(key_error(s.release_trusted_keys, "release-key-2026-01"), "configured release public key must be 32 bytes");

  std::string y_is_p(32, '\xFF');  // 2^255 - 1 > p
  // The top bit holds the sign of x and is cleared here, leaving y = 2^255 - 1. With p = 2^255 -
  // 19 that is 18 above p, a second spelling of y = 18, and such unreduced values are refused.
  y_is_p[31] = 0x7F;
  EXPECT_FALSE(is_ed25519_point(reinterpret_cast<const unsigned char*>(y_is_p.data())));
  std::string identity(32, '\0');
  identity[0] = 1;  // y = 1, x = 0
  EXPECT_TRUE(is_ed25519_point(reinterpret_cast<const unsigned char*>(identity.data())));
  identity[31] = static_cast<char>(0x80);  // x = 0 with the sign bit set
  // Zero has no negative, so a set sign bit would be a second encoding of the same point.
  EXPECT_FALSE(is_ed25519_point(reinterpret_cast<const unsigned char*>(identity.data())));
  const std::string pub = k.public_raw();
  EXPECT_TRUE(is_ed25519_point(reinterpret_cast<const unsigned char*>(pub.data())));

  unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  EXPECT_FALSE(is_ed25519_scalar_canonical(order));
  // S must be strictly below the order. The bytes run from lowest to highest, so changing the
  // first from 0xed to 0xec gives the order minus one, the largest accepted value.
  order[0] = 0xec;
  EXPECT_TRUE(is_ed25519_scalar_canonical(order));
}

TEST(ReleaseManifest, VersionsUrlsAndRecords) {
  auto v = [](const char* t) { return parse_semver(t).value(); };
  EXPECT_LT(compare_versions(v("26.11.150"), v("26.11.209")), 0);
  // Numbers are compared as numbers; as text, "9" would sort after "10". The pre-release numbers 2
  // and 11 below follow the same rule.
  EXPECT_LT(compare_versions(v("9.0.0"), v("10.0.0")), 0);
  EXPECT_EQ(compare_versions(v("1.2.3"), v("1.2.3")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-alpha.beta"), v("1.0.0-beta")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-2"), v("1.0.0-11")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-rc.1"), v("1.0.0")), 0);
  // A build part makes a version rank higher here, while SemVer precedence ignores build metadata.
  // Code that expects the two to compare equal would be wrong.
  EXPECT_LT(compare_versions(v("1.0.0"), v("1.0.0+b")), 0);
  // 18446744073709551616 is 2^64, one more than a 64-bit number holds, so it must be refused and
  // not wrap to 0. A numeric pre-release part may not start with a zero, and no part may be empty.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                          "18446744073709551616.0.0", "1.2.3-a_b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // The counterpart of the list above: the largest 64-bit number fits, "0a" may start with a zero
  // because it is not a number, and build parts such as 001 may have leading zeros.
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0-0a.1+001"));

  ReleaseSettings s;
  s.release_host = "code.vornix.test";
  auto url = [&](const char* t) {
    auto r = check_release_url(s, t);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(url("https://code.vornix.test/x"), "ok");
  EXPECT_EQ(url("not a url"), "release manifest URL is invalid");
  EXPECT_EQ(url("http://code.vornix.test/x"), "release manifest URL must be an unauthenticated HTTPS URL");
  EXPECT_EQ(url("https://u:p@code.vornix.test/x"), "release manifest URL must be an unauthenticated HTTPS URL");
  EXPECT_EQ(url("https://other.test/x"), "release manifest URL host is not allowed");

  // The name must be a single path component, so empty, dot names and both kinds of slash fail.
  // The last two rows have a 63-digit hash and a 64-character one that ends in a letter outside
  // hex.
  for (auto [name, size, sha] : std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
           {"", 1, kSha}, {".", 1, kSha}, {"..", 1, kSha}, {"a/b", 1, kSha}, {"a\\b", 1, kSha}, {"a", 0, kSha},
           {"a", 1, kSha.substr(1)}, {"a", 1, std::string(63, 'a') + "g"}})
    EXPECT_FALSE(check_installer_record(name, size, sha)) << name << size << sha;
  EXPECT_TRUE(check_installer_record("a", 1, kSha));
  // The Windows row stays as text.
  EXPECT_TRUE(check_installer_filename(windows_row(), "26.11.209", "Vornix-26.11.209-x64-setup.exe"));
  // The kept name is built from the version and the extension of the row, so it differs from the
  // published file name.
  EXPECT_EQ(kept_installer_name(windows_row(), "26.11.209"), "vornix_setup_26.11.209.exe");
  EXPECT_EQ(kept_installer_name(linux_row(), "26.11.209"), "vornix_setup_26.11.209.tar.gz");
  // The file name "x" is wrong as well, so the text shows that the version is checked first.
  EXPECT_EQ(check_installer_filename(windows_row(), "26.11.209-rc", "x").error(), "release version must be stable SemVer");
}

}  // namespace
