// The full-text daemon: takes tasks of file_fts_tasks (under a lease, or for files with no text
// and small ones with text held in memory without claiming their rows), has its extraction workers
// turn each file into an engine document sent to the index actor under the task's guard, and
// commits the index in batches on a commit thread of its own, which settles the batch's tasks
// after the index commit. Claims and extraction go on while a commit runs; a write that a failed
// commit may have discarded is never settled as indexed by a later one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fts_engine/barrier.h"
#include "fts_engine/engine.h"
#include "fts_queue/fts_queue.h"
#include "scan_job_ledger/fts_lease_recovery.h"
#include "scanner/extraction_runtime.h"
#include "scanner/indexer/commit_slot.h"
#include "scanner/indexer/leases.h"
#include "scanner/indexer/progress.h"
#include "scanner/indexer/task_selection.h"
#include "scanner/scoped_fts_handoff.h"
#include "support/result.h"

namespace tessaro_lib::scanner::indexer {

// The kind of work a failed result was doing. FinishA is a failed metadata-only write, settled
// through its claim's finish record; FinishB and FinishC are not produced here.
enum class FtsWorkKind { FinishA = 0, FinishB = 1, Projection = 2, Content = 3, FinishC = 4, Delete = 5 };

// A contained extractor panic: the crash report's incident id and the file version the worker saw.
struct ExtractionPanic {
  std::string incident_id;
  std::int64_t state_version = 0;
};
// "fts-extract-" and two fresh random 64-bit values in 16 hex digits each (44 characters).
std::string new_extraction_incident_id();

// What one worker made of one claimed task: a write that waits for the next commit (one kind per
// commit entry, in the entries' order), a task the worker settled itself or left to its claim
// (Dispatched), or a failure the daemon settles.
struct WorkerOutcome {
  enum class Kind { ProjectionIndexed, ContentIndexed, MetadataIndexed, DeleteIndexed, Dispatched, Failed } kind =
      Kind::Failed;
  fts_queue::TaskClaim claim;
  std::optional<fts_queue::FtsCommitEntry> entry;  // the four Indexed kinds
  std::string error;                               // Failed: the code text
  std::optional<ExtractionPanic> panic;            // Failed{Content} of a contained panic
  std::optional<fts_queue::ClaimFinish> finish;    // Failed{FinishA}
  // Failed: an unclaimed row its worker could not bring to its file's version; the daemon does.
  std::optional<fts_queue::UnclaimedTask> follow;
  std::uint64_t bytes = 0;
  // Written while 'processing': the daemon moves it to committing with its batch, in one
  // transaction right before the index commit.
  bool to_committing = false;
  // The last commit launched before the worker took the task: a commit failing at or after it
  // may have discarded the write.
  std::uint64_t write_mark = 0;
  FtsWorkKind work = FtsWorkKind::Content;  // Failed
  std::int64_t file_id = 0;
  bool indexed() const { return entry.has_value() && kind != Kind::Dispatched && kind != Kind::Failed; }
};

// Test seam: replaces the text extraction of one file (exceptions stand for a crashed parser).
using ExtractFn = std::function<std::string(const fts_queue::FtsClaimedTask&, int fd, std::uint64_t size)>;

// Background work that runs when the daemon finds nothing to index; on_idle must not block.
class IdleWork {
 public:
  virtual ~IdleWork() = default;
  virtual void on_idle() = 0;
  // Shutdown: starts nothing more and waits a bounded time for what runs.
  virtual void stop() {}
};

struct DaemonOptions {
  std::size_t workers = 0;  // 0: 60% of the cores, 2 to 16
  std::chrono::milliseconds start_delay{3000};
  std::size_t commit_docs = 1000;
  std::size_t bulk_commit_docs = 2000;  // while a rebuild (or rows older than sources) feeds the queue
  std::uint64_t commit_bytes = 100'663'296;  // 96 MiB of indexed text
  // Tasks claimed at once, handed to the workers as they free. It carries the workers through the
  // commit thread's hold on the write lock (tens of milliseconds a batch), in which no claim can
  // be taken; 64 ran them dry in it. Files with no text settle in the claim round itself: 1024 a
  // round, against 256, took 200,000 empty files from 27 s to 24.5 s to every task done.
  std::size_t claim_window = 1024;
  std::chrono::milliseconds commit_wait{5000};  // a batch older than this commits
  // A batch over its document count commits no sooner than this after the last commit was
  // launched. Launched at once, a slower pipeline met ever smaller batches (about 1,600 files
  // six times a second, 500 commits at 1,000,000 files) and their merges took its cores.
  std::chrono::milliseconds commit_interval{500};
  // Documents a batch holds before claims wait and it commits without the interval. Until its
  // commit settles, each one holds its entry, its index buffers and its delete term; behind a
  // slow commit a fast pipeline piled up batches of 35,000 and more, each larger than the last.
  std::size_t batch_docs_limit = 8192;
  // Indexed text under which a batch over its count waits to be full while candidate reads still
  // fill their limit. Batches of names hold none; batches of real documents reached 3-9 MB at the
  // interval, and held to 8,192 documents they took peak memory from about 150 MB to 205 MB.
  std::uint64_t hold_bytes = 1'048'576;
  // Settled rows from which a batch's settlement runs while the index commits. 8,192 names took
  // about 200 ms to commit and 600 ms to settle after it; a small batch settles in less time than
  // it commits, and beside the commit would only hold the write lock longer.
  std::size_t settle_beside_rows = 2048;
  // How long that settlement holds the write lock past its statements waiting for the commit;
  // then it rolls back and settles once the commit is done.
  std::chrono::milliseconds settle_beside_wait{250};
  std::chrono::milliseconds lease_heartbeat{60000};
  std::size_t results_per_turn = 100;  // worker results settled per turn, so that reaps and claims come round soon
  ExtractFn extract;  // empty: the program's extractors
  std::shared_ptr<IdleWork> idle_work;
  // The scan's handoff of its deletes; none: no scan hands work over.
  std::shared_ptr<ScopedFtsHandoff> handoff;
  // Told (once a turn) when tasks were settled: a commit's done or reverted, or a failure
  // recorded, so that the change is shown without waiting for someone to ask.
  std::function<void()> settled;
  // Test seam: runs on the index actor's thread right after a batch of writes of files without
  // text had its guards checked, with the files whose writes were accepted, in the batch's order.
  std::function<void(const std::vector<std::int64_t>&)> batch_checked;
};

// A full rebuild, or rows from before tasks had sources: larger batches, fewer commits and segments.
bool is_bulk_source(std::string_view source);

// The worker count for `cores`: 60% rounded up, between 2 and 16.
std::size_t worker_count_for(unsigned cores);

// Whether an error text means the index actor died (an operating-system error of any number counts).
bool is_actor_dead_error(std::string_view text);

// Phase 2 of a commit: the index commit; a freeze rejection is waited out every 250 ms with the
// batch's claims kept (until `stop`, which gives the rejection back).
using CommitSend = std::function<lumbra::Result<lumbra::Opstamp, fts_engine::ActorCallError>()>;
lumbra::Result<lumbra::Opstamp, fts_engine::ActorCallError> commit_through_freeze(const CommitSend& send,
                                                                                   std::size_t claims,
                                                                                   const std::atomic<bool>& stop);

// Process-wide state the daemon shares with commands and other services.
class FtsRuntime : public fts_engine::UnclaimedWrites {
 public:
  static constexpr const char* kManagedKind = "fts_runtime";
  // Wakes the daemon: new work or a resumed pause.
  void notify_fts_work();
  // Wakes the daemon for results of its own threads (workers, the writer of files without text,
  // the commit thread): nothing was queued, so a claim round that found the queue empty need not
  // read it again.
  void notify_progress();
  void wait_for_work(std::uint64_t seen, std::chrono::milliseconds timeout);
  std::uint64_t work_generation() const;
  // Counts notify_fts_work alone.
  std::uint64_t queue_generation() const { return queued_.load(); }
  // The commit thread let go of the write lock (its move to committing or its settlement is
  // committed): counted, and the daemon woken, so that a claim that found the lock taken is tried
  // again at once instead of polling.
  void note_write_released();
  std::uint64_t writes_released() const { return writes_released_.load(); }
  // Claims pause for 15 s (the latest of all requests wins); returns the new deadline (Unix s).
  std::uint64_t pause_new_claims(std::int64_t now_secs);
  std::uint64_t claims_paused_until() const { return pause_until_.load(); }
  // The worker's form: arms the pause, logs and answers "LUMBRA_ACTOR_DEAD".
  std::string arm_actor_recovery_pause(std::int64_t file_id);
  // A write failed on the actor's side: a tainted actor refuses every write after it until a
  // commit rolls its batch back, so the daemon commits even with nothing of its own to commit.
  void want_rollback() { rollback_wanted_.store(true); }
  bool take_rollback() { return rollback_wanted_.exchange(false); }
  // A file that changed under its task has its row refreshed and its task queued again this many
  // times in a process; past that the task fails with "FTS_SOURCE_CHANGED" (the next change the
  // watcher or a scan sees queues it anew). True while the file has a retry left, counting it.
  static constexpr std::uint32_t kSourceChangedRetries = 5;
  bool take_source_changed_retry(std::int64_t file_id);
  std::atomic<bool> daemon_running{false};
  // The daemon's unclaimed writes: a new round's number, and after every change how many are in
  // flight and the oldest round that holds any.
  std::uint64_t begin_unclaimed_round() { return unclaimed_begun_.fetch_add(1) + 1; }
  // `reading`: of those in flight, the files with text a worker still reads.
  void note_unclaimed(std::size_t in_flight, std::optional<std::uint64_t> oldest_open, std::size_t reading);
  std::size_t unclaimed_in_flight() const { return unclaimed_in_flight_.load(); }
  std::size_t unclaimed_reading() const { return unclaimed_reading_.load(); }
  std::uint64_t rounds_begun() const override { return unclaimed_begun_.load(); }
  std::uint64_t oldest_open_round() const override { return unclaimed_oldest_.load(); }

 private:
  std::atomic<std::uint64_t> unclaimed_begun_{0};
  std::atomic<std::uint64_t> unclaimed_oldest_{1};
  std::atomic<std::size_t> unclaimed_in_flight_{0};
  std::atomic<std::size_t> unclaimed_reading_{0};
  std::atomic<std::uint64_t> writes_released_{0};
  std::atomic<std::uint64_t> queued_{0};
  std::mutex retries_mu_;
  std::unordered_map<std::int64_t, std::uint32_t> source_changed_retries_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> pause_until_{0};
  std::atomic<bool> rollback_wanted_{false};
};

// A broken invariant of the pipeline: freezes index writes, writes one error line and ends the
// process at once with code 7.
[[noreturn]] void fatal_lifecycle_violation(const std::string& message);
// The text of a caught exception ("Unknown panic" when it carries none).
std::string describe_panic_payload(const std::exception_ptr& e);

// One content or removal task end to end on the calling thread (a worker's body); never throws.
// `handed_over` runs once the task's write goes to the index actor: from then on the worker only
// waits for the actor's answer.
WorkerOutcome process_task(const fts_queue::FtsClaimedTask& task, fts_engine::FtsEngineHandle& engine,
                           const extraction_runtime::ExtractionRuntime& extraction, const ExtractFn& extract,
                           FtsRuntime& runtime, const std::function<void()>& handed_over = {});

struct CommitLedger;

class FtsDaemon {
 public:
  static constexpr const char* kManagedKind = "fts_daemon";
  FtsDaemon(std::shared_ptr<fts_engine::FtsEngineHandle> engine, std::shared_ptr<FtsRuntime> runtime,
            DaemonOptions options, std::function<void(const FtsProgressPayload&)> publish);
  ~FtsDaemon();
  // Starts the daemon thread once.
  support::Status start();
  // Tests: one turn at a time on the calling thread, after start_workers().
  void start_workers();
  bool turn();
  // Stops the threads (tests and shutdown): the session drains, what was written is committed.
  void stop();
  // Commits this daemon launched so far.
  std::uint64_t commits_launched() const;

 private:
  void run();
  // One session: workers over fresh channels, turns until a worker ends or the daemon stops,
  // then the drain. Answers why it ended.
  std::string run_session();
  void open_channels();
  // The position of a worker thread that ended, if any.
  std::optional<std::size_t> finished_worker() const;
  // Workers joined, their results settled, the batch committed, the queue fenced.
  void drain_session();
  void log_start_ledger();
  // At most `limit` results off the channel; none while failures are retained.
  std::vector<WorkerOutcome> receive_results(std::size_t limit);
  void settle(std::vector<WorkerOutcome> outcomes);
  // Failed results in the database, in order; a failure keeps them (and their leases) for a
  // retry after a back-off. True when none is left.
  bool settle_failures(bool ignore_backoff = false);
  void launch_commit(std::string reason);
  void reap_commit();
  CommitOutcome run_forced_commit(const std::string& reason);
  CommitOutcome run_commit(CommitStart& start);
  void checkpoint_wal_later();
  void refresh_progress();
  // Hands backlog tasks out while fewer than `depth` are handed out and not yet given to the
  // index actor.
  std::size_t dispatch_backlog(std::size_t depth);
  bool claims_ahead() const;
  std::size_t dispatch_depth() const;
  // Tasks no worker has taken yet come back from the channel to the front of the backlog.
  void pull_back_queued();
  std::size_t claim_and_dispatch();
  // Claimed tasks whose file has no text to read (read by name only, or an empty plain-text
  // file) are written here, a claim round at once, and join the commit batch without a worker:
  // one query reads their files and the index actor takes their documents back to back. At
  // one worker's round trips each (the file row, the OCR and skip checks, the actor's answer)
  // they ran at about 3,500 a second with every worker busy. Answers the tasks left for the
  // workers.
  // The files in `skip` are left to the workers unread. With `with_text`, unclaimed tasks of
  // small files with text and no recognised text go there, for the workers without a claim.
  std::vector<fts_queue::FtsClaimedTask> index_textless(std::vector<fts_queue::FtsClaimedTask> claimed,
                                                        const std::unordered_set<std::int64_t>& skip = {},
                                                        std::vector<fts_queue::FtsClaimedTask>* with_text = nullptr);
  // The candidates of pending tasks of files without text are written without a claim, and those
  // of small files with text go to the workers without one: their rows stay pending, held in
  // `unclaimed_` until the commit that holds their documents settles them in one statement (the
  // claim and the move to committing cost two writes of the task row and its indexes each). A
  // worker that cannot finish one unclaimed leaves it to a claim (`claim_only_`), which records
  // any failure. Only rows last changed before `read_at` (the read's second) are taken.
  // Answers the candidates left to claim, in their order; `turned_down` gets the files looked at
  // and left, `with_text` the files with text for the workers to read unclaimed.
  std::vector<fts_queue::FtsTaskCandidate> index_unclaimed(std::vector<fts_queue::FtsTaskCandidate> candidates,
                                                           std::int64_t read_at, std::size_t& written,
                                                           std::unordered_set<std::int64_t>& turned_down,
                                                           std::vector<fts_queue::FtsClaimedTask>& with_text);
  // Rounds the writer thread answered join the batch; true when one did.
  bool settle_textless();
  // The batch of a reaped commit is no longer this daemon's work.
  void drop_reaped_claims();
  // Files whose unclaimed tasks are in flight, left out of the claim rounds' candidates, each with
  // its round; and how many each open round still holds.
  std::unordered_map<std::int64_t, std::uint64_t> unclaimed_;
  std::map<std::uint64_t, std::size_t> unclaimed_rounds_;
  // Those of them a worker has not answered yet.
  std::unordered_set<std::int64_t> unclaimed_reading_;
  // False when the file was not held; the caller publishes the count once.
  bool forget_unclaimed(std::int64_t file_id);
  void publish_unclaimed();
  // Files whose unclaimed write failed: taken with a claim from then on, so that the failure is
  // recorded on the task.
  std::unordered_set<std::int64_t> claim_only_;
  // Rounds handed to the writer thread and not yet settled; claims wait at this many.
  std::size_t textless_rounds_ = 0;
  static constexpr std::size_t kTextlessRoundsAhead = 2;
  // Claims wait: the recovery pause after a failed commit, a pause or freeze, no engine.
  bool claims_blocked() const;
  // The batch is at its document limit (not while a scan's handoff steers the commits).
  bool batch_full() const;
  void decide_commit(bool quiet, bool dispatched);
  void notice_handoff_drain(bool quiet);
  void recover_expired_leases();
  void release_backlog();

  std::shared_ptr<fts_engine::FtsEngineHandle> engine_;
  std::shared_ptr<FtsRuntime> runtime_;
  DaemonOptions options_;
  std::function<void(const FtsProgressPayload&)> publish_;
  // The claim rounds' candidate reads, leaving out `unclaimed_`; closed when the pipeline goes quiet.
  CandidateReader reader_;
  std::shared_ptr<extraction_runtime::ExtractionRuntime> extraction_;
  struct Channels;
  std::unique_ptr<Channels> ch_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<std::atomic<bool>>> worker_done_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::size_t in_flight_ = 0;  // dispatched, result not yet settled
  // Dispatched tasks whose worker has not yet handed the write to the index actor (or finished).
  std::shared_ptr<std::atomic<std::size_t>> extracting_;
  std::deque<fts_queue::FtsClaimedTask> backlog_;
  bool queue_drained_ = false;  // this turn's claim round found nothing left to claim
  // The last candidate read filled its limit: more work waits behind it, so a batch over its
  // document count with little text is held to its full size rather than to the interval.
  bool queue_backed_up_ = false;
  // Candidates of a claim round that found the write lock taken, claimed by the next round instead
  // of read again (a claim tests each row, so a stale one is only left out).
  std::vector<fts_queue::FtsTaskCandidate> busy_candidates_;
  std::chrono::steady_clock::time_point busy_candidates_at_{};
  std::int64_t busy_read_at_ = 0;
  std::unordered_set<std::int64_t> busy_turned_down_;
  // After a claim that found the write lock taken, the next is tried once the commit thread let
  // go of it or the back-off ran out (doubling to 50 ms while the lock stays taken).
  std::uint64_t busy_release_seen_ = 0;
  std::chrono::steady_clock::time_point claim_retry_at_{};
  std::chrono::milliseconds claim_backoff_{kClaimBackoffFirst};
  static constexpr std::chrono::milliseconds kClaimBackoffFirst{2}, kClaimBackoffMax{50};
  bool claim_waits() const;
  // A candidate read that found nothing to claim holds until work is queued, the commit thread
  // lets go of rows (a settlement or a revert), a claim goes back, or kDrainedReread passes (a
  // retry's back-off ending, rows of another process): while the last commits settle, each worker
  // result woke a round that read the whole queue again behind its thousands of files in flight.
  struct DrainedRead {
    std::uint64_t queued = 0, released = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::optional<DrainedRead> drained_;
  static constexpr std::chrono::milliseconds kDrainedReread{100};
  bool still_drained() const;
  std::chrono::milliseconds idle_wait(bool busy) const;
  bool backlog_release_failing_ = false;
  // Claims this daemon holds until they settle: their leases may run out while they still work,
  // and the expired-lease recovery must not hand them out twice.
  LeaseRegistry leases_;
  LeaseHeartbeat heartbeat_;
  std::chrono::steady_clock::time_point next_lease_recovery_{};
  std::shared_ptr<CommitLedger> ledger_;
  std::deque<WorkerOutcome> failures_;
  std::optional<std::chrono::steady_clock::time_point> failures_retry_at_;
  std::uint64_t failures_attempt_ = 0;
  // A commit's tasks or a failure were settled since `settled` was last told: a turn tells it
  // once, whatever settled.
  bool settled_untold_ = false;
  CommitSlot slot_;
  std::mutex wal_mu_;
  std::condition_variable wal_cv_;
  std::optional<std::chrono::steady_clock::time_point> wal_due_;
  bool wal_stop_ = false;
  // Restarts of the log that readers held back, tried again 2 s apart (about ten minutes).
  static constexpr int kWalRestartRetries = 300;
  int wal_retries_ = 0;
  std::thread wal_thread_;
  std::uint64_t launches_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_launch_;
  PendingCommitBatch batch_;
  CommitWindow window_;
  std::unique_ptr<ProgressSampler> progress_;
  std::string source_ = "initial";
};

}  // namespace tessaro_lib::scanner::indexer
