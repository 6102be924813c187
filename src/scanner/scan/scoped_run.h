// One turn of a durable scoped subtree job: the probe of its scope, the claim under a fresh
// lease, the walk of the scope (or its one file), the cleanup of rows it did not see and the
// settlement that hands unreadable parts on to retry jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scanner/scan/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {
struct ScopedJobLease;
}

namespace tessaro_lib::scanner::scan {

struct ScopedClaim {
  enum class Kind { Claimed, Deferred, Observing, Settled } kind = Kind::Deferred;
  int64_t job_id = 0;
  std::string lease_owner;
  std::optional<int64_t> epoch;
};

// The watcher's view of the change bucket a job came from.
struct SourceBucketSnapshot {
  enum class State : uint8_t { Watched = 0, Suppressed = 1, Absent = 2 };
  uint64_t pending_len = 0;
  uint64_t event_count = 0;
  uint64_t unique_paths = 0;
  State state = State::Absent;
  // Until the counts above stop counting (0: not known).
  int64_t window_left_ms = 0;
};
// (directory id, scope path, the payload's source bucket key) -> the bucket's snapshot.
using BucketView = std::function<SourceBucketSnapshot(int64_t dir_id, const std::string& scope,
                                                      const std::optional<std::string>& source_bucket_key)>;

// "scoped-resync:<pid>:<job>:<sequence>".
std::string scoped_lease_owner(int64_t job_id);
// Waits 5 s behind a directory scan that holds the barrier or runs, 10 s while its bucket is
// busy; without a bucket it first observes the scope for 10 s. Otherwise moves the due job to
// 'running' with a one-hour lease; a fresh run takes its change lists in flight and queues the
// files they name (the whole scope on overflow) for the full-text index again.
support::Result<ScopedClaim> claim_scoped_job(support::sqlite::Connection& c, int64_t job_id, int64_t now,
                                              const SourceBucketSnapshot& bucket);

// Opens the cleanup of a walked scope: the cleanup checkpoint of the lease with the walk's counts.
// When the walk left parts unread and the scope itself is now gone below a root that can still
// be read (and is not empty, or emptied on the volume the managed directory `dir_id`'s files were
// seen on), the job's ranges are dropped and the checkpoint says the scope is confirmed missing; a
// probe that fails proves nothing.
support::Result<records::Checkpoint> confirm_missing_paths(support::sqlite::Connection& c, platform::FileSystem& fs,
                                                           const scoped_recovery::ScopedJobLease& lease,
                                                           const std::string& root, const std::string& scope,
                                                           int64_t dir_id, const ScanStats& stats, bool complete);

// The coordinator's codes: 0 completed, 1 partial retry queued, 2 retry scheduled, 3 failed,
// 4 nothing to report.
struct ScopedRunResult {
  int code = 4;
  std::string message;
  bool retry_persisted = false;
};
// `bucket` is the watcher's view (none: every bucket absent).
support::Result<ScopedRunResult> run_scoped_subtree_job(const ScanServices& services, int64_t job_id,
                                                        const BucketView& bucket = {});
// Runs the open scoped resync of a directory and scope now, on the calling thread. The start is
// reported first, whatever follows. "SCAN_JOB_NOT_FOUND" without an open job,
// "SCAN_JOB_RETRY_SCHEDULED" when the job must wait (a full scan holds the directory, or it is not
// due yet), "SCAN_JOB_FAILED" when it failed; a job that had already ended is success.
support::Status run_scoped_resync_for_path(const ScanServices& services, int64_t dir_id, const std::string& scope,
                                           const std::function<void(const std::string& scope, int64_t dir_id)>& report_start);
// The end of a run that failed after its claim, under its lease: a checkpointed job waits as
// 'unreachable' and resumes at its cursor; otherwise the changes it took on go back to pending and
// a transient error parks it 'unreachable' (5 s x min(retry_count + 1, 12)), any other fails it.
support::Result<ScopedRunResult> finish_failed_scoped_run(support::sqlite::Connection& c,
                                                          const scoped_recovery::ScopedJobLease& lease,
                                                          const std::string& error);

}  // namespace tessaro_lib::scanner::scan
