// Numeric comparison pairing, the desktop's side: frames (base64url of canonical JSON, at most
// 8192 bytes), the signed and MAC'd envelopes, the key agreement with its commitment and six-digit
// code, and the state of the one pending pairing from the start message to the acknowledgement.
// Every failed check reports the one text kMismatch and ends the pairing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mobile_trust/crypto.h"
#include "mobile_trust/store.h"
#include "support/clock.h"

namespace tessaro_lib::mobile_trust::numeric {

using Json = nlohmann::json;

inline constexpr std::string_view kMismatch = "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch";
inline constexpr std::string_view kExpired = "MOBILE_PAIRING_EXPIRED|numeric pairing expired";
inline constexpr std::size_t kMaxFrameBytes = 8192;
inline constexpr std::size_t kMaxFrameText = 10924;
inline constexpr int kTtlSeconds = 300;

support::Error mismatch();

// ---- messages ----
std::string canonical_bytes(const Json& v);
std::string canonical_digest(const Json& v);
// The digest of the first `n` envelopes of a transcript.
std::string transcript_digest(const std::vector<Json>& transcript, std::size_t n);
support::Result<std::string> encode_frame(const Json& v);
// A frame's value when the text is the canonical frame of it (bounded before any work).
support::Result<Json> decode_canonical(std::string_view frame);
// decode_canonical, then the envelope's members and their forms (the payload is the steps').
support::Result<Json> decode_frame(std::string_view frame);
const char* kind_of(int seq);
Json build_desktop_message(int seq, const std::string& request_id, const std::string& pairing_session_id, Json payload);
support::Status seal_message(Json& envelope, const LocalIdentity& identity, std::string_view direction_key);
support::Status open_message(const Json& envelope, std::string_view viewer_public_key, std::string_view direction_key);
support::Result<std::string> pairing_request_id(const std::vector<Json>& transcript);
support::Result<std::string> expect_string(const Json& v);
support::Result<std::string> decode_fixed_base64url(const Json& v, std::size_t n);
support::Result<std::uint32_t> read_epoch(const Json& v);
support::Status require_exact_keys(const Json& v, std::initializer_list<std::string_view> keys);
// Same kind and value, strings by bytes; an integer never equals a float.
bool json_value_eq(const Json& a, const Json& b);

// ---- key agreement ----
// (viewer-to-desktop, desktop-to-viewer), each HKDF-Expand of the ECDH secret's PRK.
support::Result<std::pair<crypto::Secret, crypto::Secret>> derive_direction_keys(std::string_view ecdh_secret,
                                                                                 std::string_view h0);
// The six digits both screens show.
support::Result<std::string> confirmation_code(std::string_view viewer_random, std::string_view viewer_x,
                                               std::string_view desktop_x, std::string_view desktop_random);
// AES-CMAC with key Nb over PKdx ‖ PKvx ‖ 0x00.
support::Result<std::string> commitment(std::string_view desktop_random, std::string_view desktop_x,
                                        std::string_view viewer_x);

// ---- the pending pairing ----
struct NumericAuthorization {
  NumericContext context;
  std::string desktop_public_key;
  std::string window_id;
  std::string pairing_session_id;
  std::int64_t trust_epoch = 0;
  std::uint64_t identity_generation = 0;
  std::uint32_t identity_epoch = 0;
};

struct PendingPairing {
  LocalIdentity identity;
  NumericAuthorization authorization;
  std::vector<Json> transcript;  // message seq n at index n-1
  std::string viewer_public_key;
  std::uint32_t viewer_epoch = 0;
  crypto::Secret desktop_random;
  crypto::EcKey ephemeral;
  crypto::Secret viewer_to_desktop_key;
  crypto::Secret desktop_to_viewer_key;
  std::string h0;
  crypto::Secret code;
  support::Clock::Instant deadline{};
  bool approved = false;
};

struct StepContinue {
  PendingPairing pairing;
  std::optional<std::string> frame;
};
struct StepPrepared {
  PendingPairing pairing;
  std::string tc;
  std::string binding;
};
struct StepCompleted {};
using PairingStep = std::variant<StepContinue, StepPrepared, StepCompleted>;

struct ComparisonView {
  std::string pairing_session_id;
  std::string binding;
  std::string code;
};

support::Result<std::pair<std::string, std::uint32_t>> check_start_message(const Json& start, const NumericContext& ctx);
support::Result<PendingPairing> begin_pairing(const Json& start, LocalIdentity identity, NumericAuthorization authorization,
                                              support::Clock::Instant deadline, std::string viewer_public_key,
                                              std::uint32_t viewer_epoch,
                                              crypto::RandomSource& rng = crypto::system_random());
support::Result<std::string> accept_commit_frame(const PendingPairing& p);
bool start_matches(const PendingPairing& p, const Json& v);
support::Result<PairingStep> step_pairing(PendingPairing p, const Json& message);
support::Result<std::optional<std::string>> approve_comparison(PendingPairing& p, std::string_view pairing_session_id,
                                                               std::string_view binding);
support::Result<std::optional<std::string>> build_desktop_approve(PendingPairing& p);
std::optional<ComparisonView> comparison_view(const PendingPairing& p);
bool pairing_matches(const PendingPairing& p, const NumericContext& ctx, std::string_view pairing_session_id,
                     std::string_view viewer_public_key, std::uint32_t viewer_epoch);

}  // namespace tessaro_lib::mobile_trust::numeric
