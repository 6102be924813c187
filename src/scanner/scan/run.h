// A directory scan run: the loop that drives the walk, commits batches of files, records
// unreadable places as incomplete ranges, reports progress (renewing the job's lease), and the
// completion that writes the completed-walk marker, finishes the job and settles its orphans.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scanner/busy_writes.h"
#include "scanner/scan/types.h"
#include "scanner/scan/walk.h"
#include "support/result.h"

namespace tessaro_lib::database {
class SpaceReserve;
}

namespace tessaro_lib::scanner::scan {

struct ProgressSample {
  std::string current_path;
  double elapsed_secs = 0;
  double estimated_remaining_secs = 0;
  uint32_t completed_dirs = 0;
  uint32_t total_dirs = 1;
  uint32_t processed_files = 0;
  uint32_t errors = 0;
  // The managed directory's id (all-scan children, in-process scans) or a text naming it.
  std::variant<int64_t, std::string> directory;
};

class ScanProgressSink {
 public:
  virtual ~ScanProgressSink() = default;
  virtual support::Status report(const ProgressSample& sample) = 0;
};

struct ScanContext;

// The scan-job ledger as the run sees it; the coordinator hands in its own.
class ScanLedger {
 public:
  virtual ~ScanLedger() = default;
  // One job's lease (directory jobs).
  virtual support::Result<bool> renew_lease(const JobLease& job, int64_t now_ms, int64_t expiry_ms) = 0;
  // An all-scan child and its parent.
  virtual support::Result<bool> renew_child_and_parent_leases(const JobLease& parent, const JobLease& child,
                                                              int64_t now_ms, int64_t expiry_ms) = 0;
  // The completed-walk marker, with the busy retry.
  virtual support::Status record_completed_walk(const JobClaim& job, const ScanStats& stats) = 0;
  // The job's final outcome under its lease (or, for a job without one, the direct finish).
  virtual support::Status finish_scan_job(ScanContext& ctx, const std::optional<ScanStats>& stats,
                                          const std::optional<std::string>& error) = 0;
  virtual support::Result<uint32_t> settle_orphan_adoption(const JobClaim& job) = 0;
  virtual void remember_active_job(int64_t job_id) = 0;
};

struct ScanRuntime {
  ScanServices services;
  ScanLedger* ledger = nullptr;
  // The full-text barrier run before planning when no plan was given.
  std::function<support::Status()> drain_and_request;
  // The tokenizer's dictionary version (0 until there is a tokenizer).
  std::function<uint32_t()> current_dict_version;
  // The watcher's map of scan generations.
  std::function<void(int64_t dir_id, int64_t generation)> record_scan_generation;
  // The jobs this process runs (none given: no job of this process holds a directory).
  std::function<bool(int64_t job_id)> is_active_job;
  std::function<void(int64_t job_id)> remember_active_job;
  std::function<void(int64_t job_id)> forget_active_job;
  // The busy writers' watcher gate (none: no watcher is paused).
  std::shared_ptr<sqlite_retry::PauseGate> watcher_gate;
  // Given back to record a job's end when the disk has filled (none: nothing held).
  std::shared_ptr<database::SpaceReserve> reserve;
};

struct ScanContext {
  JobClaim claim;  // job id, directory, generation
  std::optional<int64_t> dir_id;
  std::optional<std::string> root_path;
  ScanJobRunContext run;  // the leases and the cached filter of the run
  std::shared_ptr<void> host_handle;
  // An all-scan child reports against the whole run.
  struct AllScan {
    uint32_t offset = 0;
    uint32_t total = 1;
  };
  std::optional<AllScan> all_scan;
  int64_t last_renewal_ms = 0;
  // Filled by the run: the time from its start to the end of planning.
  std::chrono::nanoseconds progress_plan_elapsed{0};
};

// ---- batches, ranges, progress -----------------------------------------------------------
// Entries that wait for a row's removal to settle are left in `batch` for the next call; with
// `last` the call waits until every entry is written.
support::Result<std::chrono::nanoseconds> commit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                            std::vector<ScanBatchEntry>& batch, uint64_t batch_no,
                                                            ScanStats& stats, std::optional<int64_t> job_id,
                                                            int64_t seen_at, bool last = false);
// `record` stores the ranges and returns the job's range count.
using RangeRecorder = std::function<support::Result<uint32_t>(const std::vector<RangeFailure>&)>;
support::Status flush_incomplete_ranges(const RangeRecorder& record, std::vector<RangeFailure>& ranges,
                                        ScanStats& stats, uint32_t& last_recorded);
ProgressSample make_progress_sample(uint32_t done, uint32_t offset, uint32_t total, const std::string& current_path,
                                    std::chrono::steady_clock::time_point walk_started, const ScanStats& stats);
// Renews when more than 9999 ms passed since the last renewal; records the attempt either way.
void renew_job_lease_if_due(ScanLedger& ledger, ScanContext& ctx, int64_t now_ms);

std::string strip_verbatim_prefix(std::string_view text);
std::string directory_scan_run_id(int64_t dir_id);
// 0ns, 350ms, 1.204s: the unit that fits, no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// ---- the runs ------------------------------------------------------------------------------
support::Result<ScanStats> run_directory_scan_job(const ScanRuntime& rt, ScanContext& ctx,
                                                  std::optional<DirectoryProgressPlan> prior_plan,
                                                  ScanProgressSink& sink);
DirectoryProgressPlan count_directories(const ScanRuntime& rt, ScanContext& ctx, const std::string& root);

}  // namespace tessaro_lib::scanner::scan

namespace tessaro_lib::db_ops {
struct ScanDirectory;
}

namespace tessaro_lib::scanner::scan {

struct InProcessRequest {
  const db_ops::ScanDirectory* directory = nullptr;
  DirectoryProgressPlan plan;
  uint32_t offset = 0;
  uint32_t run_total = 1;
};
// Starts a 'directory_scan' job that owns the directory: refused while a scoped job runs there
// ("SCOPED_SCAN_BARRIER|...") or while the holder is a job of this process ("ACTIVE_SCAN_JOB|...");
// a dead holder and older open jobs of the directory are canceled ('recovered'); the generation
// goes up by one.
support::Result<JobClaim> start_directory_scan_job(const ScanRuntime& rt, int64_t dir_id, const std::string& root);
// One managed directory scanned as its own directory job, outside the coordinator: rows are
// marked seen by the job, unreadable places recorded as its ranges and handed to scoped retries
// when it finishes.
support::Result<ScanStats> scan_directory_in_process(const ScanRuntime& rt, ScanContext& ctx,
                                                     const InProcessRequest& request, ScanProgressSink& sink);
// Every enabled managed directory in turn under the shared write slots, with one progress total.
support::Result<std::vector<records::ScanResult>> scan_all_managed_directories(const ScanRuntime& rt,
                                                                               ScanContext& ctx,
                                                                               ScanProgressSink& sink);

}  // namespace tessaro_lib::scanner::scan
