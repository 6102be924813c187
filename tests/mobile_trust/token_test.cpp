// Pairing tokens: the strict record readers, well-formedness, signing and checking, against a token
// made by python3-cryptography.
#include <gtest/gtest.h>

#include "mobile_trust/token.h"
#include "support/hash.h"
#include "support/text.h"
#include "tests/mobile_trust/trust_fakes.h"

using namespace tessaro_lib;
namespace mt = mobile_trust;
using vx_test::err_of;

namespace {

// Checks pairing tokens from both sides: one ready-made answer is verified under matching and
// altered keys, expectations and hashes, while offers are signed here and verified in turn. The
// key helpers rebuild the same two keys on every call, so the tests share no mutable state.
// answer_expectation() describes the ready-made answer and offer_claims() is a well-formed offer,
// and the tests copy one of these and alter the copy. Refusals are compared as full texts, because
// the kind of failure matters as well as the failure itself.
constexpr const char* kEncoding = "MOBILE_PROTOCOL_UNSUPPORTED|invalid v2 encoding or schema";
// Given where the token can be read but its key, signature or claims don't match what the caller
// holds; kEncoding is for tokens, claims or expectations whose form is refused.
constexpr const char* kBinding = "MOBILE_AUTH_BINDING_FAILED|signature or local context mismatch";

// Signed by the viewer key of scalar 0f56…9813; the desktop's is c9af…6721.
constexpr const char* kPythonAnswer =
    "eyJ0eXAiOiJKV1MiLCJhbGciOiJFUzI1NiJ9.eyJkb21haW4iOiJ2b3JuaXgtbW9iaWxlLXYyIiwicHJvdG9jb2wiOjIsInJvbGUiOiJhbnN3ZX"
    "IiLCJzZXJ2ZXJfb3JpZ2luIjoiaHR0cHM6Ly9zdmMuZXhhbXBsZSIsInVzZXJfaWQiOiJ1LTEiLCJjb21wdXRlcl9pZCI6ImQtMSIsImNvbm5l"
    "Y3Rpb25faWQiOiJjLTEiLCJzZXNzaW9uX2lkIjoicy0xIiwiZGVza3RvcF9rZXlfaWQiOiJzWXVHemhPSjVHM29lcVNsRXh6b1BCRmctalBBaDZz"
    "VnVHTlhUVEhZX3p3Iiwidmlld2VyX2tleV9pZCI6ImFmX2VieGNHYjNKR2drQmJxVnRYb0Z6cUcyV3RhV2NBd0VjaktqcUxjeTgiLCJpZGVudGl0"
    "eV9lcG9jaCI6MSwiZGVza3RvcF9ub25jZSI6IkFRRUJBUUVCQVFFQkFRRUJBUUVCQVFFQkFRRUJBUUVCQVFFQkFRRUJBUUUiLCJ2aWV3ZXJfbm9u"
    "Y2UiOiJBZ0lDQWdJQ0FnSUNBZ0lDQWdJQ0FnSUNBZ0lDQWdJQ0FnSUNBZ0lDQWdJIiwicGFpcmluZ19pZCI6bnVsbCwicG9saWN5X3ZlcnNpb24i"
    "OjMsImFsbG93X3NlcnZlcl9yZWxheSI6ZmFsc2UsInNkcF9oYXNoIjoiVFBWMkp3bGZ2RWlHM2plUHl6UUhrWHlzb2d2d2VNb19ENnctWEtteGt0"
    "ZyIsInByZXZpb3VzX2hhc2giOiJBd01EQXdNREF3TURBd01EQXdNREF3TURBd01EQXdNREF3TURBd01EQXdNIn0.13RAlhcdrYJkhxzOcmzkhgv3q_"
    "ZZre2R3qRjxUPHuajlTYs5OEjosuBF3jj0sphSz4L1Y6ZpYToT_9aiIOWvaw";

using vx_test::b64;
using vx_test::hex;

// The 64 hex digits give a 32-byte scalar. The Result is made an rvalue so that value() can hand
// the key over by move.
mt::crypto::EcKey desktop_key() {
  return std::move(mt::crypto::EcKey::from_scalar(hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"))).value();
}
mt::crypto::EcKey viewer_key() {
  return std::move(mt::crypto::EcKey::from_scalar(hex("0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813"))).value();
}

// Matches kPythonAnswer as long as all fields stay as set here; pairing_id is left at its default,
// which accepts the answer's missing pairing_id.
mt::TokenExpectation answer_expectation() {
  mt::TokenExpectation e;
  e.role = mt::TokenRole::Answer;
  e.server_origin = "https://svc.example";
  e.user_id = "u-1";
  e.computer_id = "d-1";
  e.connection_id = "c-1";
  e.session_id = "s-1";
  e.desktop_key_id = mt::crypto::sha256_base64url(desktop_key().public_point());
  // Nonces and hashes are 32 raw bytes in unpadded base64url, which makes 43 characters.
  e.desktop_nonce = b64(std::string(32, '\x01'));
  e.previous_hash = b64(std::string(32, '\x03'));
  e.viewer_key_id = mt::crypto::sha256_base64url(viewer_key().public_point());
  // Accepts whatever nonce the answer brings. Not every field may be left open like this: an open
  // allow_server_relay makes the check fail with kEncoding.
  e.viewer_nonce = mt::AnyValue{};
  e.policy_version = 3;
  e.allow_server_relay = false;
  return e;
}

// viewer_nonce, pairing_id and previous_hash stay unset. An offer must not carry a viewer_nonce,
// and since there is no pairing_id it must name the viewer key.
mt::Claims offer_claims() {
  mt::Claims c;
  c.domain = "vornix-mobile-v2";
  c.protocol = 2;
  c.role = mt::TokenRole::Offer;
  c.server_origin = "https://svc.example";
  c.user_id = "u-1";
  c.computer_id = "d-1";
  c.connection_id = "c-1";
  c.session_id = "s-1";
  c.desktop_key_id = mt::crypto::sha256_base64url(desktop_key().public_point());
  c.viewer_key_id = mt::crypto::sha256_base64url(viewer_key().public_point());
  c.identity_epoch = 1;
  c.desktop_nonce = b64(std::string(32, '\x01'));
  c.policy_version = 1;
  c.allow_server_relay = true;
  // The hash covers the exact SDP text, line ending included, so a check against this offer needs
  // the same five bytes "v=0\r\n".
  c.sdp_hash = mt::crypto::sha256_base64url("v=0\r\n");
  return c;
}

TEST(PairingToken, APhonesAnswerMadeElsewhereVerifiesAndNothingElseDoes) {
  const std::string sdp_hash = mt::crypto::sha256_base64url("v=0\r\n");
  const auto viewer = viewer_key().public_point();
  auto ok = mt::verify_pairing_token(kPythonAnswer, viewer, answer_expectation(), sdp_hash);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->claims.policy_version, 3u);
  EXPECT_FALSE(ok->claims.pairing_id);
  // The token hash is taken over the whole token text, signature included, and not over the
  // decoded claims.
  EXPECT_EQ(ok->token_hash, mt::crypto::sha256_base64url(kPythonAnswer));
  EXPECT_TRUE(mt::verify_pairing_token_for_sdp(kPythonAnswer, viewer, answer_expectation(), "v=0\r\n").ok());

  const std::string token = kPythonAnswer;
  auto wrong = answer_expectation();
  // The answer has no pairing_id, so expecting one must fail even though signature and hash are
  // right.
  wrong.pairing_id = "p";
  auto flipped = token;
  // Index 60 is in the second segment: the header takes 36 characters and the dot is at 36. The
  // replacement always differs from the old character and is still valid base64url, so only the
  // signed content changes.
  flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
  // One changed input per row, with the rest taken from the passing call. A third dot or a padding
  // sign breaks the encoding. An extra "A" still decodes, since 64 bytes take 86 characters and 87
  // give 65 bytes, so that row fails on the signature instead.
  struct Case {
    std::string token, key;
    mt::TokenExpectation e;
    std::string sdp_hash, result;
  } cases[] = {
      {token, desktop_key().public_point(), answer_expectation(), sdp_hash, kBinding},  // checked with the other key
      {token, viewer.substr(0, 64), answer_expectation(), sdp_hash, kBinding},
      {token, viewer, wrong, sdp_hash, kBinding},
      {token, viewer, answer_expectation(), mt::crypto::sha256_base64url("x"), kBinding},
      {flipped, viewer, answer_expectation(), sdp_hash, kBinding},  // the signature is checked first
      {token + ".", viewer, answer_expectation(), sdp_hash, kEncoding},
      {token + "=", viewer, answer_expectation(), sdp_hash, kEncoding},
      {token + "A", viewer, answer_expectation(), sdp_hash, kBinding},  // a 65-byte signature
      {std::string(16385, 'a'), viewer, answer_expectation(), sdp_hash, kEncoding},
  };
  // The pointer difference prints the index of the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(err_of(mt::verify_pairing_token(c.token, c.key, c.e, c.sdp_hash)), c.result) << &c - cases;
  // The token is good here; the expectation itself is refused for leaving the relay setting open,
  // and the error is the encoding one.
  auto incomplete = answer_expectation();
  incomplete.allow_server_relay = mt::AnyValue{};
  EXPECT_EQ(err_of(mt::verify_pairing_token(token, viewer, incomplete, sdp_hash)), kEncoding);
  auto hello = answer_expectation();
  hello.role = mt::TokenRole::Hello;
  EXPECT_EQ(err_of(mt::verify_pairing_token_for_sdp(token, viewer, hello, "v=0\r\n")), kBinding);
  // An empty SDP is refused as a binding failure, like an SDP with another hash.
  EXPECT_EQ(err_of(mt::verify_pairing_token_for_sdp(token, viewer, answer_expectation(), "")), kBinding);
}

TEST(PairingToken, SignedOffersVerifyWithTheDesktopKeyOnly) {
  auto c = offer_claims();
  auto token = mt::sign_pairing_token(c, desktop_key());
  ASSERT_TRUE(token.ok()) << token.error();
  auto token2 = mt::sign_pairing_token(c, desktop_key());
  EXPECT_NE(*token, *token2);  // fresh randomness each time
  // The claims name the desktop key by its hash, so signing an offer with another key is refused
  // before a token comes out.
  EXPECT_EQ(err_of(mt::sign_pairing_token(c, viewer_key())), kBinding);

  // Role, desktop_nonce, policy_version and the relay setting aren't set here, and the offer has
  // to pass with their defaults.
  mt::TokenExpectation e;
  e.server_origin = c.server_origin;
  e.user_id = c.user_id;
  e.computer_id = c.computer_id;
  e.connection_id = c.connection_id;
  e.session_id = c.session_id;
  e.desktop_key_id = c.desktop_key_id;
  e.viewer_key_id = *c.viewer_key_id;
  // Demands that the nonce is absent, unlike AnyValue, which would also let an offer with a nonce
  // through.
  e.viewer_nonce = mt::NoValue{};
  for (const auto& t : {*token, *token2})
    EXPECT_TRUE(mt::verify_pairing_token(t, desktop_key().public_point(), e, c.sdp_hash).ok());

  // The second segment holds all eighteen keys in order, absent ones as null; the first the header.
  const auto dot = token->find('.');
  EXPECT_EQ(*support::text::decode_base64url(token->substr(0, dot)), R"({"alg":"ES256","typ":"JWS"})");
  // The last dot ends the claims segment, so its length is the distance between the two dots less
  // one.
  const auto body = *support::text::decode_base64url(token->substr(dot + 1, token->rfind('.') - dot - 1));
  EXPECT_EQ(body.substr(0, 60), R"({"domain":"vornix-mobile-v2","protocol":2,"role":"offer","se)");
  EXPECT_NE(body.find(R"("viewer_nonce":null,"pairing_id":null,)"), std::string::npos);

  // Every text at its 512-byte cap still makes a token the checker examines.
  auto big = offer_claims();
  // Pointers let one loop fill the five plain texts; pairing_id is optional and is set on its own.
  for (auto* t : {&big.server_origin, &big.user_id, &big.computer_id, &big.connection_id, &big.session_id})
    *t = std::string(512, 'x');
  big.pairing_id = std::string(512, 'p');
  auto big_token = mt::sign_pairing_token(big, desktop_key());
  ASSERT_TRUE(big_token.ok());
  EXPECT_LE(big_token->size(), mt::kMaxTokenBytes);
}

TEST(PairingToken, ClaimsAreReadStrictlyAndJudgedByRole) {
  const auto written = support::json::write(offer_claims());
  ASSERT_TRUE(mt::read_pairing_claims(written).ok());
  ASSERT_TRUE(mt::read_pairing_claims("  " + written + "\n").ok());
  // Replaces the first match in a copy, so "written" stays intact for the next row. If the text
  // isn't found, the check names it and replace() then throws.
  auto with = [&](const std::string& from, const std::string& to) {
    auto s = written;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Reading alone must refuse these, before is_well_formed() is asked. Covered are trailing text,
  // numbers out of range or of the wrong type, a role in the wrong case, null for a required text,
  // a repeated key, an unknown key and missing fields.
  const std::string refused[] = {
      written + "x",
      with("\"protocol\":2", "\"protocol\":256"),
      with("\"protocol\":2", "\"protocol\":2.0"),
      with("\"protocol\":2", "\"protocol\":\"2\""),
      with("\"protocol\":2", "\"protocol\":-1"),
      with("\"role\":\"offer\"", "\"role\":\"Offer\""),
      with("\"allow_server_relay\":true", "\"allow_server_relay\":1"),
      with("\"identity_epoch\":1", "\"identity_epoch\":4294967296"),
      with("\"domain\":\"vornix-mobile-v2\"", "\"domain\":null"),
      with("{\"domain\"", "{\"viewer_nonce\":null,\"domain\""),
      with("{\"domain\"", "{\"extra\":1,\"domain\""),
      "{}",
      "[]",
  };
  for (const auto& r : refused) EXPECT_FALSE(mt::read_pairing_claims(r).ok()) << r;
  // A role may also be written as an object with the role's name as key and null as value.
  auto role = mt::read_pairing_claims(with("\"role\":\"offer\"", "\"role\":{\"hello\":null}"));
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role->role, mt::TokenRole::Hello);
  // 4294967295 is 2^32 - 1, the largest epoch that fits in 32 bits; the refused row above is one
  // more.
  EXPECT_TRUE(mt::read_pairing_claims(with("\"identity_epoch\":1", "\"identity_epoch\":4294967295")).ok());

  // The array form: eighteen values in order, no more, no fewer.
  std::string array = R"(["vornix-mobile-v2",2,"offer","o","u","k","c","s",")" + offer_claims().desktop_key_id +
                      R"(",null,1,")" + offer_claims().desktop_nonce + R"(",null,"p",1,true,")" +
                      offer_claims().sdp_hash + R"(",null])";
  // The tenth value, the viewer key, is null, and the fourteenth, the pairing_id, is "p".
  auto arr = mt::read_pairing_claims(array);
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_TRUE(arr->is_well_formed());  // an offer with pairing_id only
  // Cutting six characters removes ",null]", which leaves seventeen values once the bracket is put
  // back; the next line makes nineteen.
  EXPECT_FALSE(mt::read_pairing_claims(array.substr(0, array.size() - 6) + "]").ok());
  EXPECT_FALSE(mt::read_pairing_claims(array.substr(0, array.size() - 1) + ",null]").ok());

  // Both header keys are required and a further one is refused.
  EXPECT_FALSE(mt::read_token_header("{}").ok());
  EXPECT_FALSE(mt::read_token_header(R"({"alg":"ES256","typ":"JWS","kid":"x"})").ok());

  // A change applied to a well-formed offer, and whether the result is still well-formed.
  struct Rule {
    std::function<void(mt::Claims&)> change;
    bool well_formed;
  } rules[] = {
      {[](mt::Claims& c) { c.server_origin = std::string(512, 'o'); }, true},
      {[](mt::Claims& c) { c.server_origin = std::string(513, 'o'); }, false},
      {[](mt::Claims& c) { c.server_origin.clear(); }, false},
      {[](mt::Claims& c) { c.desktop_key_id += "="; }, false},
      {[](mt::Claims& c) { c.desktop_key_id = b64(std::string(31, 'x')); }, false},
      {[](mt::Claims& c) { c.domain = "Vornix-mobile-v2"; }, false},
      {[](mt::Claims& c) { c.protocol = 1; }, false},
      {[](mt::Claims& c) { c.viewer_nonce = b64(std::string(32, 'n')); }, false},
      {[](mt::Claims& c) { c.viewer_key_id.reset(); }, false},
      {[](mt::Claims& c) {
         // An answer also needs previous_hash, so the nonce alone isn't enough; the ready row
         // below has both and passes.
         c.role = mt::TokenRole::Answer;
         c.viewer_nonce = b64(std::string(32, 'n'));
       }, false},
      {[](mt::Claims& c) {
         c.role = mt::TokenRole::Ready;
         c.viewer_nonce = b64(std::string(32, 'n'));
         c.previous_hash = b64(std::string(32, 'h'));
       }, true},
  };
  for (const auto& r : rules) {
    // Starts from a fresh offer each round, so that changes don't add up.
    auto c = offer_claims();
    r.change(c);
    EXPECT_EQ(c.is_well_formed(), r.well_formed);
    if (!r.well_formed) {
      // Form is judged before the key: the rows with a spoilt desktop_key_id no longer match the
      // signing key either, yet they report the encoding failure.
      EXPECT_EQ(err_of(mt::sign_pairing_token(c, desktop_key())), kEncoding);
    }
  }
}

}  // namespace
