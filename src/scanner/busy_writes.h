// Writers that run under the busy retry: finishing scan jobs and scoped resync requests, the
// directory removal behind the three pause gates, and the settlement of a committed full-text
// batch. The ledger, pipeline and watcher operations these call are handed in by their owners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fts_queue/fts_queue.h"
#include "scanner/sqlite_retry.h"
#include "records/scan.h"
#include "scoped_recovery/types.h"
#include "support/clock.h"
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

namespace scan {
support::Result<int64_t> clean_excluded_under_root(ScanJobRunContext& ctx, int64_t dir_id, const std::string& root);
}  // namespace scan

namespace sqlite_retry {
ScanJobOutcome build_outcome(const JobLease& own, const std::optional<ScanStats>& stats,
                             const std::optional<std::string>& error);
// The completed-walk record on a given connection (one IMMEDIATE transaction).
support::Status record_completed_walk(support::sqlite::Connection& conn, const JobClaim& claim, const ScanStats& stats);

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

// The daemon's pause and the index write freeze are process-wide counters; the watcher's gate
// belongs to the busy writers' service (`BusyWrites::watcher_gate`).
std::shared_ptr<PauseGate> fts_pause_gate();
std::shared_ptr<PauseGate> index_write_freeze_gate();
// The process-wide depths the gates move.
uint32_t fts_daemon_pause_depth();
uint32_t index_write_freeze_count();

struct WriteSlots {
  Slot freeze, fts, watcher;
};
// Gates 1 and 2, and the watcher's gate when one is given.
WriteSlots acquire_write_slots(const std::shared_ptr<PauseGate>& watcher_gate);
void drop_write_slots(WriteSlots& slots);
// The write slots of one owner, released (gate 1, 2, 3) when it goes out of scope, on every path.
class HeldWriteSlots {
 public:
  explicit HeldWriteSlots(const std::shared_ptr<PauseGate>& watcher_gate) : slots_(acquire_write_slots(watcher_gate)) {}
  ~HeldWriteSlots() { drop_write_slots(slots_); }
  HeldWriteSlots(const HeldWriteSlots&) = delete;
  HeldWriteSlots& operator=(const HeldWriteSlots&) = delete;

 private:
  WriteSlots slots_;
};
}  // namespace sqlite_retry

// The full-text pipeline's waits before a directory removal.
struct QuiesceSteps {
  std::function<support::Result<sqlite_retry::Slot>()> wait_for_handoff_drain;
  std::function<support::Status()> drain_and_request;
};

// What the busy writers call, handed in by the owners when the application is set up.
struct BusyWritesDeps {
  ScanJobLedger ledger;
  QuiesceSteps quiesce;
  // Pauses the watcher and returns its resume; none: there is no watcher to pause.
  std::function<std::function<void()>()> pause_watcher;
  // The retry's sleeps (tests count them); none: the thread sleeps.
  sqlite_retry::SleepFn sleep;
};

// The busy writers as a service of the application's managed state.
class BusyWrites {
 public:
  static constexpr const char* kManagedKind = "scanner_busy_writes";
  explicit BusyWrites(BusyWritesDeps deps = {});

  // Gate 3: pauses the watcher while a writer holds it.
  const std::shared_ptr<sqlite_retry::PauseGate>& watcher_gate() const { return watcher_gate_; }
  sqlite_retry::SleepFn retry_sleep() const;

  support::Status finish_scan_job(ScanJobRunContext& ctx, const JobClaim& claim, const std::optional<ScanStats>& stats,
                                  const std::optional<std::string>& error) const;
  support::Status finish_scan_job_simple(const JobClaim& claim, const ScanStats& stats) const;
  support::Result<std::pair<int64_t, bool>> enqueue_scoped_resync(const std::string& request_json) const;
  support::Result<int64_t> enqueue_scoped_resync_job_id(const std::string& request_json) const;
  // Lets in-flight full-text work finish and settles it with the index actor (the drain step);
  // nothing to drain when no pipeline runs.
  support::Status drain_fts_pipeline() const;
  support::Status remove_scan_directory_quiesced(int64_t dir_id) const;

 private:
  BusyWritesDeps deps_;
  std::shared_ptr<sqlite_retry::PauseGate> watcher_gate_;
};

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scanner::fts {

using fts_queue::FtsCommitEntry;
enum class CommitFailure { SendFailed, EngineError, RecvFailed };
const char* failure_name(CommitFailure f);
// Once per batch: no task settled (the claims went stale), the tasks settled, or the batch handed
// back to the queue after a failed index commit.
struct CommitSettlement {
  enum class Kind { StaleNoop, MarkedSuccess, Reverted } kind = Kind::StaleNoop;
  uint64_t settled = 0;
  CommitFailure failure = CommitFailure::SendFailed;  // Reverted
};
// The task queue's two settling writes (the queue's own unless replaced), the daemon's wake and
// the retry's sleeps (the thread's unless replaced).
struct SettlementWrites {
  std::function<support::sqlite::SqlResult<uint64_t>(support::sqlite::Connection&, const std::vector<FtsCommitEntry>&,
                                                     int64_t now)>
      settle_commit_batch;
  std::function<support::sqlite::SqlResult<uint64_t>(support::sqlite::Connection&, const std::vector<FtsCommitEntry>&,
                                                     std::string_view reason, int64_t now)>
      settle_commit_batch_retry;
  std::function<void()> wake_daemon;
  sqlite_retry::SleepFn sleep;
};

// Settles (or, with a failure, reverts) the batch under the busy retry, then wakes the daemon.
// `clock` stamps the settlement.
support::Result<CommitSettlement> settle_claimed_commit(support::sqlite::Connection& conn,
                                                        std::vector<FtsCommitEntry> batch,
                                                        std::optional<CommitFailure> failure,
                                                        const SettlementWrites& writes = {},
                                                        const support::Clock& clock = *support::Clock::real());

}  // namespace tessaro_lib::scanner::fts
