// The file-state worker thread and the adoption right after a scan.
#include <unistd.h>

#include <chrono>

#include "processing_status/processing.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/bounded_scan_pipeline.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::bounded_scan_pipeline {

namespace sql = support::sqlite;
using scan_job_ledger::sat_add;
using scan_job_ledger::unix_time_ms;

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::bounded_scan_pipeline";
// The wait when nothing is due or a tick failed; also the longest a task that becomes due without
// a wake waits for the next tick to begin.
constexpr auto kIdleTick = std::chrono::seconds(5);
constexpr auto kBusyTick = std::chrono::milliseconds(100);
}  // namespace

FileStateWorker::FileStateWorker(ConnectionSource connections, CleanupDeps deps)
    : connections_(std::move(connections)), deps_(std::move(deps)) {}

// Blocks until a started thread has left its loop, which may take as long as the tick in progress.
// With no thread started it returns at once.
FileStateWorker::~FileStateWorker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The detached thread holds no reference to this object after it saw stop_.
  while (started_.load() && !exited_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Status FileStateWorker::wake() {
  {
    std::lock_guard lk(mu_);
    // Set before the thread is started, so that its first wait ends at once instead of after the
    // idle tick.
    woken_ = true;  // a wake while one is pending is the same wake
  }
  cv_.notify_one();
  bool expected = false;
  // The first caller alone starts the thread; for later callers the notification is enough.
  if (!started_.compare_exchange_strong(expected, true)) return {};
  auto st = support::thread::spawn_detached("file-state-worker", [this] { loop(); });
  if (!st.ok()) {
    // Lets a later wake try again, and keeps the destructor from waiting for a thread that never
    // ran.
    started_.store(false);
    processing_status::raise_worker_bit(false, processing_status::FILE_STATE_WORKER_UNAVAILABLE);
    const std::string e = "FILE_STATE_WORKER_UNAVAILABLE: " + st.error();
    VX_WARN(kTarget, "[SCANNER] File-state worker is unavailable: {}", e);
    return support::err(e);
  }
  processing_status::clear_worker_bit(false, processing_status::FILE_STATE_WORKER_UNAVAILABLE);
  return {};
}

// One round on one connection: adoptions, then clean-ups. The result says whether more work is due
// already, which sets the length of the loop's next wait.
Result<bool> FileStateWorker::tick() {
  std::shared_ptr<Connection> conn;
  VX_TRY_ASSIGN(conn, connections_());
  Connection& c = *conn;
  const int64_t started = unix_time_ms();
  // Adoption first: the clean-up tasks it queues are due at once and taken in the same tick.
  const int64_t a = unix_time_ms();
  std::vector<AdoptionTaskRow> adoptions;
  VX_TRY_ASSIGN(adoptions, claim_adoption_tasks(c, a, a));
  // An error here ends the tick before any clean-up is claimed, whereas a failing clean-up below
  // is logged and the next one still runs.
  for (const auto& t : adoptions) VX_TRY(run_adoption_task(c, t, a));
  std::vector<CleanupTaskRow> cleanups;
  VX_TRY_ASSIGN(cleanups, claim_cleanup_tasks(c, started));
  for (const auto& t : cleanups) {
    auto st = run_cleanup_task(c, t, started, deps_);
    if (!st.ok())
      VX_WARN(kTarget, "[SCANNER] File-state claim failed: task_id={}, file_id={}, error={}", t.id, t.file_id,
              st.error());
  }
  return file_state_work_due(c, unix_time_ms());
}

void FileStateWorker::loop() {
  std::chrono::steady_clock::duration wait = kIdleTick;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, wait, [this] { return woken_ || stop_; });
      if (stop_) break;
      // Cleared before the tick, not after it: a wake that arrives while the tick runs stays set
      // and ends the next wait at once.
      woken_ = false;
    }
    bool more = false;
    // An exception leaving a detached thread would end the process, so it is logged like a failed
    // tick. In both cases more stays false and the longer wait follows.
    try {
      auto r = tick();
      if (r.ok()) {
        more = *r;
      } else {
        VX_WARN(kTarget, "[SCANNER] File-state worker tick failed: {}", r.error());
      }
    } catch (const std::exception& e) {
      VX_WARN(kTarget, "[SCANNER] File-state worker tick failed: {}", e.what());
    }
    wait = more ? std::chrono::steady_clock::duration(kBusyTick) : std::chrono::steady_clock::duration(kIdleTick);
  }
  // Last access to the object: once the destructor sees this flag, the members may go away.
  exited_.store(true);
}

// Adopts the orphans of a finished scan job and settles the task row that marks the work. Returns
// the number adopted; 0 also stands for a source that is no longer current and for an adoption
// left to the worker. An error means that the database failed or that the job has no marker row.
Result<int64_t> settle_orphan_adoption(Connection& c, int64_t job_id, int64_t dir_id, int64_t generation,
                                       const std::function<void()>& wake) {
  // Job 42 gives orphan-adoption-42; the marker row is found again by this text.
  const std::string run_id = "orphan-adoption-" + std::to_string(job_id);
  auto adopted = adopt_orphans(c, job_id, generation, dir_id);
  std::string failure;
  // True when the marker was settled now or already had one of done_statuses, so settling twice
  // does no harm. done_statuses is pasted into the SQL as text and must be a quoted literal list.
  auto settle_by_run_id = [&](const char* status, const char* last_error, const char* done_statuses) -> Result<bool> {
    const int64_t now = unix_time_ms();
    auto n = c.execute("UPDATE file_state_tasks SET status = ?1, lease_owner = NULL, lease_expires_at = NULL, "
                       "completed_at = ?2, updated_at = ?2, last_error = ?3 WHERE run_id = ?4 AND status IN "
                       "('queued', 'running', 'stale', 'unreachable')",
                       {status, now, last_error ? sql::Value(last_error) : sql::Value(nullptr), run_id});
    if (!n.ok()) return support::err(n.error());
    // No open row was changed; the marker may have been settled earlier, which the query below
    // finds out.
    if (*n == 1) return true;
    auto done = sql::query_bool(c,
                                std::string("SELECT EXISTS(SELECT 1 FROM file_state_tasks WHERE run_id = ?1 AND "
                                            "status IN (") +
                                    done_statuses + "))",
                                {run_id});
    if (!done.ok()) return support::err(done.error());
    return *done;
  };
  if (adopted.ok()) {
    auto r = settle_by_run_id("succeeded", nullptr, "'succeeded'");
    if (r.ok() && *r) {
      // Adopted files can leave clean-up tasks behind; with none adopted there is no reason to
      // wake the worker.
      if (*adopted > 0 && wake) wake();
      return *adopted;
    }
    failure = r.ok() ? "ORPHAN_ADOPTION_MARKER_MISSING" : r.error();
  } else if (adopted.error() == "ORPHAN_SOURCE_NOT_CURRENT") {
    // The source is out of date, so a retry would not help: the marker is closed as no_op, and one
    // that already succeeded is accepted too.
    auto r = settle_by_run_id("no_op", "ORPHAN_SOURCE_NOT_CURRENT", "'succeeded', 'no_op'");
    if (r.ok() && *r) return int64_t{0};
    failure = r.ok() ? "ORPHAN_ADOPTION_MARKER_MISSING" : r.error();
  } else {
    failure = adopted.error();
  }
  // Deferral: the worker adopts from the recorded results later, without another traversal.
  const int64_t now = unix_time_ms();
  // A running row is left as it is, since its status is not in the list; it still passes the
  // existence check below.
  auto n = c.execute("UPDATE file_state_tasks SET status = 'stale', next_run_at = ?1, last_error = ?2, updated_at = "
                     "?3 WHERE task_type = 'orphan_adoption' AND source_scan_job_id = ?4 AND status IN ('queued', "
                     "'stale', 'unreachable')",
                     {sat_add(now, kTaskRetryMs), failure, now, job_id});
  // sat_add keeps the retry time from overflowing. A changed-row count of 0 is not an error here;
  // the next query decides whether a marker exists.
  if (!n.ok()) return support::err(n.error());
  auto exists = sql::query_bool(c,
                                "SELECT EXISTS(SELECT 1 FROM file_state_tasks WHERE task_type = 'orphan_adoption' AND "
                                "source_scan_job_id = ?1)",
                                {job_id});
  if (!exists.ok()) return support::err(exists.error());
  // Without a row there is nothing for the worker to pick up later, so the deferral must be
  // reported as an error.
  if (!*exists) return support::err("ORPHAN_ADOPTION_MARKER_MISSING");
  if (wake) wake();
  VX_WARN("tessaro_lib::scanner::scan", "[SCANNER] Orphan adoption deferred without another traversal: job_id={}, error={}",
          job_id, failure);
  return int64_t{0};
}

}  // namespace tessaro_lib::scanner::bounded_scan_pipeline
