// Key tables of the behaviour-event and release-manifest readers, and the signature character
// test of the release manifest.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

inline constexpr std::array<std::string_view, 13> kEventPayloadKeys = {
    "file_path",       "logical_group_id",  "event_kind",      "timestamp",       "session_id",
    "work_segment_id", "search_session_id", "duration_ms",     "target_app_name", "target_app_path",
    "target_window_title", "extra_json",    "interaction_count"};

inline constexpr std::array<std::string_view, 9> kKnowledgeEventPayloadKeys = {
    "entity_id",         "event_kind", "timestamp",         "session_id", "work_segment_id",
    "search_session_id", "extra_json", "interaction_count", "event_seq"};

inline constexpr std::array<std::string_view, 13> kReleaseManifestKeys = {
    "schemaVersion", "version",      "minimumSupportedVersion", "sourceCommit",     "createdAt",
    "keyId",         "platform",     "architecture",            "installerFilename", "installerSize",
    "installerSha256", "downloadUrl", "releaseNotesUrl"};

// Keys recognised by the readers of service answers and scan payloads (snake case; every other key
// is skipped).
inline constexpr std::array<std::string_view, 5> kAuthResponseKeys = {"access_token", "refresh_token", "expires_in",
                                                                     "user", "device"};
inline constexpr std::array<std::string_view, 10> kAccountDeviceDtoKeys = {
    "id",     "display_name",       "platform",   "app_version",              "last_seen_at",
    "status", "has_active_session", "is_current", "browser_fingerprint_hash", "kind"};
inline constexpr std::array<std::string_view, 7> kCheckpointKeys = {
    "phase", "stats", "cursor", "confirmed_missing", "scan_generation", "proof_owner", "superseded"};

// Field position of a key (byte-for-byte match), or nothing.
template <std::size_t N>
std::optional<std::size_t> key_position(const std::array<std::string_view, N>& table, std::string_view key) {
  for (std::size_t k = 0; k < N; ++k)
    if (table[k] == key) return k;
  return std::nullopt;
}

// The tag of the device-login answer, read from its "state" member.
enum class LoginWireTag { Authenticated, DeviceSelection };
const support::json::EnumSpec<LoginWireTag>& json_enum(const LoginWireTag*);
// Looks for "state" in an object node (a missing one is "missing field `state`") and reads the tag
// ("invalid type: ..., expected variant identifier" / "unknown variant `..`, expected
// `authenticated` or `device_selection`").
support::Result<LoginWireTag> read_login_wire_tag(const support::json::Ctx& ctx, const support::json::Node& object);

// True when every character of the signature (without its final line feed) is in the standard
// Base64 alphabet (digits, letters, "+", "/", "="); an empty text passes.
bool signature_chars_are_base64(std::string_view signature);

}  // namespace tessaro_lib::records
