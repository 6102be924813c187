// Identities under which scan jobs write their progress, and the record of a part of a tree that a
// walk could not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro_lib::scoped_recovery {

// A running scoped job: the owner written when it was claimed and the epoch of its in-flight
// change list (none when it carries none).
struct ScopedJobLease {
  int64_t job_id = 0;
  std::string lease_owner;
  std::optional<int64_t> inflight_epoch;
};

// A running directory job: it owns its directory while the directory names it at this generation.
struct DirectoryScanClaim {
  int64_t job_id = 0;
  int64_t dir_id = 0;
  int64_t generation = 0;
};

// One part of a tree a walk could not read.
struct IncompleteRange {
  std::string path;
  std::string scope_kind;     // "subtree" or "file"
  std::string failure_stage;  // "read_dir", "metadata", "rules", "probe", "scan", ...
  std::string reason_code;
  std::optional<int32_t> os_error_code;
  bool operator==(const IncompleteRange&) const = default;
};

// ENOENT, ENOTDIR: "SCAN_PATH_UNAVAILABLE"; EACCES, EPERM: "SCAN_ACCESS_DENIED"; others
// "SCAN_IO_UNAVAILABLE".
const char* reason_for_errno(int code);
IncompleteRange io_error_range(const std::string& path, const std::string& scope_kind, const std::string& stage,
                               int code);

// Unix seconds; 0 before the epoch.
int64_t now_secs();

// Back-off of a retry job by retry count: 60, 60, 300, 900, then 1800 seconds.
int64_t retry_backoff_secs(int64_t retry_count);

inline constexpr const char* kRecoveryTarget = "tessaro_lib::scanner::scan::recovery";

}  // namespace tessaro_lib::scoped_recovery
