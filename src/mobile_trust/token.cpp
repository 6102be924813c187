/*
 * Signs and verifies three-part tokens (header, claims and ES256 signature, each in base64url)
 * that tie one pairing step to the parties' keys, nonces and SDP hash. The JSON specs are shared
 * by reading and writing, and is_well_formed holds the rules a token must meet by itself, applied
 * before signing and again after the signature has been checked. verify_pairing_token then
 * compares the claims with the caller's expectation and with the key that verified the signature.
 * Signing and verifying use the same split of roles: the viewer signs answer and hello, the
 * desktop signs offer and ready.
 */
#include "mobile_trust/token.h"

#include "support/text.h"

namespace tessaro_lib::mobile_trust {

namespace json = support::json;

const json::EnumSpec<TokenRole>& json_enum(const TokenRole*) {
  static const json::EnumSpec<TokenRole> spec{
      "TokenRole",
      {{TokenRole::Offer, "offer"}, {TokenRole::Answer, "answer"}, {TokenRole::Hello, "hello"}, {TokenRole::Ready, "ready"}}};
  return spec;
}

const json::RecordSpec<TokenHeader>& json_record(const TokenHeader*) {
  // An extra header member makes the read fail, so a token cannot carry header options that go
  // unnoticed.
  static const auto spec =
      json::record<TokenHeader>("Header").req("alg", &TokenHeader::alg).req("typ", &TokenHeader::typ).deny_unknown().build();
  return spec;
}

namespace {

// A role as its name, or as an object of one key (the name) whose value is null.
support::Status read_role(const json::Ctx& ctx, const json::Node& n, Claims& c) {
  const json::Node* name = &n;
  json::Node key;
  if (n.kind == json::Node::Kind::Object) {
    // {"offer":null} passes, while {"offer":1} and an object of two keys are refused. The key
    // count is tested first, so items[0] exists.
    if (n.keys.size() != 1 || n.items[0].kind != json::Node::Kind::Null)
      return json::invalid_type(ctx, n, "variant identifier");
    key.kind = json::Node::Kind::String;
    key.s = n.keys[0];
    // The made-up string node takes over the object's begin and end, so it still refers to the
    // place the role was read from.
    key.begin = n.begin;
    key.end = n.end;
    name = &key;
  }
  return json::Codec<TokenRole>::read(ctx, *name, c.role);
}

// The length is counted in bytes, so text outside ASCII reaches 512 with fewer characters.
bool text_1_to_512(const std::string& s) { return !s.empty() && s.size() <= 512; }
bool b64_32(const std::string& s) { return crypto::decode_fixed_base64url(s, 32).has_value(); }
// An absent value passes here; whether it may be absent depends on the role and is settled at the
// end of is_well_formed.
bool opt_b64_32(const std::optional<std::string>& s) { return !s || b64_32(*s); }

support::Error fail(IdentityProofError e) { return support::err(std::string(text_of(e))); }

// AnyValue accepts everything, NoValue demands that the claim is absent, and a string demands an
// equal claim, so an absent claim never satisfies a string rule.
bool text_rule_holds(const TextRule& rule, const std::optional<std::string>& claim) {
  if (std::holds_alternative<AnyValue>(rule)) return true;
  if (std::holds_alternative<NoValue>(rule)) return !claim;
  return claim && *claim == std::get<std::string>(rule);
}

}  // namespace

const json::RecordSpec<Claims>& json_record(const Claims*) {
  using S = Claims;
  static const auto spec = json::record<S>("Claims")
                               .req("domain", &S::domain)
                               .req("protocol", &S::protocol)
                               .custom("role", read_role, [](std::string& out, const S& c) {
                                 // Writing goes through the enum codec, so the object form that
                                 // read_role accepts is for input only.
                                 json::Codec<TokenRole>::write(out, c.role);
                               })
                               .req("server_origin", &S::server_origin)
                               .req("user_id", &S::user_id)
                               .req("computer_id", &S::computer_id)
                               .req("connection_id", &S::connection_id)
                               .req("session_id", &S::session_id)
                               .req("desktop_key_id", &S::desktop_key_id)
                               .req("viewer_key_id", &S::viewer_key_id)
                               .req("identity_epoch", &S::identity_epoch)
                               .req("desktop_nonce", &S::desktop_nonce)
                               .req("viewer_nonce", &S::viewer_nonce)
                               .req("pairing_id", &S::pairing_id)
                               .req("policy_version", &S::policy_version)
                               .req("allow_server_relay", &S::allow_server_relay)
                               .req("sdp_hash", &S::sdp_hash)
                               .req("previous_hash", &S::previous_hash)
                               .deny_unknown()
                               .build();
  return spec;
}

bool Claims::is_well_formed() const {
  // Epoch and policy version 0 are the unset values and are never valid in a token.
  if (domain != "vornix-mobile-v2" || protocol != 2 || identity_epoch == 0 || policy_version == 0) return false;
  for (const auto* s : {&server_origin, &user_id, &computer_id, &connection_id, &session_id})
    if (!text_1_to_512(*s)) return false;
  if (pairing_id && !text_1_to_512(*pairing_id)) return false;
  if (!b64_32(desktop_key_id) || !b64_32(desktop_nonce) || !b64_32(sdp_hash) || !opt_b64_32(viewer_key_id) ||
      !opt_b64_32(viewer_nonce) || !opt_b64_32(previous_hash))
    return false;
  // An offer opens the exchange, so there is no viewer nonce or earlier token to name yet. It must
  // still say whom it is for: a known viewer by key id, or a pairing in progress by pairing_id.
  if (role == TokenRole::Offer) return !viewer_nonce && !previous_hash && (viewer_key_id || pairing_id);
  // The other roles reply to something, so they need the viewer's key, its nonce and the hash of a
  // previous step.
  return viewer_key_id && viewer_nonce && previous_hash;
}

support::Result<TokenHeader> read_token_header(std::string_view bytes) { return json::read<TokenHeader>(bytes); }
support::Result<Claims> read_pairing_claims(std::string_view bytes) { return json::read<Claims>(bytes); }

bool claims_match_expectation(const TokenExpectation& e, const Claims& c) {
  if (c.role != e.role || c.server_origin != e.server_origin || c.user_id != e.user_id ||
      c.computer_id != e.computer_id || c.connection_id != e.connection_id || c.session_id != e.session_id ||
      c.desktop_key_id != e.desktop_key_id)
    return false;
  // Both sides are optional and compared whole: if no pairing is expected, a token that carries a
  // pairing_id is refused.
  if (e.pairing_id != c.pairing_id || e.previous_hash != c.previous_hash) return false;
  if (!text_rule_holds(e.viewer_key_id, c.viewer_key_id)) return false;
  // An unset expectation skips the comparison here and below; verify_pairing_token decides first
  // which ones a role may leave unset.
  if (e.identity_epoch && *e.identity_epoch != c.identity_epoch) return false;
  if (e.desktop_nonce && *e.desktop_nonce != c.desktop_nonce) return false;
  if (!text_rule_holds(e.viewer_nonce, c.viewer_nonce)) return false;
  if (e.policy_version && *e.policy_version != c.policy_version) return false;
  if (const bool* flag = std::get_if<bool>(&e.allow_server_relay); flag && *flag != c.allow_server_relay) return false;
  return true;
}

support::Result<VerifiedToken> verify_pairing_token(std::string_view token, std::string_view public_key,
                                                    const TokenExpectation& e, std::string_view sdp_hash) {
  // An expectation that leaves too much open is refused before the token is looked at, so a caller
  // that forgets to fill in a field gets an error and not a weaker check.
  const auto any = [](const auto& rule) { return std::holds_alternative<AnyValue>(rule); };
  bool complete = true;
  switch (e.role) {
    case TokenRole::Offer: complete = !any(e.viewer_key_id) && !any(e.viewer_nonce); break;
    case TokenRole::Answer:
      // The viewer key may stay open only when a pairing_id is given, since the key can then be
      // learned from the answer itself. The viewer nonce may be open in either case.
      complete = !any(e.allow_server_relay) && e.policy_version && e.desktop_nonce && (!any(e.viewer_key_id) || e.pairing_id);
      break;
    case TokenRole::Hello:
    case TokenRole::Ready:
      // By hello and ready both sides' keys and nonces are known, so nothing about them may be
      // left open.
      complete = !any(e.viewer_nonce) && !any(e.viewer_key_id) && e.desktop_nonce && e.identity_epoch &&
                 e.policy_version && !any(e.allow_server_relay);
      break;
  }
  if (!complete || token.size() > kMaxTokenBytes) return fail(IdentityProofError::Encoding);
  const auto d1 = token.find('.');
  // Exactly two dots are required: "a.b.c" gives positions 1 and 3, while "a.b" and "a.b.c.d"
  // fail. Without a first dot the second search is skipped, as npos + 1 would wrap to 0 and start
  // over.
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail(IdentityProofError::Encoding);
  const auto head_seg = token.substr(0, d1), body_seg = token.substr(d1 + 1, d2 - d1 - 1), sig_seg = token.substr(d2 + 1);
  auto head_bytes = support::text::decode_base64url(head_seg);
  if (!head_bytes) return fail(IdentityProofError::Encoding);
  auto header = read_token_header(*head_bytes);
  // The algorithm is fixed by this code; the header can only confirm it, not choose another.
  if (!header || header->alg != "ES256" || header->typ != "JWS") return fail(IdentityProofError::Encoding);
  auto sig = support::text::decode_base64url(sig_seg);
  if (!sig) return fail(IdentityProofError::Encoding);
  // The key is an uncompressed P-256 point (0x04 and two 32-byte coordinates) and the signature is
  // the raw 64-byte form, not DER.
  if (public_key.size() != 65 || sig->size() != 64 || static_cast<unsigned char>(public_key[0]) != 0x04)
    return fail(IdentityProofError::Binding);
  auto key = crypto::EcKey::from_public_point(public_key);
  // The signature covers the text as received, for "a.b.c" the part "a.b". It is checked before
  // the claims are decoded, so the claims parser sees only bytes signed by the holder of the given
  // key.
  if (!key || !key->verify(token.substr(0, d2), *sig)) return fail(IdentityProofError::Binding);
  auto body_bytes = support::text::decode_base64url(body_seg);
  if (!body_bytes) return fail(IdentityProofError::Encoding);
  auto claims = read_pairing_claims(*body_bytes);
  if (!claims || !claims->is_well_formed()) return fail(IdentityProofError::Encoding);
  // The SDP hash is not part of the expectation and is compared here with the caller's value.
  if (!claims_match_expectation(e, *claims) || claims->sdp_hash != sdp_hash) return fail(IdentityProofError::Binding);
  const bool viewer_signs = claims->role == TokenRole::Answer || claims->role == TokenRole::Hello;
  if (viewer_signs && !claims->viewer_key_id) return fail(IdentityProofError::Encoding);
  const std::string& named = viewer_signs ? *claims->viewer_key_id : claims->desktop_key_id;
  // A key id is the base64url SHA-256 of the public point. Without this test a token signed with
  // one key could name another as its signer.
  if (named != crypto::sha256_base64url(public_key)) return fail(IdentityProofError::Binding);
  // The hash is taken over the whole token text, signature included.
  return VerifiedToken{std::move(*claims), crypto::sha256_base64url(token)};
}

support::Result<VerifiedToken> verify_pairing_token_for_sdp(std::string_view token, std::string_view public_key,
                                                            const TokenExpectation& e, std::string_view sdp) {
  // Only offers and answers are checked against SDP text; for hello and ready the caller passes a
  // hash to verify_pairing_token itself. 262144 bytes is still accepted.
  if ((e.role != TokenRole::Offer && e.role != TokenRole::Answer) || sdp.empty() || sdp.size() > 262144)
    return fail(IdentityProofError::Binding);
  return verify_pairing_token(token, public_key, e, crypto::sha256_base64url(sdp));
}

support::Result<std::string> sign_pairing_token(const Claims& claims, const crypto::EcKey& key_pair) {
  if (!claims.is_well_formed()) return fail(IdentityProofError::Encoding);
  const bool viewer_signs = claims.role == TokenRole::Answer || claims.role == TokenRole::Hello;
  if (viewer_signs && !claims.viewer_key_id) return fail(IdentityProofError::Encoding);
  const std::string& named = viewer_signs ? *claims.viewer_key_id : claims.desktop_key_id;
  // Signing with a key other than the one the claims name fails here, before a token exists that
  // verification would refuse.
  if (named != crypto::sha256_base64url(key_pair.public_point())) return fail(IdentityProofError::Binding);
  std::string input = support::text::encode_base64url(json::write(TokenHeader{"ES256", "JWS"}));
  input += '.';
  input += support::text::encode_base64url(json::write(claims));
  // 87 is the room still needed: one dot and the 86 base64url characters of a 64-byte signature.
  // The finished token can thus reach kMaxTokenBytes exactly, which verification still accepts.
  if (input.size() > kMaxTokenBytes - 87) return fail(IdentityProofError::Encoding);
  auto sig = key_pair.sign(input);
  if (!sig) return fail(IdentityProofError::Randomness);
  input += '.';
  input += support::text::encode_base64url(*sig);
  return input;
}

}  // namespace tessaro_lib::mobile_trust
