// Pieces shared by the queue's statements (inside the module only).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaro_lib::fts_queue::detail {

// The file row is active / active at the task's observed version.
inline constexpr const char* kFileActive =
    "EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active')";
inline constexpr const char* kFileUnchanged =
    "EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active' AND "
    "f.state_version = file_fts_tasks.observed_file_state_version)";
// The active file's version, or the task's old one.
inline constexpr const char* kActiveVersion =
    "COALESCE((SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active'), "
    "observed_file_state_version)";
inline constexpr const char* kClearClaim =
    "claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, actor_dead_failures = 0";
inline constexpr const char* kClearFailure =
    "failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL";

// An optional '+' or '-', then one or more digits and nothing else, within 64 bits.
std::optional<int64_t> parse_i64_strict(std::string_view text);

}  // namespace tessaro_lib::fts_queue::detail
