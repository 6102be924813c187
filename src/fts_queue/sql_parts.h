// Pieces shared by the queue's statements (inside the module only).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/sqlite.h"

namespace tessaro_lib::fts_queue {
struct UnclaimedTask;
}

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
// Rows of ?1 in the settlement's JSON form (as_read_row), never claimed and still as read.
inline constexpr const char* kAsReadSelect =
    "SELECT value->>0 AS k_file, value->>1 AS k_attempt, value->>2 AS k_version, value->>3 AS k_updated, "
    "value->>4 AS k_source, value->>5 AS k_hash, value->>6 AS k_status FROM json_each(?1)";
inline std::string as_read_rows() { return std::string("(") + kAsReadSelect + ") k"; }
// The same rows as a table k read once before the statement: as a subquery, each field is read
// from the JSON again wherever the statement names it, a row's text parsed a dozen times.
inline std::string as_read_table() { return std::string("WITH k AS MATERIALIZED (") + kAsReadSelect + ") "; }
inline constexpr const char* kAsRead =
    "file_fts_tasks.file_id = k.k_file AND +file_fts_tasks.claim_id IS NULL AND "
    "+file_fts_tasks.status = k.k_status AND +file_fts_tasks.attempt_id = k.k_attempt AND "
    "+file_fts_tasks.observed_file_state_version = k.k_version AND +file_fts_tasks.updated_at = k.k_updated AND "
    "+file_fts_tasks.source = k.k_source";
// [file id, attempt, version, updated_at, source, hash, status read]; the hash null for a file
// read by name only.
nlohmann::json as_read_row(int64_t file_id, int64_t attempt_id, const UnclaimedTask& read,
                           const std::optional<std::string>& hash = std::nullopt);
// Unclaimed rows still as read whose file moved on to a version nobody queued take that version
// and stay pending, so that a claim can take them. ?1: the settlement's JSON rows; ?2: now.
const std::string& follow_unclaimed_sql();
inline constexpr const char* kClearClaim =
    "claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, actor_dead_failures = 0";
inline constexpr const char* kClearFailure =
    "failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL";

// The rows of a batch in one statement: ?1 is a JSON array of [file id, claim id, attempt, a, b,
// c, d], the last four as the statement needs them. A statement on the task table pays a fixed
// cost for the table's triggers once, however many rows it writes.
inline constexpr const char* kBatchRows =
    "(SELECT value->>0 AS k_file, value->>1 AS k_claim, value->>2 AS k_attempt, value->>3 AS k_a, "
    "value->>4 AS k_b, value->>5 AS k_c, value->>6 AS k_d FROM json_each(?1)) k";
// The task row is the one the batch row's claim names. The `+` keeps every column but the key
// off the indexes, and with it the batch's rows in the outer loop: on the claim or status index
// the planner runs through the whole array once per task.
inline constexpr const char* kBatchClaim =
    "file_fts_tasks.file_id = k.k_file AND +claim_id = k.k_claim AND +attempt_id = k.k_attempt";

// Runs `sql` (cached) and gives back the two integer columns of each row it returns, the first
// (the file id of a changed row) as the key: RETURNING gives its rows in no set order.
support::sqlite::SqlResult<std::unordered_map<int64_t, int64_t>> returned_rows(support::sqlite::Connection& conn,
                                                                               const std::string& sql,
                                                                               const support::sqlite::Params& params);

// Calls fn(begin, end) for each run of [0, n) in which no file id repeats, in order. Within a run
// every row is a different file, so one statement per run writes what one statement per row
// would; a file met again starts the next run, after the first one's rows are written.
template <class FileId, class Fn>
support::Status for_each_distinct_run(std::size_t n, FileId file_id, Fn fn) {
  std::unordered_set<int64_t> seen;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && seen.insert(file_id(i)).second) continue;
    if (i > begin) {
      support::Status r = fn(begin, i);
      if (!r.ok()) return r;
    }
    seen.clear();
    if (i < n) seen.insert(file_id(i));
    begin = i;
  }
  return {};
}

inline int64_t micros_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

// An optional '+' or '-', then one or more digits and nothing else, within 64 bits.
std::optional<int64_t> parse_i64_strict(std::string_view text);

}  // namespace tessaro_lib::fts_queue::detail
