// Writers that run under the busy retry: finishing scan jobs and scoped resync requests, the
// directory removal behind the three pause gates, and the settlement of a committed full-text
// batch. The ledger, pipeline and watcher operations these call are installed by their owners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scanner/sqlite_retry.h"
#include "records/scan.h"
#include "scoped_recovery/types.h"
#include "exclusion/gitignore.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner {

using ScanStats = records::ScanStats;
using JobClaim = scoped_recovery::DirectoryScanClaim;
struct JobLease {
  int64_t job_id = 0;
  int64_t generation = 0;
  std::optional<int64_t> dir_id;
  std::optional<std::string> text;
  bool replace_on_transient = false;
};
struct ScanJobOutcome {
  enum class Kind { Completed, Failed, RetryLater, RequeueReplacement } kind = Kind::Failed;
  ScanStats stats;
  std::string reason;
  int64_t at_ms = 0;  // RetryLater: when the outcome was built
};
struct ChildFinish {
  std::string text;
  int64_t dir_id = 0;
  std::optional<ScanStats> stats;
  std::optional<std::string> error;
};
struct ScanJobRunContext {
  std::optional<JobLease> own_lease;
  std::optional<JobLease> parent_lease;
  std::optional<ScanJobOutcome> pending_outcome;
  std::optional<gitignore::GitignoreContext> filter_cache;
};

// The scan-job ledger and coordinator operations the finishing routines call.
struct ScanJobLedger {
  std::function<support::Status(const JobClaim&, const std::optional<ScanStats>&, const std::optional<std::string>&)>
      finish_direct;
  std::function<support::Status(const JobClaim&, const ScanJobOutcome&)> finish_scan_job;
  std::function<support::Status(const JobLease& parent, ScanJobRunContext&, const ChildFinish&)> finish_child_job;
  std::function<void(int64_t job_id)> forget_active_job;
  std::function<support::Result<std::pair<int64_t, bool>>(support::sqlite::Connection&, const std::string& request_json)>
      enqueue_scoped_subtree_resync;
};
void set_scan_job_ledger(ScanJobLedger ledger);
// Tests replace the sleeps of the retry.
void set_retry_sleep(sqlite_retry::SleepFn sleep);

namespace scan {
support::Result<int64_t> clean_excluded_under_root(ScanJobRunContext& ctx, int64_t dir_id, const std::string& root);
}  // namespace scan

namespace sqlite_retry {
ScanJobOutcome build_outcome(const JobLease& own, const std::optional<ScanStats>& stats,
                             const std::optional<std::string>& error);
support::Status finish_scan_job(ScanJobRunContext& ctx, const JobClaim& claim, const std::optional<ScanStats>& stats,
                                const std::optional<std::string>& error);
support::Status finish_scan_job_simple(const JobClaim& claim, const ScanStats& stats);
// The completed-walk record on a given connection (one IMMEDIATE transaction).
support::Status record_completed_walk(support::sqlite::Connection& conn, const JobClaim& claim, const ScanStats& stats);
support::Result<std::pair<int64_t, bool>> enqueue_scoped_resync(const std::string& request_json);
support::Result<int64_t> enqueue_scoped_resync_job_id(const std::string& request_json);

// ---- pause gates ----
class PauseGate {
 public:
  // `acquire` performs the pause and returns the matching resume.
  explicit PauseGate(std::function<std::function<void()>()> acquire) : acquire_(std::move(acquire)) {}
  uint64_t holders() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  friend std::shared_ptr<PauseGate> acquire_write_slot(const std::shared_ptr<PauseGate>& gate);
  friend void release_write_slot(const std::shared_ptr<PauseGate>& slot);
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::function<std::function<void()>()> acquire_;
  std::function<void()> guard_;
};
using Slot = std::shared_ptr<PauseGate>;
Slot acquire_write_slot(const std::shared_ptr<PauseGate>& gate);
void release_write_slot(const Slot& slot);
void release_write_slot_shared(Slot& slot);

std::shared_ptr<PauseGate> watcher_pause_gate();
std::shared_ptr<PauseGate> fts_pause_gate();
std::shared_ptr<PauseGate> index_write_freeze_gate();
// The process-wide depths the gates move.
uint32_t fts_daemon_pause_depth();
uint32_t index_write_freeze_count();
// The watcher installs its pause and resume here.
void set_watcher_pause_hooks(std::function<void()> pause, std::function<void()> resume);

struct WriteSlots {
  Slot freeze, fts, watcher;
};
WriteSlots acquire_write_slots(bool with_watcher);
void drop_write_slots(WriteSlots& slots);
}  // namespace sqlite_retry

// The full-text pipeline's waits before a directory removal.
struct QuiesceSteps {
  std::function<support::Result<sqlite_retry::Slot>()> wait_for_handoff_drain;
  std::function<support::Status()> drain_and_request;
};
void set_quiesce_steps(QuiesceSteps steps);
support::Status remove_scan_directory_quiesced(int64_t dir_id);

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scanner::fts {

struct ClaimedTask {
  int64_t file_id = 0;
  std::string claim_id;
  int64_t attempt_id = 0;
};
enum class CommitFailure { SendFailed, EngineError, RecvFailed };
const char* failure_name(CommitFailure f);
struct CommitSettlement {
  enum class Kind { Settled, Reverted, NothingSettled } kind = Kind::NothingSettled;
  int64_t settled = 0;
  CommitFailure failure = CommitFailure::SendFailed;
};
// The task queue's two settling writes; each returns the number of tasks it changed.
struct SettlementWrites {
  std::function<support::sqlite::SqlResult<int64_t>(support::sqlite::Connection&, const std::vector<ClaimedTask>&,
                                                    int64_t now)>
      settle_commit_batch;
  std::function<support::sqlite::SqlResult<int64_t>(support::sqlite::Connection&, const std::vector<ClaimedTask>&,
                                                    std::string_view reason, int64_t now)>
      settle_commit_batch_retry;
  std::function<void()> wake_daemon;
};
void set_settlement_writes(SettlementWrites writes);

support::Result<CommitSettlement> settle_commit_success(support::sqlite::Connection& conn,
                                                        const std::vector<ClaimedTask>& batch);
support::Result<CommitSettlement> settle_claimed_commit(support::sqlite::Connection& conn,
                                                        std::vector<ClaimedTask> batch,
                                                        std::optional<CommitFailure> failure);

}  // namespace tessaro_lib::scanner::fts
