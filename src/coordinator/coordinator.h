// The scan coordinator: no queue and no thread of its own. Durable work lives in `scan_jobs`; a
// pass, run on whichever thread asked for one, selects the most urgent due job and starts one job
// thread under the single scan-worker permit. The job thread's end releases the permit, which
// runs the next pass. The coordinator is a service built at start-up and registered in the
// application's managed state; every collaborator is handed in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/backoff.h"
#include "coordinator/deadline_scheduler.h"
#include "coordinator/incidents.h"
#include "coordinator/scan_progress.h"
#include "records/scan.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/scoped_fts_handoff.h"
#include "support/oneshot.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::coordinator {

using records::ScanResult;
using records::ScanStats;
using scan_job_ledger::ScanJobClaim;
using scan_job_ledger::ScanJobFinish;
using scan_job_ledger::ScanJobResolution;
using support::Result;
using support::Status;

inline constexpr const char* kManagedKind = "scan_coordinator_state";

enum class JobSource : uint8_t { Manual = 0, Resync = 1, Scoped = 2 };
const char* source_name(JobSource s);

// What the walk hands back for a claimed directory job. When the walk could not record the job's
// end itself, it returns that end, which the coordinator records later (the deferred finalizer).
struct WalkOutcome {
  Result<ScanStats> result = support::err("SCAN_JOB_FAILED");
  std::optional<ScanJobFinish> unrecorded_finish;
};

// The directory walk and admission, handed in by set-up.
class ScanWalker {
 public:
  virtual ~ScanWalker() = default;
  // Walks the claimed directory, renews the lease, finishes the job through the ledger and
  // settles its orphan adoption.
  virtual WalkOutcome run_directory_scan_job(const ScanJobClaim& claim, ScanProgressPublisher& progress) = 0;
  // Runs a durable all-scan parent and its children; one result per directory.
  virtual Result<std::vector<ScanResult>> run_all_scan_job(const ScanJobClaim& parent,
                                                           ScanProgressPublisher& progress) = 0;
  // Whether the database's disk has room for a scan again after the full disk stopped one; false
  // while it has none. A walk that cannot tell answers true: the scan then simply tries again.
  virtual Result<bool> room_for_scan() { return true; }
};

// A running scoped subtree job: its claim, probe and run belong to the scoped recovery.
class ScopedJobRunner {
 public:
  virtual ~ScopedJobRunner() = default;
  // 0 completed, 1 partial retry queued, 2 retry scheduled, 3 failed, 4 nothing to report.
  struct Resolution {
    int code = 4;
    std::string message;
    bool retry_persisted = false;
  };
  virtual Result<Resolution> run_scoped_job(int64_t job_id) = 0;
  // Claims and runs the open scoped resync of the directory and scope on the calling thread;
  // `report_start` hears of the start first, whatever follows.
  virtual Status run_scoped_resync_for_path(int64_t dir_id, const std::string& scope,
                                            const std::function<void(const std::string&, int64_t)>& report_start) = 0;
};

// Only these texts leave the coordinator; anything else becomes "SCAN_JOB_FAILED" and is logged.
std::string normalize_scan_failure(std::string error, std::string_view context);
std::vector<ScanResult> normalize_scan_all_results(std::vector<ScanResult> results);

// The ignore-file switch changed: every enabled managed directory gets one resync (merged into
// an open one), on the caller's connection and inside its transaction. True when there was at
// least one directory; the caller commits and then asks for a pass.
Result<bool> enqueue_gitignore_setting_resyncs(support::sqlite::Connection& conn);
// At start: what changed while the program did not run (or was lost at a crash before it reached
// `files`) is found by one resync of every enabled managed directory, run in the background by
// the passes that start with the run event. Its own transaction; answers the directory count.
Result<std::size_t> enqueue_startup_reconciliation(support::sqlite::Connection& conn);

// A top-level directory or scoped job that is due: queued, stale or unreachable, with a
// next_run_at in seconds up to `now_secs` or in milliseconds up to `now_ms`.
struct DueCandidate {
  int64_t id = 0;
  std::string kind;
  int64_t dir_id = 0;
  int64_t next_run_at = 0;
  int64_t priority = 0;
};
Result<std::vector<DueCandidate>> list_due_candidates(support::sqlite::Connection& conn, int64_t now_ms,
                                                      int64_t now_secs);
// The one to run first: the earliest due instant, then the higher priority, then the higher id.
const DueCandidate* pick_due_winner(const std::vector<DueCandidate>& candidates);

using ConnectionSource = std::function<Result<std::shared_ptr<support::sqlite::Connection>>()>;

struct CoordinatorDeps {
  ConnectionSource connection;  // pooled
  std::shared_ptr<ScanProgressPublisher> progress;
  std::shared_ptr<deadline_scheduler::DeadlineScheduler> scheduler;
  std::shared_ptr<scanner::ScopedFtsHandoff> handoff;
  std::shared_ptr<IncidentTable> incidents;
  std::shared_ptr<ScanWalker> walker;          // none: claimed jobs wait with a retry
  std::shared_ptr<ScopedJobRunner> scoped;     // none: scoped jobs are left to their runner
  std::function<void()> wake_file_state_worker;
  // The processing status is published at once (a job's end, a held flag let go); none: nothing.
  std::function<void()> publish_processing_status;
  std::function<std::string(int64_t dir_id)> directory_name;  // defaults to the path's last name
};

// How a manual scan started from a command ended.
struct ManualOutcome {
  enum class Kind { Completed, Queued, Failed } kind = Kind::Failed;
  ScanStats stats;
  int64_t job_id = 0;
  std::string text;  // reason code (Queued) or error (Failed)
};

struct ManualScanStart {
  enum class Kind { Started, Queued, Refused } kind = Kind::Refused;
  std::shared_ptr<support::oneshot::Receiver<ManualOutcome>> outcome;
  int64_t job_id = 0;
  std::string text;
};
struct ScanAllStart {
  bool started = false;
  std::shared_ptr<support::oneshot::Receiver<Result<std::vector<ScanResult>>>> outcome;
  int64_t job_id = 0;
  std::string error;
};

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  static std::shared_ptr<Coordinator> create(CoordinatorDeps deps);
  ~Coordinator();

  // ---- the wake protocol ----
  void request_pass();
  // Runs passes on this thread while wake requests keep arriving; a kick during a running pass
  // only leaves the request for that pass's loop.
  void kick();
  // Start-up: re-arms pending resync deadlines from the table (passes stay off).
  void register_pending_deadlines();
  // The run event: passes may run; the first one is scheduled. False when done before.
  bool adopt_at_startup();
  bool installed() const { return installed_.load(); }
  bool worker_active() const { return worker_active_.load(); }
  // Waits until every job thread this coordinator started has returned (shutdown, tests); false
  // when `timeout` passed first.
  bool wait_for_job_threads(std::chrono::milliseconds timeout);
  // Shutdown: no pass runs and no job thread starts from now on; the running ones go on.
  void begin_shutdown();
  // True from begin_shutdown on: long work on a job thread ends at its next safe point.
  bool shutting_down() const { return stopping_.load(); }
  // Runs `body` on a job thread of its own, which the shutdown waits for; refused once it began.
  Status start_thread(std::string name, std::function<void()> body);

  // ---- requests of the commands ----
  ManualScanStart request_manual_scan(int64_t dir_id);
  ScanAllStart request_scan_all();
  Status adopt_initial_scan(int64_t dir_id);
  Result<ScanJobResolution> resolve_job(int64_t job_id);
  Result<std::vector<ScanResult>> resolve_all_scan_job(int64_t job_id);
  // Runs the open scoped resync of a directory and scope now, on the calling thread (the claim
  // keeps it apart from a run of the same job by a pass): "SCAN_JOB_NOT_FOUND" without an open
  // job, "SCAN_JOB_RETRY_SCHEDULED" when it must wait.
  Status run_scoped_resync_for_path(int64_t dir_id, const std::string& scope);
  // Publishes the status if flagged, then kicks.
  void notify_processing_change();
  // Claims the system busy flag for one maintenance operation (a removal, a rebuild, a clean-up);
  // none when a scan worker or another operation holds it. Dropping the hold clears the flag and
  // calls notify_processing_change, whatever way the holder ends.
  std::shared_ptr<void> try_hold_system_busy();
  bool system_busy() const { return worker_active_.load(); }
  // Claims the scan-all-active flag for a data reset (a scan of all directories and a second
  // reset are refused meanwhile); none when it is set. Dropping it clears the flag and calls
  // notify_processing_change.
  std::shared_ptr<void> try_hold_scan_all_flag();

  void schedule_durable_retry_timer(std::chrono::seconds delay);
  // Arms the wake-up at the end of the handoff's current stage (one at a time).
  void arm_handoff_deadline();

  RetryBackoffTable& backoff() { return backoff_; }
  ActiveJobSet& active_jobs() { return active_; }
  ScanProgressPublisher& progress() { return *deps_.progress; }

  // For tests: runs one pass on the calling thread regardless of the kick state.
  void run_pass_for_testing() { run_pass(); }

 private:
  class Permit;
  struct DirectoryJobResult {
    std::optional<ScanJobResolution> resolution;
    std::optional<std::string> failure;  // normalised
    std::optional<int64_t> delay_seconds;
    bool sqlite_busy = false;
    bool transient = false;
    bool disk_full = false;  // failed because the database's disk was full
    int64_t job_id = 0;
  };
  struct RetryEntry {
    ScanJobClaim claim;
    ScanJobFinish finish;
    JobSource source = JobSource::Manual;
    uint32_t attempt = 0;
    std::chrono::steady_clock::time_point due;
  };
  struct DeferredOutcome {
    enum class Kind { Idle, RetryScheduled, Resolved, SettledSilently } kind = Kind::Idle;
    int64_t job_id = 0, dir_id = 0, delay = 0;
    bool busy = false;
    JobSource source = JobSource::Manual;
    std::optional<ScanJobResolution> resolution;
  };

  explicit Coordinator(CoordinatorDeps deps);
  void run_pass();
  void select_next_due_job();
  std::unique_ptr<Permit> try_acquire_permit();

  // Job bodies.
  DirectoryJobResult run_directory_job_body(JobSource source, int64_t dir_id, std::optional<int64_t> job_id);
  void directory_thread(JobSource source, int64_t dir_id, std::optional<int64_t> job_id, std::unique_ptr<Permit> permit,
                        std::shared_ptr<support::oneshot::Sender<ManualOutcome>> reply);
  void scan_all_thread(int64_t job_id, std::unique_ptr<Permit> permit,
                       std::shared_ptr<support::oneshot::Sender<Result<std::vector<ScanResult>>>> reply);
  void scoped_thread(int64_t job_id, int64_t dir_id, std::unique_ptr<Permit> permit);

  // Deferred finalizer (the runtime's retry table).
  std::optional<std::chrono::steady_clock::duration> deferred_finalizer_delay();
  DeferredOutcome run_deferred_finalizer();
  int64_t schedule_retry(RetryEntry entry);
  void arm_deferred_finalizer_timer();
  void arm_directory_retry_deadline(int64_t job_id);
  void arm_scoped_retry_deadline(int64_t job_id);
  void arm_scoped_successor_deadline();
  void retry_later(std::chrono::seconds delay);
  void offer_handoff();

  Result<int64_t> enqueue_directory_job(bool is_resync, int64_t dir_id, scan_job_ledger::ScanJobSource source);

  // Scans the full disk stopped: remembered until there is room, then queued again.
  void wait_for_room(int64_t dir_id);
  void arm_room_probe();
  void probe_room();
  Result<bool> resume_after_full_disk(int64_t dir_id);
  std::string dir_name(int64_t dir_id);
  void report_directory_retry_incident(JobSource source, int64_t job_id, const DirectoryJobResult& r);

  CoordinatorDeps deps_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> worker_active_{false};
  std::atomic<bool> handoff_deadline_armed_{false};
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_running_ = 0;
  std::atomic<bool> stopping_{false};  // set under threads_mu_, which start_thread reads it under
  std::atomic<bool> installed_{false};
  std::atomic<bool> adopted_{false};
  std::atomic<bool> pass_running_{false};
  std::atomic<bool> status_dirty_{false};
  RetryBackoffTable backoff_;
  ActiveJobSet active_;
  std::mutex retry_mu_;
  std::map<int64_t, RetryEntry> retry_table_;
  std::mutex timer_mu_;
  std::optional<std::chrono::steady_clock::time_point> timer_slot_;
  std::mutex claim_mu_;
  std::optional<int64_t> pending_claim_;  // the job a directory body is claiming or running
  std::mutex room_mu_;
  std::set<int64_t> waiting_for_room_;  // directories, under room_mu_
  bool room_probe_armed_ = false;       // under room_mu_
};

}  // namespace tessaro_lib::coordinator
