// Pairing tokens: base64url(header) "." base64url(claims) "." base64url(ES256 r‖s), at most 16384
// bytes. The computer signs its own (offer, ready) and checks the phone's (answer, hello).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mobile_trust/crypto.h"
#include "mobile_trust/store.h"
#include "support/json.h"

namespace tessaro_lib::mobile_trust {

// Counts the encoded text: base64url carries 3 bytes in 4 characters, so the segments of a token
// at the limit decode to at most 12288 bytes together.
inline constexpr std::size_t kMaxTokenBytes = 16384;

enum class TokenRole { Offer, Answer, Hello, Ready };
// The unnamed pointer tells this overload from its namesakes by type alone; the record specs below
// are told apart the same way.
const support::json::EnumSpec<TokenRole>& json_enum(const TokenRole*);

struct TokenHeader {
  std::string alg;
  std::string typ;
};
const support::json::RecordSpec<TokenHeader>& json_record(const TokenHeader*);

// Optional members are the claims that may be absent, which differs from being present but empty.
// The defaults only give a fresh object defined values: an untouched role reads as Offer, so a
// signer has to set it.
struct Claims {
  std::string domain;
  std::uint8_t protocol = 0;
  TokenRole role = TokenRole::Offer;
  std::string server_origin;
  std::string user_id;
  std::string computer_id;
  std::string connection_id;
  std::string session_id;
  std::string desktop_key_id;
  std::optional<std::string> viewer_key_id;
  std::uint32_t identity_epoch = 0;
  std::string desktop_nonce;
  std::optional<std::string> viewer_nonce;
  std::optional<std::string> pairing_id;
  std::uint32_t policy_version = 0;
  bool allow_server_relay = false;
  std::string sdp_hash;
  std::optional<std::string> previous_hash;
  bool is_well_formed() const;
};
const support::json::RecordSpec<Claims>& json_record(const Claims*);

// Strict readers of a decoded segment (unknown or repeated keys, wrong types, trailing text fail).
support::Result<TokenHeader> read_token_header(std::string_view bytes);
support::Result<Claims> read_pairing_claims(std::string_view bytes);

// What the checker expects. `Any` compares nothing, `None` requires the claim to be absent.
struct AnyValue {};
struct NoValue {};
using TextRule = std::variant<AnyValue, NoValue, std::string>;
using FlagRule = std::variant<AnyValue, bool>;

// The plain strings have no "do not compare" state, so the caller must know them beforehand. The
// viewer rules distinguish any value, absence and one exact text, while the relay rule needs no
// absent case because that claim is a plain bool.
struct TokenExpectation {
  TokenRole role = TokenRole::Offer;
  std::string server_origin, user_id, computer_id, connection_id, session_id, desktop_key_id;
  std::optional<std::string> desktop_nonce;
  std::optional<std::string> pairing_id;
  std::optional<std::string> previous_hash;
  TextRule viewer_key_id = AnyValue{};
  TextRule viewer_nonce = AnyValue{};
  std::optional<std::uint32_t> identity_epoch;
  std::optional<std::uint32_t> policy_version;
  FlagRule allow_server_relay = AnyValue{};
};

// Both members own their data, so a result stays valid after the token text it was read from is
// gone.
struct VerifiedToken {
  Claims claims;
  std::string token_hash;
};

bool claims_match_expectation(const TokenExpectation& e, const Claims& c);
// All the text parameters are string views, so the compiler does not notice swapped arguments.
// This form takes the SDP hash, the next one the SDP itself.
support::Result<VerifiedToken> verify_pairing_token(std::string_view token, std::string_view public_key,
                                                    const TokenExpectation& expected, std::string_view sdp_hash);
support::Result<VerifiedToken> verify_pairing_token_for_sdp(std::string_view token, std::string_view public_key,
                                                            const TokenExpectation& expected, std::string_view sdp);
support::Result<std::string> sign_pairing_token(const Claims& claims, const crypto::EcKey& key_pair);

}  // namespace tessaro_lib::mobile_trust
