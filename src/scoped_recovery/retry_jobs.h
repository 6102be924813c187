// Scoped retry jobs: one open `scoped_subtree_resync` job per directory and scope. Unreadable
// ranges are merged into them with back-off, handed over when their job ends, and pulled forward
// when fresh evidence arrives.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

struct ScopedResyncOutcome {
  int64_t job_id = 0;
  bool created = false;
};

// Path keys compared as the database compares them: `path` equals `base` or lies below it.
bool path_is_within(std::string_view path, std::string_view base);
std::string scope_path_key(std::string_view scope);
// "scoped_subtree_resync:<dir>:<sha256 hex of the scope key>".
std::string scoped_resync_dedupe_key(int64_t dir_id, std::string_view scope);
// The scope must be the root or lie below it, with no "." or ".." component:
// "SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=...|scope=..." otherwise.
support::Status check_scope_inside_managed_root(std::string_view root, std::string_view scope);

// Finds and renews, or creates, the directory's open job for the scope, on the caller's
// connection and inside its transaction.
support::Result<ScopedResyncOutcome> enqueue_scoped_subtree_resync(support::sqlite::Connection& c, int64_t dir_id,
                                                                   std::string_view scope, std::string_view reason);
// The slot form: {"dir_id", "scope_path", "reason"}.
support::Result<std::pair<int64_t, bool>> enqueue_scoped_subtree_resync_request(support::sqlite::Connection& c,
                                                                                const std::string& request_json);

// The watcher's request when it stops following a noisy part of a tree: a scoped resync of the
// scope once the suppression ends, carrying the paths it saw change.
struct ChurnResyncRequest {
  int64_t dir_id = 0;
  std::string root_path;
  std::string scope_path;
  std::string source_bucket_key;
  std::string reason = "high_churn_suppression";
  std::vector<std::string> dirty_paths;
  bool dirty_paths_overflow = false;
  int64_t suppressed_until = 0;  // Unix seconds
  int64_t now = 0;               // Unix seconds
  // The suppression ended before its time (the burst is over): an open job runs at the new,
  // earlier time rather than the later one it was written with.
  bool bring_forward = false;
};
struct ChurnResyncOutcome {
  int64_t job_id = 0;
  bool scoped = true;
  bool dirty_paths_overflow = false;
  bool created = false;
};
// Creates or renews the directory's job for the scope in its own transaction; the caller runs it
// under the busy retry.
support::Result<ChurnResyncOutcome> write_high_churn_resync(support::sqlite::Connection& c,
                                                           const ChurnResyncRequest& request);

// Merges one range into its retry job (caller's transaction); returns the retry job's id.
support::Result<int64_t> merge_range_into_job(support::sqlite::Connection& c, int64_t dir_id, int64_t origin_job_id,
                                              const IncompleteRange& range, int64_t retry_count,
                                              const PhysicalChangePayload& incoming, int64_t now);
// Every range of the job to a retry job, with the job's retry count + 1.
support::Status hand_off_job_ranges(support::sqlite::Connection& c, int64_t job_id, int64_t dir_id,
                                    int64_t retry_count, const PhysicalChangePayload& changes, int64_t now);
// A scoped job cut off during its walk: 'completed_with_errors' / 'interrupted', its scope one
// range handed to a successor due at once (caller's transaction).
support::Status interrupt_scoped_job(support::sqlite::Connection& c, int64_t job_id, const nlohmann::json& payload,
                                     int64_t now);
// Waiting range retries of the directory whose scope overlaps the path become due now.
support::Result<bool> advance_scoped_retries_for_dir(support::sqlite::Connection& c, int64_t dir_id,
                                                     std::string_view path, int64_t now);

}  // namespace tessaro_lib::scoped_recovery
