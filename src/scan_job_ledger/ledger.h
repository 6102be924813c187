// The durable scan-job ledger: every scan is a `scan_jobs` row that survives restarts. A worker
// changes a running job only while it holds the job's lease, and every leased write repeats the
// lease in its WHERE clause, so a worker that lost its lease can never finish a job twice.
//
// The operations without "_in_transaction" in their name that Parts of a larger write use
// (enqueue, start, lease checks, payload reads, supersession, barrier release) expect the caller
// to have begun an IMMEDIATE transaction; the others open their own through the Transaction
// guard. Times are Unix milliseconds unless a name says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/scan.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scan_job_ledger {

using Connection = support::sqlite::Connection;
using records::ScanResult;
using records::ScanStats;
using support::Result;
using support::Status;

// Values below this are whole seconds, values from it up milliseconds (rows of other writers).
inline constexpr int64_t kMillisecondCutoff = 100'000'000'000;
inline constexpr int64_t kLeaseMs = 3'600'000;
inline constexpr int64_t kLeaseRenewEveryMs = 10'000;

// Wall-clock milliseconds / seconds since the Unix epoch; 0 before it.
int64_t unix_time_ms();
int64_t unix_time_secs();
// A stored time of either unit as milliseconds (saturating).
int64_t as_millis(int64_t stored);
// a + b, saturating at the 64-bit limits.
int64_t sat_add(int64_t a, int64_t b);
// The ledger's retry back-off for a job that has been retried `retry_count` times.
int64_t retry_backoff_ms(int64_t retry_count);

enum class ScanJobSource { UserRequested, AllScan, System };
const char* source_text(ScanJobSource s);
std::optional<ScanJobSource> source_from_text(std::string_view s);

struct ScanJobClaim {
  std::optional<int64_t> parent_job_id;
  std::optional<int64_t> dir_id;
  std::string lease_owner;
  std::optional<std::string> root_path;
  int64_t job_id = 0;
  int64_t generation = 0;
  bool is_resync = false;
  ScanJobSource source = ScanJobSource::System;
};

struct ScanJobLeaseRequest {
  std::string lease_owner;
  int64_t now_ms = 0;
  int64_t lease_expires_at_ms = 0;
};

struct ScanJobFinish {
  enum class Kind { Completed, QueueReplacement, StaleRetry, Failed } kind = Kind::Failed;
  ScanStats stats;
  std::string reason_code;
  int64_t requested_at_ms = 0;
  static ScanJobFinish completed(ScanStats s) { return {Kind::Completed, s, {}, 0}; }
  static ScanJobFinish queue_replacement(std::string reason, int64_t at) {
    return {Kind::QueueReplacement, {}, std::move(reason), at};
  }
  static ScanJobFinish stale_retry(std::string reason) { return {Kind::StaleRetry, {}, std::move(reason), 0}; }
  static ScanJobFinish failed(std::string reason) { return {Kind::Failed, {}, std::move(reason), 0}; }
};

struct ScanJobResolution {
  enum class Kind { Completed, Queued, Failed } kind = Kind::Failed;
  ScanStats stats;
  int64_t replacement_job_id = 0;
  std::string reason_code;
  bool operator==(const ScanJobResolution&) const = default;
};

struct DirectoryScanRequest {
  std::string root_path;
  int64_t dir_id = 0;
  int64_t requested_at_ms = 0;
  bool is_resync = false;
  ScanJobSource source = ScanJobSource::UserRequested;
};

struct RequeuedJob {
  std::string reason_code;
  int64_t job_id = 0;
};

enum class UnclaimedFailOutcome { Failed, AlreadyTerminal, NotFound, StillActive };

struct AllScanRequest {
  struct Directory {
    int64_t dir_id = 0;
    std::string path;
  };
  std::vector<Directory> directories;
  int64_t requested_at_ms = 0;
};
struct AllScanCreation {
  bool created = false;  // false: an open all_scan already exists (its id is not returned)
  int64_t parent_job_id = 0;
};
struct AllScanChild {
  int64_t id = 0;
  int64_t parent_job_id = 0;
  int64_t sequence_no = 0;
  int64_t dir_id = 0;
  std::string root_path;
};
struct AllScanAggregate {
  std::vector<ScanResult> results;
  bool has_errors = false;
};

// ---- payloads ----
nlohmann::json build_directory_payload(bool is_resync, int64_t dir_id, std::string_view path, ScanJobSource source,
                                       int64_t requested_at_ms);
nlohmann::json initial_resync_payload(int64_t dir_id, std::string_view path, int64_t requested_at_ms);
// Compact, keys sorted.
std::string serialize_payload(const nlohmann::json& payload);
// "{prefix}-{number}-{pid}-{unix nanoseconds}".
std::string make_run_id(std::string_view prefix, int64_t number);

// ---- inside the caller's IMMEDIATE transaction ----
Result<std::pair<int64_t, bool>> enqueue_directory_scan(Connection& c, const DirectoryScanRequest& req);
Result<std::optional<ScanJobClaim>> start_job(Connection& c, int64_t job_id, std::optional<int64_t> parent,
                                              const ScanJobLeaseRequest& lease);
Status ensure_job_lease(Connection& c, const ScanJobClaim& claim);
Status ensure_all_scan_lease(Connection& c, const ScanJobClaim& parent, std::optional<int64_t> now_ms);
// A NULL payload reads as an empty object.
Result<nlohmann::json> load_job_payload(Connection& c, int64_t job_id);
Result<std::vector<ScanResult>> load_child_results(Connection& c, int64_t parent_id);
Status supersede_resync(Connection& c, const ScanJobClaim& claim, int64_t now_ms);
Status release_directory_barrier(Connection& c, const ScanJobClaim& claim);
// The successful end of a directory job hands its incomplete ranges over and queues the job's
// orphan adoption.
// The file-state task that adopts the files a finished scan did not see (one per job).
Status queue_orphan_adoption(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id);
Status hand_off_incomplete_ranges(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id);

// ---- directory jobs ----
// A job that holds a directory but belongs to no running work of this process (a run that died):
// set to `status`, phase 'recovered', and the directory released, in one IMMEDIATE transaction (the
// caller's when it has one).
// "SCAN_BARRIER_RECOVERY_MISMATCH|dir_id=..|job_id=.." when the directory no longer names it.
Status recover_directory_barrier(Connection& c, int64_t dir_id, int64_t job_id, int64_t now_secs,
                                 std::string_view status, std::string_view last_error);
// At start-up, before the coordinator runs: frees the barriers of jobs not in `is_active`, makes
// running directory resyncs and scoped jobs stale, interrupts scoped jobs cut off in their walk.
// Each job is recovered in its own transaction; one whose payload cannot be read is set
// 'failed' with "payload_status":"invalid" (logged) and the others go on.
Status recover_interrupted_scan_jobs(Connection& c, const std::function<bool(int64_t)>& is_active);
// At start-up, after the recovery: brings the change lists of every open scoped job within one
// job's and all jobs' bounds (earlier jobs keep theirs), writing only the jobs that change. A job
// whose payload cannot be read is set 'failed' with "payload_status":"invalid" and the others go on.
Status audit_physical_change_payloads(Connection& c);
Result<std::optional<std::string>> read_job_status(Connection& c, int64_t job_id);
Result<std::optional<ScanJobClaim>> start_job_in_transaction(Connection& c, int64_t job_id,
                                                             const ScanJobLeaseRequest& lease);
Result<std::pair<int64_t, bool>> enqueue_directory_scan_in_transaction(Connection& c, const DirectoryScanRequest& req);
Result<bool> renew_lease(Connection& c, const ScanJobClaim& claim, int64_t now_ms, int64_t expires_ms);
Status finish_scan_job(Connection& c, const ScanJobClaim& claim, const ScanJobFinish& finish);
Result<RequeuedJob> requeue_unclaimed_job(Connection& c, int64_t job_id, int64_t now_ms, std::string_view reason);
Result<UnclaimedFailOutcome> fail_unclaimed_directory_job(Connection& c, int64_t job_id, int64_t now_ms,
                                                          std::string_view reason);
Result<ScanJobResolution> read_job_resolution(Connection& c, int64_t job_id);

// ---- whole-library scans ----
Result<AllScanCreation> create_all_scan(Connection& c, const AllScanRequest& req);
Result<std::optional<int64_t>> find_open_all_scan(Connection& c);
Result<std::optional<int64_t>> select_due_all_scan(Connection& c, int64_t now_ms);
Result<std::vector<AllScanChild>> list_children(Connection& c, int64_t parent_id);
Result<std::optional<ScanJobClaim>> claim_next_child(Connection& c, const ScanJobClaim& parent,
                                                     const ScanJobLeaseRequest& lease);
Result<bool> renew_child_and_parent_leases(Connection& c, const ScanJobClaim& parent, const ScanJobClaim& child,
                                           int64_t now_ms, int64_t expires_ms);
Status finish_child_job(Connection& c, const ScanJobClaim& parent, const ScanJobClaim& child,
                        const ScanResult& result);
Result<AllScanAggregate> aggregate_children(Connection& c, const ScanJobClaim& parent);
Result<std::vector<ScanResult>> read_all_scan_results(Connection& c, int64_t parent_id);

}  // namespace tessaro_lib::scan_job_ledger
