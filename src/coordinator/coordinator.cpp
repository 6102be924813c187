/*
 * Chooses which stored scan job runs next and runs it on a thread of its own, one worker at a
 * time. A wake-up sets wake_pending_, kick turns it into passes, and a pass looks at a due
 * whole-library scan, then at unrecorded job ends, then at the due jobs. The worker holds the
 * Permit; dropping it clears worker_active_ and kicks again, so code ending a job sets
 * wake_pending_ first. Work that cannot go on now is left to a timer, whose callback holds a weak
 * pointer and asks for another pass. Job state lives in the database, while retries, timers and
 * waiting directories are shared in memory under separate mutexes.
 */
#include "coordinator/coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "scanner/busy_writes.h"
#include "scanner/sqlite_retry.h"
#include "db_ops/directories.h"
#include "support/json_value.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::coordinator {

namespace sql = support::sqlite;
namespace L = scan_job_ledger;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "tessaro_lib::coordinator";
// The largest next_run_at read as seconds. The successor query further down draws the same line
// with its literal 100000000000.
constexpr int64_t kMaxSeconds = 99'999'999'999;

bool is_busy(std::string_view text) { return scanner::sqlite_retry::is_busy_error_text(text); }

// SQLite's words for a full disk: a job's stored reason keeps only the text.
bool is_disk_full_text(std::string_view text) { return text.find("database or disk is full") != std::string_view::npos; }

// Names the holder of a lease by process, source and job; process 412 resyncing job 7 gives
// "pid:412:resync:7".
std::string lease_owner(JobSource s, int64_t job_id) {
  return "pid:" + std::to_string(::getpid()) + ":" + source_name(s) + ":" + std::to_string(job_id);
}

// Due instant of a stored next_run_at in milliseconds; an overflowing product is the smallest.
int64_t due_instant(int64_t next_run_at) {
  if (next_run_at >= L::kMillisecondCutoff) return next_run_at;
  // Checked by division before multiplying, since signed overflow is undefined in C++. In
  // milliseconds the two units can be compared with each other: 1700000000 becomes 1700000000000.
  if (next_run_at > std::numeric_limits<int64_t>::max() / 1000 || next_run_at < std::numeric_limits<int64_t>::min() / 1000)
    return std::numeric_limits<int64_t>::min();
  return next_run_at * 1000;
}

}  // namespace

// Runs one query for each pairing of three statuses with two time units, so that each is an
// equality on status plus one range of next_run_at, the shape the named index serves. INDEXED BY
// makes SQLite refuse the statement if that index cannot be used. Children of a whole-library scan
// are left out by parent_job_id IS NULL. The result is sorted within each query but not as a
// whole; pick_due_winner does the overall ranking.
Result<std::vector<DueCandidate>> list_due_candidates(sql::Connection& conn, int64_t now_ms, int64_t now_secs) {
  std::vector<DueCandidate> candidates;
  for (const char* status : {"queued", "stale", "unreachable"}) {
    for (auto [lo, hi] : {std::pair<int64_t, int64_t>{std::numeric_limits<int64_t>::min(), now_secs},
                          std::pair<int64_t, int64_t>{L::kMillisecondCutoff, now_ms}}) {
      // The millisecond range is empty while the clock is below the cutoff.
      if (lo > hi) continue;
      auto rows = sql::query_all<DueCandidate>(
          conn,
          "SELECT id, kind, dir_id, next_run_at, priority FROM scan_jobs INDEXED BY idx_scan_jobs_status_next WHERE "
          "status = ?1 AND parent_job_id IS NULL AND kind IN ('directory_scan', 'directory_resync', "
          "'scoped_subtree_resync') AND next_run_at BETWEEN ?2 AND ?3 ORDER BY next_run_at ASC, priority DESC, id DESC",
          {status, lo, hi}, [](sql::Statement& s) -> sql::SqlResult<DueCandidate> {
            DueCandidate c;
            auto id = s.get_i64(0);
            if (!id) return std::move(id).take_error();
            auto k = s.get_text(1);
            if (!k) return std::move(k).take_error();
            auto d = s.get_opt_i64(2);
            if (!d) return std::move(d).take_error();
            auto n = s.get_i64(3);
            if (!n) return std::move(n).take_error();
            auto p = s.get_i64(4);
            if (!p) return std::move(p).take_error();
            c.id = *id;
            c.kind = *k;
            c.dir_id = d->value_or(0);
            c.next_run_at = *n;
            c.priority = *p;
            return c;
          });
      if (!rows.ok()) return support::err(rows.error());
      candidates.insert(candidates.end(), rows->begin(), rows->end());
    }
  }
  return candidates;
}

// Earliest due instant wins, then the higher priority, then the higher id. Example: of two jobs
// due at the same instant with priority 5, ids 8 and 9, job 9 wins. The answer points into the
// given vector, so it holds while that vector is unchanged; an empty vector gives null.
const DueCandidate* pick_due_winner(const std::vector<DueCandidate>& candidates) {
  const DueCandidate* win = nullptr;
  for (const auto& c : candidates) {
    if (!win) {
      win = &c;
      continue;
    }
    const int64_t a = due_instant(c.next_run_at), b = due_instant(win->next_run_at);
    if (a < b || (a == b && (c.priority > win->priority || (c.priority == win->priority && c.id > win->id)))) win = &c;
  }
  return win;
}

const char* source_name(JobSource s) {
  switch (s) {
    case JobSource::Manual:
      return "manual";
    case JobSource::Resync:
      return "resync";
    case JobSource::Scoped:
      return "scoped";
  }
  return "manual";
}

// Lets the listed codes through as they are and turns every other text into "SCAN_JOB_FAILED",
// with the real text kept in the log. Code that needs the original words, such as the test for a
// full disk, has to read them before this call.
std::string normalize_scan_failure(std::string error, std::string_view context) {
  static const char* kPublic[] = {"TRANSIENT_BUSY", "SCAN_JOB_FAILED", "ERROR_SYSTEM_BUSY", "SCAN_DIRECTORY_DISABLED",
                                  "ERROR_SYSTEM_BUSY_NO_FTS"};
  for (const char* p : kPublic)
    if (error == p) return error;
  VX_WARN(kTarget, "[SCANNER] Normalized internal scan failure at public boundary: context={}, error={}", context, error);
  return "SCAN_JOB_FAILED";
}

std::vector<ScanResult> normalize_scan_all_results(std::vector<ScanResult> results) {
  for (auto& r : results)
    if (r.error) r.error = normalize_scan_failure(*r.error, "scan-all child");
  return results;
}

// The one scan-worker permit. Dropping it clears `worker_active` and kicks the coordinator, on
// every path out of a job thread.
class Coordinator::Permit {
 public:
  Permit(std::shared_ptr<Coordinator> owner, bool holds_handoff) : owner_(std::move(owner)), handoff_(holds_handoff) {}
  ~Permit() { release(); }
  void release() {
    // Moving the owner out makes a second call do nothing, so an explicit release followed by the
    // destructor counts once.
    if (!owner_) return;
    auto o = std::move(owner_);
    owner_.reset();
    if (handoff_ && o->deps_.handoff) o->deps_.handoff->release_scan_all();
    // The flag has to be clear before the notification, because the pass it starts may want the
    // permit itself. That pass runs if wake_pending_ is set; a release alone does not ask for one.
    o->worker_active_.store(false);
    o->notify_processing_change();
  }
  // Called once the handoff has been reserved. From then on the permit gives the reservation back;
  // until then the caller has to do it on each way out.
  void set_holds_handoff() { handoff_ = true; }

 private:
  std::shared_ptr<Coordinator> owner_;
  bool handoff_;
};

// Ownership by shared_ptr is required: timers take weak_from_this, and permits and threads take
// shared_from_this.
std::shared_ptr<Coordinator> Coordinator::create(CoordinatorDeps deps) {
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(deps)));
}

namespace {
// One directory resync of every enabled managed directory (merged into an open one), on the
// caller's connection and inside its transaction; answers how many directories there were.
Result<std::size_t> enqueue_resync_of_every_directory(sql::Connection& conn) {
  struct Dir {
    int64_t id = 0;
    std::string path;
  };
  VX_TRY_ASSIGN(auto dirs, sql::query_all<Dir>(conn, "SELECT id,path FROM scan_directories WHERE enabled=1", {},
                                              [](sql::Statement& s) { return sql::read_row<Dir, int64_t, std::string>(s); }));
  for (const Dir& d : dirs)
    VX_TRY(L::enqueue_directory_scan(conn, L::DirectoryScanRequest{d.path, d.id, L::unix_time_ms(), true,
                                                                   L::ScanJobSource::System}));
  return dirs.size();
}
}  // namespace

Result<bool> enqueue_gitignore_setting_resyncs(sql::Connection& conn) {
  // A resync of the whole directory stands for the root's scoped resync (reason
  // "gitignore_setting_changed") until scoped subtree jobs are part of this build.
  VX_TRY_ASSIGN(auto n, enqueue_resync_of_every_directory(conn));
  // False means that no directory is enabled, so nothing was queued.
  return n > 0;
}

Result<std::size_t> enqueue_startup_reconciliation(sql::Connection& conn) {
  // The new resyncs and the changed times of the burst jobs are committed together. Taking the
  // write lock at the start keeps another writer from slipping in between reading the directories
  // and queuing their jobs.
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx.ok()) return support::err(tx.error());
  VX_TRY_ASSIGN(auto n, enqueue_resync_of_every_directory(conn));
  // A burst's resync waits for its folder's suppression to end, and the watcher brings it forward
  // once the folder is quiet. That suppression did not outlive the last run: the job is due now,
  // not minutes after the start. A folder that still churns is suppressed again by the watcher.
  // Only a help: a failure leaves the jobs at their time and the reconciliation goes on.
  const int64_t now = L::unix_time_secs();
  // Picks queued scoped jobs that lie in the future and whose payload holds a text
  // source_bucket_key. The CASE keeps json_type away from a payload that is not valid JSON, which
  // would otherwise fail the whole statement.
  if (auto st = conn.execute(
          "UPDATE scan_jobs SET next_run_at=?1, updated_at=?1, payload_json=json_set(payload_json,'$.suppressed_until',?1)"
          " WHERE kind='scoped_subtree_resync' AND status='queued' AND next_run_at>?1"
          " AND CASE WHEN json_valid(payload_json) THEN json_type(payload_json,'$.source_bucket_key') END='text'",
          {now});
      !st.ok())
    VX_WARN(kTarget, "[SCANNER] Start-up could not bring forward the resyncs of ended bursts: {}", st.error());
  if (auto cm = tx->commit(); !cm.ok()) return support::err(cm.error());
  return n;
}

Coordinator::Coordinator(CoordinatorDeps deps) : deps_(std::move(deps)) {}
Coordinator::~Coordinator() = default;

// ---- wake protocol ----

void Coordinator::request_pass() {
  // The request is stored before the worker is looked at. If a worker is still seen as active, its
  // release comes later and its own kick finds the flag; in the opposite order a request could
  // fall between the two.
  wake_pending_.store(true);
  if (!worker_active_.load()) kick();
}

// Turns the pending flag into passes, one thread at a time. Before adoption or after shutdown it
// returns and leaves the flag set.
void Coordinator::kick() {
  if (!installed_.load()) return;
  for (;;) {
    bool expected = false;
    if (!pass_running_.compare_exchange_strong(expected, true)) return;  // the running pass loops for us
    // The flag is cleared before the pass and not after it, so a request raised while the pass
    // runs leads to another round.
    while (wake_pending_.exchange(false)) {
      try {
        run_pass();
      } catch (const std::exception& e) {
        VX_WARN(kTarget, "[SCANNER] Failed to select next due durable scan: {}", e.what());
        // The request is put back because the pass did not finish. pass_running_ has to be
        // released before retry_later: if no timer can be set, that call kicks at once and would
        // otherwise find the pass still taken.
        wake_pending_.store(true);
        pass_running_.store(false);
        retry_later(5s);
        return;
      }
    }
    pass_running_.store(false);
    // A request that arrived between the last exchange and the release is ours to run.
    if (!wake_pending_.load()) return;
  }
}

// Publishes the state first and then kicks. The kick starts a pass if one was asked for, which is
// why callers with new work set wake_pending_ beforehand.
void Coordinator::notify_processing_change() {
  status_dirty_.store(false);
  if (deps_.publish_processing_status) deps_.publish_processing_status();
  kick();
}

// The first call enables passes and answers true; later calls change nothing. The first pass is
// handed to the scheduler so that start-up does not run it on the calling thread. If scheduling
// fails it runs right here.
bool Coordinator::adopt_at_startup() {
  if (adopted_.exchange(true)) return false;
  installed_.store(true);
  wake_pending_.store(true);
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto st = deps_.scheduler->schedule_after(0ns, [weak] {
    if (auto s = weak.lock(); s && !s->worker_active()) s->kick();
  });
  if (!st.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to schedule start-up adoption pass: {}", st.error());
    kick();
  }
  return true;
}

// A delay of zero or less asks for a pass now. The callback holds a weak pointer, so a waiting
// timer does not keep the coordinator alive and does nothing after its end.
void Coordinator::schedule_durable_retry_timer(std::chrono::seconds delay) {
  if (delay <= 0s) {
    request_pass();
    return;
  }
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto st = deps_.scheduler->schedule_after(delay, [weak] {
    if (auto s = weak.lock()) s->request_pass();
  });
  // Without a timer nothing would wake the coordinator for this deadline, so the pass comes early;
  // a job that is not due is then simply not selected.
  if (!st.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to schedule durable retry timer: {}", st.error());
    request_pass();
  }
}

// Sets the flag besides the timer, so an earlier kick, such as the release of a permit, may take
// up the work before the delay is over.
void Coordinator::retry_later(std::chrono::seconds delay) {
  wake_pending_.store(true);
  schedule_durable_retry_timer(delay);
}

// Turns the stored times of waiting resyncs into timers, which exist in memory alone and have to
// be set again for each process. A failure in one group is logged and does not stop the other.
void Coordinator::register_pending_deadlines() {
  auto register_rows = [this](const char* what, const std::string& q) {
    auto conn = deps_.connection();
    if (!conn.ok()) {
      VX_WARN(kTarget, "[INIT] Failed to register pending {} deadlines: {}", what, conn.error());
      return;
    }
    const int64_t now_ms = L::unix_time_ms(), now_s = L::unix_time_secs();
    auto rows = sql::query_all<int64_t>(**conn, q, {}, [](sql::Statement& s) { return s.get_i64(0); });
    if (!rows.ok()) {
      VX_WARN(kTarget, "[INIT] Failed to register pending {} deadlines: {}", what, rows.error());
      return;
    }
    for (int64_t t : *rows) {
      int64_t delay = 0;
      // Milliseconds are rounded up to whole seconds: 2500 ms left gives 3499 / 1000 = 3 s.
      // Rounding down would wake the coordinator before the job is due.
      if (t > kMaxSeconds)
        delay = L::sat_add(std::max<int64_t>(0, L::sat_add(t, -now_ms)), 999) / 1000;
      else
        delay = std::max<int64_t>(0, L::sat_add(t, -now_s));
      if (delay < 1)
        request_pass();
      else
        schedule_durable_retry_timer(std::chrono::seconds(delay));
    }
  };
  // One timer for each directory is enough, set to its earliest resync; the pass it starts selects
  // from all due jobs.
  register_rows("directory resync",
                "SELECT MIN(next_run_at) FROM scan_jobs WHERE kind = 'directory_resync' AND status IN ('queued', "
                "'stale', 'unreachable') AND dir_id IS NOT NULL GROUP BY dir_id");
  register_rows("scoped resync",
                "SELECT next_run_at FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND status IN ('queued', "
                "'stale', 'unreachable')");
}

// Claims the worker slot without waiting and answers null when it is taken. The compare-and-swap
// lets one of several simultaneous callers through, and the Permit clears the flag again when
// dropped.
std::unique_ptr<Coordinator::Permit> Coordinator::try_acquire_permit() {
  bool expected = false;
  if (!worker_active_.compare_exchange_strong(expected, true)) return nullptr;
  return std::make_unique<Permit>(shared_from_this(), false);
}

// Occupies the worker slot without running a job. The caller keeps the handle for as long as scans
// must stay out; dropping its last copy releases the permit.
std::shared_ptr<void> Coordinator::try_hold_system_busy() {
  auto permit = try_acquire_permit();
  if (!permit) return nullptr;
  return std::shared_ptr<Permit>(std::move(permit));
}

std::shared_ptr<void> Coordinator::try_hold_scan_all_flag() {
  if (!deps_.handoff || !deps_.handoff->reserve_for_scan_all().ok()) return nullptr;
  auto self = shared_from_this();
  // The single char merely gives the pointer something to own; the work is in the deleter, which
  // returns the reservation and then wakes the coordinator. worker_active_ is untouched here,
  // unlike in try_hold_system_busy. Capturing self keeps the coordinator alive until the handle is
  // gone.
  return std::shared_ptr<void>(new char(0), [self](void* p) {
    delete static_cast<char*>(p);
    self->deps_.handoff->release_scan_all();
    self->notify_processing_change();
  });
}

// Counts the thread before it exists, under the same lock that checks stopping_. Once
// begin_shutdown has taken that lock no new thread is counted, so a later wait for zero cannot be
// overtaken by a late start.
Status Coordinator::start_thread(std::string name, std::function<void()> body) {
  {
    std::lock_guard lk(threads_mu_);
    if (stopping_) return support::err("the program is shutting down");
    ++threads_running_;
  }
  // The count drops when the body has returned, also when it throws.
  struct Done {
    Coordinator* c;
    ~Done() {
      std::lock_guard lk(c->threads_mu_);
      if (--c->threads_running_ == 0) c->threads_cv_.notify_all();
    }
  };
  // The thread shares ownership of the coordinator, so the members its body and the counter use
  // outlive both.
  auto self = shared_from_this();
  auto st = support::thread::spawn_detached(std::move(name), [self, body = std::move(body)] {
    Done done{self.get()};
    body();
  });
  if (!st.ok()) {
    // The body will not run, so its counter guard does not either; the count is taken back here,
    // or shutdown would wait for a thread that does not exist.
    std::lock_guard lk(threads_mu_);
    if (--threads_running_ == 0) threads_cv_.notify_all();
  }
  return st;
}

// Stops new passes and new threads but does not interrupt a running job. Call it before
// wait_for_job_threads, so that the count can only fall.
void Coordinator::begin_shutdown() {
  installed_.store(false);
  std::lock_guard lk(threads_mu_);
  stopping_ = true;
}

// True when the last counted thread has ended within the time, at once if there is none; false on
// time-out, with threads still running.
bool Coordinator::wait_for_job_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lk(threads_mu_);
  return threads_cv_.wait_for(lk, timeout, [this] { return threads_running_ == 0; });
}

// ---- the pass ----

void Coordinator::run_pass() {
  // The all-scan step: resume a due whole-library scan.
  [&] {
    // Wrapped in a lambda so that each early return leaves this step alone; the selection of other
    // jobs below still runs in the same pass.
    auto conn = deps_.connection();
    if (!conn.ok()) {
      VX_WARN(kTarget, "[SCANNER] Failed to resume due all-scan parent: {}", conn.error());
      return;
    }
    auto due = L::select_due_all_scan(**conn, L::unix_time_ms());
    // Gives the connection up before the worker starts, which takes one of its own.
    conn->reset();
    if (!due.ok()) {
      VX_WARN(kTarget, "[SCANNER] Failed to resume due all-scan parent: {}", due.error());
      return;
    }
    if (!*due) return;
    auto permit = try_acquire_permit();
    if (!permit) {
      wake_pending_.store(true);  // the release of the running worker runs the next pass
      return;
    }
    auto self = shared_from_this();
    const int64_t job = **due;
    // std::function needs a copyable callable and a unique_ptr is not copyable, so the permit
    // travels inside a shared holder. The thread moves it out. If no thread starts, the last
    // holder to go drops the permit. The other job starts in this class do the same.
    auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
    auto st = start_thread("managed-library-scan-all", [self, job, holder] {
      self->scan_all_thread(job, std::move(*holder), nullptr);
    });
    if (!st.ok()) VX_WARN(kTarget, "[SCANNER] Failed to resume due all-scan parent: {}", st.error());
  }();
  select_next_due_job();
}

void Coordinator::select_next_due_job() {
  // 1. The deferred finalizer.
  if (auto d = deferred_finalizer_delay()) {
    // Not due yet: the timer is armed, and the selection goes on with the other work instead of
    // waiting for it.
    if (*d > std::chrono::steady_clock::duration::zero()) {
      arm_deferred_finalizer_timer();
    } else {
      {
        std::lock_guard lk(timer_mu_);
        // Empties the slot because this pass does the timer's work. A timer still on its way then
        // finds a different slot value and does nothing.
        timer_slot_.reset();
      }
      // Recording the end of a job takes the worker slot too, so no new job starts beside it.
      auto permit = try_acquire_permit();
      if (!permit) {
        wake_pending_.store(true);
        return;
      }
      DeferredOutcome out = run_deferred_finalizer();
      if (out.kind == DeferredOutcome::Kind::Resolved && out.resolution) {
        if (out.resolution->kind == ScanJobResolution::Kind::Completed)
          (void)deps_.progress->publish_scan_progress(
              ScanProgressUpdate::finished_completed(out.job_id, out.dir_id, out.resolution->stats));
        else if (out.resolution->kind == ScanJobResolution::Kind::Failed)
          (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_failed(
              out.job_id, out.dir_id, normalize_scan_failure(out.resolution->reason_code, source_name(out.source))));
      }
      // Returned before the reporting below, and free again for the job this same pass may select
      // further down.
      permit->release();
      if (out.kind == DeferredOutcome::Kind::RetryScheduled) {
        VX_DEBUG(kTarget,
                 "[SCANNER] Deferred directory finalizer retry scheduled: job_id={}, dir_id={}, delay_seconds={}, "
                 "sqlite_busy={}",
                 out.job_id, out.dir_id, out.delay, out.busy);
        DirectoryJobResult r;
        // Shaped the way report_directory_retry_incident recognises a retry: queued,
        // "TRANSIENT_BUSY", and the replacement being the job itself.
        r.resolution = ScanJobResolution{ScanJobResolution::Kind::Queued, {}, out.job_id, "TRANSIENT_BUSY"};
        r.sqlite_busy = out.busy;
        r.delay_seconds = out.delay;
        report_directory_retry_incident(out.source, out.job_id, r);
      } else if (out.kind == DeferredOutcome::Kind::Resolved) {
        DirectoryJobResult r;
        r.resolution = out.resolution;
        report_directory_retry_incident(out.source, out.job_id, r);
        // The job lives on as a queued one, perhaps under a new id; its own deadline is armed so
        // that it does not depend on a chance wake-up.
        if (out.resolution && out.resolution->kind == ScanJobResolution::Kind::Queued)
          arm_directory_retry_deadline(out.resolution->replacement_job_id);
        if (out.resolution && out.resolution->kind == ScanJobResolution::Kind::Completed) {
          arm_scoped_successor_deadline();
          if (deps_.wake_file_state_worker) deps_.wake_file_state_worker();
        }
        if (out.resolution && out.resolution->kind == ScanJobResolution::Kind::Failed &&
            is_disk_full_text(out.resolution->reason_code))
          wait_for_room(out.dir_id);
      } else if (out.kind == DeferredOutcome::Kind::SettledSilently) {
        VX_DEBUG(kTarget, "[SCANNER] Deferred directory resolution settled silently: job_id={}, dir_id={}", out.job_id,
                 out.dir_id);
        deps_.incidents->clear_incident({"scan_job", std::to_string(out.job_id)});
      }
      // One run settles one entry at most. Others may still wait, or the same one may have been
      // put back, so the timer is set to whichever is now earliest.
      arm_deferred_finalizer_timer();
    }
  }
  // 2. The handoff gate; a stage the daemon entered gets its deadline armed here.
  if (deps_.handoff && !deps_.handoff->advance_and_check_free()) return arm_handoff_deadline();
  // 3-6. Candidates of both units.
  auto conn = deps_.connection();
  auto fail = [this](const std::string& e) {
    VX_WARN(kTarget, "[SCANNER] Failed to select next due durable scan: {}", e);
    retry_later(5s);
  };
  if (!conn.ok()) return fail(conn.error());
  const int64_t now_ms = L::unix_time_ms();
  // Capped below the millisecond values, so that the range for seconds cannot reach into them.
  const int64_t now_secs = std::min<int64_t>(L::unix_time_secs(), kMaxSeconds);
  // Drops back-off entries of jobs that have ended or vanished, which would otherwise pile up. If
  // a status cannot be read the entry stays, and a later pass looks again.
  if (!backoff_.empty()) {
    std::vector<int64_t> gone;
    for (int64_t k : backoff_.keys()) {
      auto st = L::read_job_status(**conn, k);
      if (!st.ok()) continue;
      if (!*st || (**st != "queued" && **st != "running" && **st != "stale" && **st != "unreachable")) gone.push_back(k);
    }
    backoff_.remove(gone);
  }
  auto listed = list_due_candidates(**conn, now_ms, now_secs);
  if (!listed.ok()) {
    conn->reset();
    return fail(listed.error());
  }
  std::vector<DueCandidate> candidates = std::move(listed).value();
  conn->reset();
  // The stored time says these jobs are due, but an in-memory back-off still holds some of them.
  // Removing them here lets another job win this pass.
  std::erase_if(candidates, [&](const DueCandidate& c) {
    if (backoff_.remaining_retry_backoff(c.id, now_ms)) return true;
    // Scoped jobs belong to their runner; without one they would win every pass and starve the rest.
    return c.kind == "scoped_subtree_resync" && !deps_.scoped;
  });
  // 8. The winner.
  const DueCandidate* win = pick_due_winner(candidates);
  if (!win) {
    if (!worker_active_.load() && deps_.handoff) deps_.handoff->release_settled();
    return;
  }
  // A copy, because the pointer leads into the local candidate list while the thread may outlive
  // this call.
  const DueCandidate w = *win;
  // Someone else took the permit meanwhile. With the flag set, that worker's release runs the
  // selection again.
  auto busy = [this] { wake_pending_.store(true); };
  auto self = shared_from_this();
  if (w.kind == "directory_scan" || w.kind == "directory_resync") {
    // Asked again right before the permit is taken: the handoff may have moved on while the
    // candidates were read.
    if (deps_.handoff && !deps_.handoff->advance_and_check_free()) return arm_handoff_deadline();
    auto permit = try_acquire_permit();
    if (!permit) return busy();
    const JobSource src = w.kind == "directory_scan" ? JobSource::Manual : JobSource::Resync;
    auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
    const std::string name = std::string("managed-library-") + source_name(src) + "-" + std::to_string(w.dir_id);
    auto st = start_thread(name, [self, src, w, holder] {
      self->directory_thread(src, w.dir_id, w.id, std::move(*holder), nullptr);
    });
    if (!st.ok()) {
      VX_WARN(kTarget, "[SCANNER] Failed to start due directory resync: dir_id={}, error={}", w.dir_id, st.error());
      retry_later(5s);
    }
    return;
  }
  // scoped_subtree_resync
  auto delay = [&]() -> Result<std::optional<int64_t>> {
    // The job is read afresh, as it may have been settled or postponed since it was listed. No
    // value means that it is no longer pending, a positive one that it has to wait, and zero that
    // it can start.
    auto c = deps_.connection();
    if (!c.ok()) return support::err(c.error());
    return scoped_retry_delay(**c, backoff_, w.id, L::unix_time_ms());
  }();
  if (!delay.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to start due scoped resync: job_id={}, error={}", w.id, delay.error());
    return retry_later(5s);
  }
  if (!*delay) return;
  if (**delay > 0) return schedule_durable_retry_timer(std::chrono::seconds(**delay));
  auto permit = try_acquire_permit();
  if (!permit) return busy();
  auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
  auto st = start_thread("managed-library-persisted-scoped-" + std::to_string(w.id), [self, w, holder] {
    self->scoped_thread(w.id, w.dir_id, std::move(*holder));
  });
  if (!st.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to start due scoped resync: job_id={}, error={}", w.id, st.error());
    retry_later(5s);
  }
}

// ---- timers ----

void Coordinator::arm_deferred_finalizer_timer() {
  // timer_slot_ holds the deadline of the one timer that counts. An entry already due needs no
  // timer: the slot is emptied and a pass requested.
  auto d = deferred_finalizer_delay();
  if (!d) return;
  if (*d <= std::chrono::steady_clock::duration::zero()) {
    {
      std::lock_guard lk(timer_mu_);
      timer_slot_.reset();
    }
    request_pass();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + *d;
  {
    std::lock_guard lk(timer_mu_);
    if (timer_slot_ && *timer_slot_ <= deadline) return;  // the earlier timer stands
    timer_slot_ = deadline;
  }
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto st = deps_.scheduler->schedule_after(*d, [weak, deadline] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->timer_mu_);
      // A scheduled timer is not cancelled when an earlier one replaces it. Example: the slot
      // holds +30 s and a new entry is due in 10 s; the slot becomes +10 s, and the older timer,
      // firing later, no longer finds its own deadline there.
      if (s->timer_slot_ != deadline) return;  // superseded
      s->timer_slot_.reset();
    }
    s->request_pass();
  });
  if (!st.ok()) {
    {
      std::lock_guard lk(timer_mu_);
      // Cleared if it is still ours; another thread may have put an earlier deadline in the
      // meantime. A slot left behind without a timer would block later, less urgent ones.
      if (timer_slot_ == deadline) timer_slot_.reset();
    }
    VX_WARN(kTarget, "[SCANNER] Failed to schedule deferred finalizer timer: {}", st.error());
    request_pass();
  }
}

// Asks directory_resync_delay and acts on the answer: nothing for a job that is no longer pending,
// a timer for a positive delay, a pass for zero. The delay includes the in-memory back-off, so a
// job due in the database with 12 s of back-off left gets a timer of 12 s.
void Coordinator::arm_directory_retry_deadline(int64_t job_id) {
  auto conn = deps_.connection();
  auto d = conn.ok() ? directory_resync_delay(**conn, backoff_, job_id, L::unix_time_ms())
                     : Result<std::optional<int64_t>>(support::err(conn.error()));
  if (!d.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to resolve directory retry deadline: job_id={}, error={}", job_id, d.error());
    return retry_later(5s);
  }
  if (!*d) return;
  if (**d > 0) return schedule_durable_retry_timer(std::chrono::seconds(**d));
  request_pass();
}

// The same rule for a scoped job, whose delay is read with the scoped kind. An unreadable deadline
// is not taken as "nothing to do" but tried again after 5 s.
void Coordinator::arm_scoped_retry_deadline(int64_t job_id) {
  auto conn = deps_.connection();
  auto d = conn.ok() ? scoped_retry_delay(**conn, backoff_, job_id, L::unix_time_ms())
                     : Result<std::optional<int64_t>>(support::err(conn.error()));
  if (!d.ok()) {
    VX_WARN(kTarget, "[SCANNER] Failed to resolve scoped retry deadline: job_id={}, error={}", job_id, d.error());
    return retry_later(5s);
  }
  if (!*d) return;
  if (**d > 0) return schedule_durable_retry_timer(std::chrono::seconds(**d));
  request_pass();
}

void Coordinator::arm_scoped_successor_deadline() {
  // Set first and whatever the query finds: callers drop their permit afterwards, and this flag is
  // what makes that release run a pass.
  wake_pending_.store(true);
  auto conn = deps_.connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[SCOPED_RECOVERY] Could not register successor deadline: {}", conn.error());
    return retry_later(5s);
  }
  // Finds the earliest waiting scoped job of an enabled directory, with both units brought to
  // seconds and milliseconds rounded up. MIN over no rows would give one NULL row; the HAVING
  // clause makes it no row at all, which is then told apart from a real error.
  auto t = sql::query_i64(**conn,
                          "SELECT MIN(CASE WHEN j.next_run_at >= 100000000000 THEN (j.next_run_at + 999) / 1000 ELSE "
                          "j.next_run_at END) FROM scan_jobs j JOIN scan_directories d ON d.id = j.dir_id WHERE "
                          "d.enabled = 1 AND j.kind = 'scoped_subtree_resync' AND j.status IN ('queued', 'stale', "
                          "'unreachable') HAVING COUNT(*) > 0");
  conn->reset();
  if (!t.ok()) {
    if (t.error_info().is_no_rows()) return;
    VX_WARN(kTarget, "[SCOPED_RECOVERY] Could not register successor deadline: {}", t.error());
    return retry_later(5s);
  }
  const int64_t delay = L::sat_add(*t, -(L::unix_time_ms() / 1000));
  if (delay > 0) return schedule_durable_retry_timer(std::chrono::seconds(delay));
  // With a worker active, its release does the kick.
  if (!worker_active_.load()) kick();
}

// Does nothing if there is no handoff or it turns the offer down. Once accepted, the other side is
// notified and the time limit of the stage is armed, so a stage nobody finishes still gets looked
// at.
void Coordinator::offer_handoff() {
  if (!deps_.handoff || !deps_.handoff->offer()) return;
  deps_.handoff->notify_fts_work();
  arm_handoff_deadline();
}

constexpr auto kHandoffWakeCap = std::chrono::seconds(2);

// Applies the handoff's time-outs when its stage ends; a free handoff wakes the coordinator. One
// action is armed at a time; a stage without a deadline arms none.
void Coordinator::arm_handoff_deadline() {
  const auto left = deps_.handoff->time_to_deadline();
  // The deadline is tested before the exchange, so a stage without one does not leave the flag set
  // and block later timers.
  if (!left || handoff_deadline_armed_.exchange(true)) return;
  // A long stage is looked at again every 2 s at most; the action arms the next wake-up until the
  // stage has ended.
  const auto delay = std::min<support::Clock::Duration>(*left, kHandoffWakeCap);
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto st = deps_.scheduler->schedule_after(delay, [weak] {
    auto s = weak.lock();
    if (!s) return;
    // Cleared before the stage is looked at, or the re-arming below would take this finished timer
    // for a waiting one and stop the chain.
    s->handoff_deadline_armed_.store(false);
    if (s->deps_.handoff->advance_and_check_free())
      s->request_pass();
    else
      s->arm_handoff_deadline();
  });
  if (!st.ok()) {
    handoff_deadline_armed_.store(false);
    VX_WARN(kTarget, "[FTS_HANDOFF] Could not schedule handoff deadline: {}", st.error());
    // The fallback asks for a pass, whose gate check advances the handoff as well. Rounded up to
    // whole seconds, since the durable timer counts in those.
    schedule_durable_retry_timer(std::chrono::ceil<std::chrono::seconds>(delay));
  }
}

// ---- the deferred finalizer ----

int64_t Coordinator::schedule_retry(RetryEntry e) {
  // The attempt count travels inside the entry, so it survives being taken out of the table and
  // put back. Attempts 1, 2 and 3 wait 5, 10 and 15 s, up to 60 s from the twelfth on. A job has
  // one entry, replaced if it exists.
  std::lock_guard lk(retry_mu_);
  if (e.attempt < std::numeric_limits<uint32_t>::max()) ++e.attempt;
  const int64_t delay = backoff_seconds_for_attempt(e.attempt);
  e.due = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  retry_table_[e.claim.job_id] = std::move(e);
  return delay;
}

// None when no job end waits to be recorded, zero when one is due, otherwise the time to the
// earliest. The table is keyed by job and not by time, hence the search.
std::optional<std::chrono::steady_clock::duration> Coordinator::deferred_finalizer_delay() {
  std::lock_guard lk(retry_mu_);
  if (retry_table_.empty()) return std::nullopt;
  auto earliest = std::min_element(retry_table_.begin(), retry_table_.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
  const auto now = std::chrono::steady_clock::now();
  return earliest->second.due <= now ? std::chrono::steady_clock::duration::zero() : earliest->second.due - now;
}

// Takes one due entry out of the table under the lock and writes the job's end without it, so a
// slow database does not hold up schedule_retry. On failure the entry goes back with a longer
// delay; with nothing due the default outcome is returned.
Coordinator::DeferredOutcome Coordinator::run_deferred_finalizer() {
  std::optional<RetryEntry> entry;
  {
    std::lock_guard lk(retry_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = retry_table_.begin(); it != retry_table_.end(); ++it)
      if (it->second.due <= now) {
        entry = std::move(it->second);
        retry_table_.erase(it);
        break;
      }
  }
  DeferredOutcome out;
  if (!entry) return out;
  out.job_id = entry->claim.job_id;
  out.dir_id = entry->claim.dir_id.value_or(0);
  out.source = entry->source;
  auto conn = deps_.connection();
  Status st = conn.ok() ? L::finish_scan_job(**conn, entry->claim, entry->finish) : Status(support::err(conn.error()));
  if (!st.ok()) {
    if (st.error() == "SCAN_JOB_LEASE_LOST" || st.error() == "SCAN_BARRIER_MISMATCH") {
      // Someone else finished or took the job over: nothing is left for us to record.
      out.kind = DeferredOutcome::Kind::SettledSilently;
      backoff_.clear_retry_backoff(out.job_id);
      return out;
    }
    out.kind = DeferredOutcome::Kind::RetryScheduled;
    out.busy = is_busy(st.error());
    out.delay = schedule_retry(std::move(*entry));
    return out;
  }
  // From here on the job no longer counts as running in this process. It stayed marked until its
  // end was stored, so that its directory was not taken for one left by a dead run.
  active_.forget_active_job(out.job_id);
  backoff_.clear_retry_backoff(out.job_id);
  auto res = L::read_job_resolution(**conn, out.job_id);
  out.kind = DeferredOutcome::Kind::Resolved;
  // If the resolution cannot be read the outcome is still Resolved, just without details: the end
  // itself has been recorded and must not be written again.
  if (res.ok()) out.resolution = *res;
  return out;
}

// ---- incidents ----

void Coordinator::report_directory_retry_incident(JobSource source, int64_t job_id, const DirectoryJobResult& r) {
  if (!deps_.incidents || job_id == 0) return;
  const std::pair<std::string, std::string> key{"scan_job", std::to_string(job_id)};
  // A retry is the same job queued again for a transient reason. A different replacement id means
  // that this job is finished, so its incident is cleared like that of any other ending.
  const bool retry = r.resolution && r.resolution->kind == ScanJobResolution::Kind::Queued &&
                     r.resolution->reason_code == "TRANSIENT_BUSY" && r.resolution->replacement_job_id == job_id;
  if (!retry) {
    deps_.incidents->clear_incident(key);
    return;
  }
  if (!r.sqlite_busy) {
    deps_.incidents->note_incident(key, "scanner + scoped_resync + SQLITE_BUSY + v1");
    return;
  }
  // The time is part of the event id, so two retries of one job give separate events while sharing
  // one incident key. For example, job 7 gives "scanner-directory-resync-7-" followed by the
  // milliseconds.
  const int64_t now = std::max<int64_t>(L::unix_time_ms(), 0);
  const bool scoped = source == JobSource::Scoped;
  nlohmann::json details = {{"job_kind", scoped ? "scoped_subtree_resync" : "directory_resync"},
                            {"job_id", job_id},
                            {"backoff_seconds", r.delay_seconds.value_or(0)},
                            {"outcome", "retry_scheduled"}};
  DiagnosticEvent e;
  e.event_id = std::string(scoped ? "scanner-persisted-scoped-resync-" : "scanner-directory-resync-") +
               std::to_string(job_id) + "-" + std::to_string(now);
  e.timestamp_ms = now;
  e.component = "scanner";
  e.event = scoped ? "persisted_scoped_resync" : "directory_resync";
  e.level = "warning";
  e.code = "SQLITE_BUSY";
  e.message = "SQLite claim or finalizer exceeded the scan wait budget";
  e.incident_key = key;
  e.details_json = support::json::dump_sorted(details);
  deps_.incidents->record_event(std::move(e));
}

// ---- directory jobs ----

std::string Coordinator::dir_name(int64_t dir_id) {
  if (deps_.directory_name) return deps_.directory_name(dir_id);
  return "dir-" + std::to_string(dir_id);
}

// Reads the directory first, because the request carries its path, and names the id in the error
// when there is no such directory. The answer is the id of the job as the ledger reports it.
Result<int64_t> Coordinator::enqueue_directory_job(bool is_resync, int64_t dir_id, L::ScanJobSource source) {
  auto conn = deps_.connection();
  if (!conn.ok()) return support::err(conn.error());
  auto dir = db_ops::get_scan_directory(**conn, dir_id);
  if (!dir.ok()) return support::err(dir.error());
  if (!*dir) return support::err("SCAN_DIRECTORY_NOT_FOUND|dir_id=" + std::to_string(dir_id));
  auto r = L::enqueue_directory_scan_in_transaction(
      **conn, L::DirectoryScanRequest{(*dir)->path, dir_id, L::unix_time_ms(), is_resync, source});
  if (!r.ok()) return support::err(r.error());
  return r->first;
}

// ---- scans the full disk stopped ----

// Room is looked for at this pace while a scan waits for it; each look takes the walk's reserve
// back, which is the room the resumed job needs first.
constexpr auto kRoomProbeInterval = 5s;

// Notes the directory and makes sure that one probe is running. The exchange answers the old
// value, so the first directory arms the probe and later ones just join the set.
void Coordinator::wait_for_room(int64_t dir_id) {
  if (dir_id <= 0) return;
  bool arm = false;
  {
    std::lock_guard lk(room_mu_);
    waiting_for_room_.insert(dir_id);
    arm = !std::exchange(room_probe_armed_, true);
  }
  VX_WARN(kTarget, "[SCANNER] The disk is full: the scan of dir_id={} resumes once there is room again", dir_id);
  if (arm) arm_room_probe();
}

// Sets up a single look; probe_room arms the next one itself while directories are waiting.
// room_probe_armed_ is already true when this is called.
void Coordinator::arm_room_probe() {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto st = deps_.scheduler->schedule_after(kRoomProbeInterval, [weak] {
    if (auto s = weak.lock()) s->probe_room();
  });
  if (!st.ok()) {
    // Nothing would look again: the next failure of such a scan arms the probe anew.
    VX_WARN(kTarget, "[SCANNER] Could not schedule the look for room on the disk: {}", st.error());
    std::lock_guard lk(room_mu_);
    room_probe_armed_ = false;
  }
}

void Coordinator::probe_room() {
  if (!installed_.load()) {
    std::lock_guard lk(room_mu_);
    room_probe_armed_ = false;  // shut down
    return;
  }
  // Without a walker there is nobody to ask, and the answer counts as room.
  auto room = deps_.walker ? deps_.walker->room_for_scan() : Result<bool>(true);
  // Not knowing is no reason to wait for ever: the scan then tries, and waits again if it must.
  if (!room.ok()) VX_WARN(kTarget, "[SCANNER] Could not tell whether the disk has room, resuming: {}", room.error());
  else if (!*room) return arm_room_probe();
  std::set<int64_t> dirs;
  {
    std::lock_guard lk(room_mu_);
    // Takes the whole set so that the database work below runs without the lock. room_probe_armed_
    // stays true meanwhile: a directory added during that work lands in the new set, arms no
    // second probe and is noticed at the end.
    dirs.swap(waiting_for_room_);
  }
  std::set<int64_t> left;
  bool resumed = false;
  for (int64_t dir_id : dirs) {
    auto r = resume_after_full_disk(dir_id);
    if (!r.ok()) {
      VX_WARN(kTarget, "[SCANNER] Could not queue the scan of dir_id={} again: {}", dir_id, r.error());
      left.insert(dir_id);
    } else if (*r) {
      VX_INFO(kTarget, "[SCANNER] Room on the disk again: the scan of dir_id={} resumes", dir_id);
      resumed = true;
    } else {
      VX_INFO(kTarget, "[SCANNER] Room on the disk again: dir_id={} was removed, disabled or is queued already",
              dir_id);
    }
  }
  bool again = false;
  {
    std::lock_guard lk(room_mu_);
    // Failed directories return to the set next to any that arrived in between. The flag follows
    // the set under the same lock, so a probe stays armed exactly while something waits.
    waiting_for_room_.insert(left.begin(), left.end());
    again = !waiting_for_room_.empty();
    room_probe_armed_ = again;
  }
  if (again) arm_room_probe();
  if (resumed) request_pass();
}

// True when a resync was queued; false when the directory is gone or disabled, or has an open
// job of its own that will scan it anyway.
Result<bool> Coordinator::resume_after_full_disk(int64_t dir_id) {
  VX_TRY_ASSIGN(auto conn, deps_.connection());
  // The look for an open job and the new job share one immediate transaction, so another writer
  // cannot queue the same directory between the two.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(*conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto dir, db_ops::get_scan_directory(*conn, dir_id));
  if (!dir || !dir->enabled) return false;
  VX_TRY_ASSIGN(auto open, sql::query_i64(*conn,
                                          "SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1 AND parent_job_id IS NULL "
                                          "AND kind IN ('directory_scan', 'directory_resync') AND status IN ('queued', "
                                          "'running', 'stale', 'unreachable')",
                                          {dir_id}));
  if (open > 0) return false;
  VX_TRY(L::enqueue_directory_scan(
      *conn, L::DirectoryScanRequest{dir->path, dir_id, L::unix_time_ms(), true, L::ScanJobSource::System}));
  VX_TRY(tx.commit());
  return true;
}

// Takes a directory job from request to recorded end: pause the other side, check the directory,
// create the job if none was given, free a dead holder, claim, walk, and read back the result. The
// answer is either a failure text, a resolution, or neither when the job had already ended.
// Problems that may pass are answered as a retry with a back-off; they become failures when there
// is no job id yet to retry.
Coordinator::DirectoryJobResult Coordinator::run_directory_job_body(JobSource source, int64_t dir_id,
                                                                    std::optional<int64_t> job_id) {
  DirectoryJobResult out;
  auto failed = [&](std::string text) {
    out.failure = normalize_scan_failure(std::move(text), source_name(source));
    return out;
  };
  // Leaves the job's row alone and notes the back-off in memory. The answer names the same job as
  // its own replacement, the form in which the caller and the incident report recognise a retry.
  auto retry = [&](int64_t job, bool busy) {
    out.transient = true;
    out.sqlite_busy = busy;
    out.delay_seconds = backoff_.schedule_retry_backoff(job, L::unix_time_ms());
    out.resolution = ScanJobResolution{ScanJobResolution::Kind::Queued, {}, job, "TRANSIENT_BUSY"};
    return out;
  };
  // One directory claim at a time; the slot is emptied on every way out of the body.
  {
    std::lock_guard lk(claim_mu_);
    // A value in the slot means that a claim is in progress; 0 stands for a run whose job id is
    // not known yet, and the real id replaces it below. This return comes before the guard exists,
    // so it does not empty the other run's slot.
    if (pending_claim_) return failed("SCAN_JOB_FAILED");
    pending_claim_ = job_id.value_or(0);
  }
  struct SlotGuard {
    Coordinator* c;
    ~SlotGuard() {
      std::lock_guard lk(c->claim_mu_);
      c->pending_claim_.reset();
    }
  } guard{this};

  // Quiesce against the full-text handoff: the daemon's claims stay paused through the claim and
  // the walk.
  scanner::sqlite_retry::Slot quiesced;
  // Declared after the slot it refers to and thus destroyed before it. It covers each return
  // below, which is how the pause lasts until the walk has ended.
  struct QuiesceGuard {
    scanner::sqlite_retry::Slot& slot;
    ~QuiesceGuard() { scanner::sqlite_retry::release_write_slot_shared(slot); }
  } quiesce_guard{quiesced};
  if (deps_.handoff) {
    if (auto q = deps_.handoff->wait_for_drain(); q.ok()) {
      quiesced = std::move(*q);
    } else {
      // Without a job there is nothing to requeue, so the caller gets a failure. With one, the job
      // is put back in the database for later, and the in-memory back-off is used if even that
      // write fails.
      if (!job_id) return failed(q.error());
      VX_WARN(kTarget, "[SCANNER] Directory quiescence failed before durable claim: job_id={}, error={}", *job_id,
              q.error());
      auto conn = deps_.connection();
      auto rq = conn.ok() ? L::requeue_unclaimed_job(**conn, *job_id, L::unix_time_ms(), "TRANSIENT_BUSY")
                          : Result<L::RequeuedJob>(support::err(conn.error()));
      if (rq.ok()) {
        out.resolution = ScanJobResolution{ScanJobResolution::Kind::Queued, {}, rq->job_id, rq->reason_code};
        return out;
      }
      return retry(*job_id, is_busy(rq.error()));
    }
  }
  auto conn = deps_.connection();
  if (!conn.ok()) {
    if (job_id) return retry(*job_id, is_busy(conn.error()));
    return failed(conn.error());
  }
  auto dir = db_ops::get_scan_directory(**conn, dir_id);
  if (!dir.ok()) {
    if (job_id) return retry(*job_id, is_busy(dir.error()));
    return failed(dir.error());
  }
  // Ends a job that was not claimed. If it had already ended or is gone, the answer carries
  // neither failure nor resolution; if it is still active elsewhere, or the write fails, it
  // becomes a retry.
  auto fail_job = [&](int64_t job, const std::string& code) -> DirectoryJobResult {
    auto f = L::fail_unclaimed_directory_job(**conn, job, L::unix_time_ms(), code);
    if (!f.ok()) return retry(job, is_busy(f.error()));
    switch (*f) {
      case L::UnclaimedFailOutcome::Failed:
        backoff_.clear_retry_backoff(job);
        out.resolution = ScanJobResolution{ScanJobResolution::Kind::Failed, {}, 0, code};
        out.failure = normalize_scan_failure(code, source_name(source));
        return out;
      case L::UnclaimedFailOutcome::AlreadyTerminal:
      case L::UnclaimedFailOutcome::NotFound:
        backoff_.clear_retry_backoff(job);
        return out;  // nothing to do
      case L::UnclaimedFailOutcome::StillActive:
        return retry(job, false);
    }
    return out;
  };
  if (!*dir || !(*dir)->enabled) {
    const std::string code = !*dir ? "SCAN_DIRECTORY_NOT_FOUND" : "SCAN_DIRECTORY_DISABLED";
    if (job_id) return fail_job(*job_id, code);
    return failed(code);
  }
  // A run without a job makes its own here, so that the rest can treat both cases alike. A resync
  // is queued as a system job, a manual scan as one the user asked for.
  if (!job_id) {
    auto e = L::enqueue_directory_scan_in_transaction(
        **conn, L::DirectoryScanRequest{(*dir)->path, dir_id, L::unix_time_ms(), source == JobSource::Resync,
                                        source == JobSource::Resync ? L::ScanJobSource::System
                                                                    : L::ScanJobSource::UserRequested});
    if (!e.ok()) return failed(e.error());
    job_id = e->first;
  }
  out.job_id = *job_id;
  {
    std::lock_guard lk(claim_mu_);
    pending_claim_ = *job_id;
  }
  // A directory held by a job that no work of this process runs (a run that died) is freed
  // first, or it would stay held until the lease runs out.
  auto holder = sql::query_i64(**conn, "SELECT active_scan_job_id FROM scan_directories WHERE id = ?1 AND "
                                       "active_scan_job_id IS NOT NULL",
                               {dir_id});
  // Recovered when the holder is another job and is not in active_. That set is this process's
  // memory, so a holder missing from it is taken as left behind; one that is in it keeps the
  // directory, and the claim below comes back empty.
  if (holder.ok() && *holder != *job_id && !active_.is_active_job(*holder)) {
    auto rec = L::recover_directory_barrier(**conn, dir_id, *holder, L::unix_time_secs(), "canceled",
                                           "recovered_before_new_scan");
    if (rec.ok())
      VX_INFO(kTarget, "[SCANNER] Recovered stale directory barrier: dir_id={}, job_id={}", dir_id, *holder);
    else
      VX_WARN(kTarget, "[SCANNER] Failed to recover stale directory barrier: dir_id={}, job_id={}, error={}", dir_id,
              *holder, rec.error());
  } else if (!holder.ok() && !holder.error_info().is_no_rows()) {
    // Having no holder is the normal case and shows as "no rows"; any other error leaves the state
    // unknown, so the job waits rather than claims.
    return retry(*job_id, is_busy(holder.error()));
  }
  const int64_t now = L::unix_time_ms();
  // The lease runs for kLeaseMs from now, added with saturation so that the end cannot wrap into
  // the past.
  auto claim = L::start_job_in_transaction(**conn, *job_id,
                                           {lease_owner(source, *job_id), now, L::sat_add(now, L::kLeaseMs)});
  if (!claim.ok()) {
    if (is_busy(claim.error())) return retry(*job_id, true);
    VX_WARN(kTarget, "[SCANNER] Directory claim failed before lifecycle start: job_id={}, error={}", *job_id,
            claim.error());
    fail_job(*job_id, claim.error());
    out.failure = normalize_scan_failure(claim.error(), source_name(source));
    return out;
  }
  // An empty claim is no error: the status tells whether the job has ended, in which case its
  // stored result is passed on, or has to wait.
  if (!*claim) {
    auto st = L::read_job_status(**conn, *job_id);
    if (!st.ok()) return retry(*job_id, is_busy(st.error()));
    const std::string s = st->value_or("");
    if (!*st || s == "no_op" || s == "failed" || s == "canceled" || s == "succeeded" || s == "completed_with_errors") {
      backoff_.clear_retry_backoff(*job_id);
      auto res = *st ? L::read_job_resolution(**conn, *job_id) : Result<ScanJobResolution>(support::err("gone"));
      if (res.ok()) out.resolution = *res;
      return out;
    }
    return retry(*job_id, false);  // not due, or the directory is held by another job
  }
  // The walk can take long; the connection is given back first, and a fresh one is taken to record
  // the end.
  conn->reset();
  // Claimed: the daemon stays paused (the guard above) until the walk has ended, so that it does
  // not index the directory while its rows are written.
  backoff_.clear_retry_backoff(*job_id);
  // Keeps the recovery of dead holders away from this job until its end has been stored.
  active_.remember_active_job(*job_id);
  (void)deps_.progress->publish_scan_progress(
      ScanProgressUpdate::preparing_directory(dir_id, std::filesystem::path((*dir)->path).filename().string()));

  WalkOutcome walk;
  if (deps_.walker) {
    walk = deps_.walker->run_directory_scan_job(**claim, *deps_.progress);
  } else {
    // No walk in this build: the job waits as a stale retry instead of being lost.
    walk.result = support::err("SCAN_WALK_UNAVAILABLE");
    walk.unrecorded_finish = ScanJobFinish::stale_retry("SCAN_WALK_UNAVAILABLE");
  }
  // Set when the walk left the storing of the job's end to this function. Without it the end is
  // taken as recorded, and the result is read back below.
  if (walk.unrecorded_finish) {
    auto c2 = deps_.connection();
    Status rec = c2.ok() ? L::finish_scan_job(**c2, **claim, *walk.unrecorded_finish) : Status(support::err(c2.error()));
    if (!rec.ok()) {
      // The end could not be recorded now: the deferred finalizer records it later.
      out.delay_seconds = schedule_retry(RetryEntry{**claim, *walk.unrecorded_finish, source, 0, {}});
      // The job keeps its mark in active_ on this way out; run_deferred_finalizer removes it once
      // the end has been stored.
      out.transient = true;
      out.sqlite_busy = is_busy(rec.error());
      out.resolution = ScanJobResolution{ScanJobResolution::Kind::Queued, {}, *job_id, "TRANSIENT_BUSY"};
      return out;
    }
  }
  active_.forget_active_job(*job_id);
  auto c3 = deps_.connection();
  auto res = c3.ok() ? L::read_job_resolution(**c3, *job_id) : Result<ScanJobResolution>(support::err(c3.error()));
  // Both the error's own kind and its text are tested, because a reason that went through the
  // database keeps the text alone.
  out.disk_full = !walk.result.ok() && (walk.result.error_info().is_full() || is_disk_full_text(walk.result.error()));
  if (res.ok()) {
    out.resolution = *res;
    if (res->kind == ScanJobResolution::Kind::Failed) {
      out.failure = normalize_scan_failure(res->reason_code, source_name(source));
      out.disk_full = out.disk_full || is_disk_full_text(res->reason_code);
    } else {
      // A job that completed or was queued again needs no wait for room, even if the walk met a
      // full disk: it is finished or will run by itself.
      out.disk_full = false;
    }
    if (res->kind == ScanJobResolution::Kind::Queued && res->replacement_job_id == *job_id) out.transient = true;
    return out;
  }
  // The stored result could not be read, so the walk's own answer has to do: its statistics on
  // success, a retry or a failure by the kind of error.
  if (walk.result.ok()) {
    out.resolution = ScanJobResolution{ScanJobResolution::Kind::Completed, *walk.result, 0, {}};
    return out;
  }
  if (scanner::scan::is_retryable_scan_error(walk.result.error())) return retry(*job_id, is_busy(walk.result.error()));
  return failed(walk.result.error());
}

// Runs the job body and then settles everything around it: progress, waiting directories, permit,
// incident, timers and the requester's reply. The order matters: wake_pending_ is set before the
// permit goes, so that its release starts the next pass, and timers for this job follow after it.
void Coordinator::directory_thread(JobSource source, int64_t dir_id, std::optional<int64_t> job_id,
                                   std::unique_ptr<Permit> permit,
                                   std::shared_ptr<support::oneshot::Sender<ManualOutcome>> reply) {
  DirectoryJobResult r;
  // An exception must not leave this function, or the steps that free the permit and answer the
  // requester would be skipped. It is turned into an ordinary failure instead.
  try {
    r = run_directory_job_body(source, dir_id, job_id);
  } catch (const std::exception& e) {
    r = DirectoryJobResult{};
    r.failure = normalize_scan_failure(std::string("thread ended: ") + e.what(), source_name(source));
  } catch (...) {
    r = DirectoryJobResult{};
    r.failure = normalize_scan_failure("thread ended", source_name(source));
  }
  const int64_t job = r.job_id ? r.job_id : job_id.value_or(0);
  ManualOutcome outcome;
  outcome.job_id = job;
  std::optional<int64_t> successor;
  // A failure text outranks a resolution: a failed job carries both, and the text is already in
  // its public form.
  if (r.failure) {
    outcome.kind = ManualOutcome::Kind::Failed;
    outcome.text = *r.failure;
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_failed(job, dir_id, *r.failure));
  } else if (r.resolution && r.resolution->kind == ScanJobResolution::Kind::Completed) {
    outcome.kind = ManualOutcome::Kind::Completed;
    outcome.stats = r.resolution->stats;
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_completed(job, dir_id, outcome.stats));
  } else if (r.resolution && r.resolution->kind == ScanJobResolution::Kind::Queued) {
    outcome.kind = ManualOutcome::Kind::Queued;
    outcome.job_id = r.resolution->replacement_job_id;
    outcome.text = r.resolution->reason_code;
    // Example: job 7 queued as 7 is a retry of itself and handled by its back-off; job 7 queued as
    // 9 has a successor, whose own deadline is armed at the end.
    if (r.resolution->replacement_job_id != job) successor = r.resolution->replacement_job_id;
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_code(job, dir_id, outcome.text));
  } else {
    outcome.kind = ManualOutcome::Kind::Failed;  // nothing to do: the job had already ended or is gone
    outcome.text = "SCAN_JOB_FAILED";
  }
  if (source == JobSource::Resync) offer_handoff();
  const bool succeeded = outcome.kind == ManualOutcome::Kind::Completed;
  if (succeeded) {
    {
      std::lock_guard lk(room_mu_);
      waiting_for_room_.erase(dir_id);  // scanned meanwhile: nothing left to resume
    }
    arm_scoped_successor_deadline();
    if (deps_.wake_file_state_worker) deps_.wake_file_state_worker();
  } else {
    // The directory is noted before the permit goes, so that the probe knows about it when the
    // next job starts.
    if (r.failure && r.disk_full) wait_for_room(dir_id);
    wake_pending_.store(true);
  }
  permit.reset();  // releases the permit and runs the next pass
  report_directory_retry_incident(source, job, r);
  arm_deferred_finalizer_timer();
  // Sent after the permit is free, so a requester who reacts by starting another scan does not run
  // into this one.
  if (reply) reply->send(outcome);
  // Waits 5 s at least: a delay of 40 stays 40, a missing one becomes 5.
  if (r.transient) retry_later(std::chrono::seconds(std::max<int64_t>(r.delay_seconds.value_or(5), 5)));
  if (successor) arm_directory_retry_deadline(*successor);
}

// Claims the parent job, lets the walker run it and reports the total. A resumed scan has no
// requester, so reply may be null. The connection used for the claim is given back before the walk
// begins.
void Coordinator::scan_all_thread(int64_t job_id, std::unique_ptr<Permit> permit,
                                  std::shared_ptr<support::oneshot::Sender<Result<std::vector<ScanResult>>>> reply) {
  (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::preparing_all());
  Result<std::vector<ScanResult>> result = support::err("SCAN_JOB_FAILED");
  try {
    auto conn = deps_.connection();
    if (!conn.ok()) {
      result = support::err(conn.error());
    } else {
      const int64_t now = L::unix_time_ms();
      auto claim = L::start_job_in_transaction(
          **conn, job_id, {"pid:" + std::to_string(::getpid()) + ":all-scan:" + std::to_string(job_id), now,
                           L::sat_add(now, L::kLeaseMs)});
      conn->reset();
      // The first obstacle decides the error. An empty claim means that the job could not be
      // started now, and its id goes into the text for the log.
      if (!claim.ok())
        result = support::err(claim.error());
      else if (!*claim)
        result = support::err("ACTIVE_SCAN_JOB|job_id=" + std::to_string(job_id));
      else if (!deps_.walker)
        result = support::err("SCAN_WALK_UNAVAILABLE");
      else
        result = deps_.walker->run_all_scan_job(**claim, *deps_.progress);
    }
  } catch (const std::exception& e) {
    result = support::err(std::string("thread ended: ") + e.what());
  } catch (...) {
    result = support::err("thread ended");
  }
  if (result.ok()) {
    // Has to come before the normalising below, which replaces the words about the full disk by a
    // public code.
    for (const auto& r : *result)
      if (r.error && is_disk_full_text(*r.error)) wait_for_room(r.directory_id);
    result = normalize_scan_all_results(std::move(result).value());
    // Adds up with saturation: a sum beyond the range of uint32_t stays at the maximum instead of
    // starting again from 0.
    uint32_t total = 0;
    for (const auto& r : *result)
      for (uint32_t v : {r.stats.new_files, r.stats.modified_files, r.stats.unchanged_files})
        total = total > std::numeric_limits<uint32_t>::max() - v ? std::numeric_limits<uint32_t>::max() : total + v;
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::all_finished(total));
  } else {
    result = support::err(normalize_scan_failure(result.error(), "scan-all outer"));
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::all_failed(result.error()));
  }
  arm_scoped_successor_deadline();
  if (deps_.wake_file_state_worker) deps_.wake_file_state_worker();
  // Noted now, because the result is moved into the reply before it is needed again.
  const bool failed = !result.ok();
  permit.reset();
  if (reply) reply->send(std::move(result));
  if (failed) retry_later(5s);
}

// Hands the job to the scoped runner and acts on its numeric code: 0 is published as completed, 1
// as a partial run with a retry queued, 3 as failed, 4 not at all, and anything else as
// "TRANSIENT_BUSY". An error or an exception of the standard kind counts as a failed probe.
// deps_.scoped must be set, which the selection makes sure of by skipping scoped jobs without a
// runner.
void Coordinator::scoped_thread(int64_t job_id, int64_t dir_id, std::unique_ptr<Permit> permit) {
  Result<ScopedJobRunner::Resolution> r = support::err("SCAN_JOB_FAILED");
  try {
    r = deps_.scoped->run_scoped_job(job_id);
  } catch (const std::exception& e) {
    r = support::err(std::string("thread ended: ") + e.what());
  }
  offer_handoff();
  bool retry = !r.ok() || r->code == 2;
  if (r.ok()) {
    switch (r->code) {
      case 0:
        (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_completed(job_id, dir_id, {}));
        break;
      case 1:
        (void)deps_.progress->publish_scan_progress(
            ScanProgressUpdate::finished_code(job_id, dir_id, "SCAN_PARTIAL_RETRY_QUEUED"));
        break;
      case 3:
        (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_failed(
            job_id, dir_id, normalize_scan_failure(r->message, "persisted scoped resync")));
        break;
      case 4:
        break;
      default:
        (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::finished_code(job_id, dir_id, "TRANSIENT_BUSY"));
    }
  } else {
    VX_WARN(kTarget, "[SCOPED_RECOVERY] probe failed job_id={}: {}", job_id, r.error());
    // Noted before the deadline is armed below. The stored time may already have passed, and
    // without this entry the job would be selected again at once.
    backoff_.schedule_retry_backoff(job_id, L::unix_time_ms());
  }
  // Both branches leave wake_pending_ set, so the release that follows runs a pass; a finished run
  // also arms the timer for the next scoped job.
  const bool done = r.ok() && (r->code == 0 || r->code == 1);
  if (done) arm_scoped_successor_deadline();
  else wake_pending_.store(true);
  permit.reset();
  // Code 2 with retry_persisted leaves the wake-up to the deferred finalizer's timer. Code 3 gets
  // a fixed 5 s; the remaining retries wait for the job's own deadline.
  if (r.ok() && r->code == 2 && r->retry_persisted) arm_deferred_finalizer_timer();
  else if (r.ok() && r->code == 3) retry_later(5s);
  else if (retry) arm_scoped_retry_deadline(job_id);
}

// ---- command requests ----

ManualScanStart Coordinator::request_manual_scan(int64_t dir_id) {
  ManualScanStart out;
  // The handoff is reserved before the permit is tried, and both are needed. If the permit is
  // missing, the reservation goes back at once so that the handoff is not blocked by a scan that
  // did not start.
  const bool reserved = !deps_.handoff || deps_.handoff->reserve_for_scan_all().ok();
  std::unique_ptr<Permit> permit = reserved ? try_acquire_permit() : nullptr;
  if (!permit) {
    if (reserved && deps_.handoff) deps_.handoff->release_scan_all();
    // Busy: the work is kept as a durable resync that runs after the current worker.
    auto job = enqueue_directory_job(true, dir_id, L::ScanJobSource::System);
    if (!job.ok()) {
      out.text = normalize_scan_failure(job.error(), "manual busy compensation");
      return out;
    }
    wake_pending_.store(true);
    // The worker that was in the way may have ended since; its release would then have missed the
    // new flag, so the kick is made here.
    if (!worker_active_.load()) notify_processing_change();
    out.kind = ManualScanStart::Kind::Queued;
    out.job_id = *job;
    out.text = "TRANSIENT_BUSY";
    return out;
  }
  // The permit now carries the reservation, so dropping it frees both on each way out below.
  if (deps_.handoff) permit->set_holds_handoff();
  auto job = enqueue_directory_job(false, dir_id, L::ScanJobSource::UserRequested);
  if (!job.ok()) {
    permit.reset();
    out.text = normalize_scan_failure(job.error(), "manual durable request");
    return out;
  }
  auto [tx, rx] = support::oneshot::channel<ManualOutcome>();
  auto reply = std::make_shared<support::oneshot::Sender<ManualOutcome>>(std::move(tx));
  auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
  auto self = shared_from_this();
  const int64_t id = *job;
  auto st = start_thread("managed-library-manual-" + std::to_string(dir_id), [self, dir_id, id, holder, reply] {
    self->directory_thread(JobSource::Manual, dir_id, id, std::move(*holder), reply);
  });
  if (!st.ok()) {
    // Frees the permit and the reservation right away. The job's row has been written already, so
    // a later pass can still pick it up.
    holder->reset();
    out.text = normalize_scan_failure(st.error(), "manual worker start");
    return out;
  }
  out.kind = ManualScanStart::Kind::Started;
  out.job_id = id;
  out.outcome = std::make_shared<support::oneshot::Receiver<ManualOutcome>>(std::move(rx));
  return out;
}

// Needs the handoff and the permit like a manual scan, but answers busy without queuing anything
// when either is missing.
ScanAllStart Coordinator::request_scan_all() {
  ScanAllStart out;
  if (deps_.handoff && !deps_.handoff->reserve_for_scan_all().ok()) {
    out.error = "ERROR_SYSTEM_BUSY_NO_FTS";
    return out;
  }
  auto permit = try_acquire_permit();
  if (!permit) {
    if (deps_.handoff) deps_.handoff->release_scan_all();
    out.error = "ERROR_SYSTEM_BUSY_NO_FTS";
    return out;
  }
  if (deps_.handoff) permit->set_holds_handoff();
  auto job = [&]() -> Result<int64_t> {
    auto conn = deps_.connection();
    if (!conn.ok()) return support::err(conn.error());
    auto dirs = db_ops::list_scan_directories(**conn);
    if (!dirs.ok()) return support::err(dirs.error());
    L::AllScanRequest req;
    req.requested_at_ms = L::unix_time_ms();
    for (const auto& d : *dirs)
      if (d.enabled) req.directories.push_back({d.id, d.path});
    auto created = L::create_all_scan(**conn, req);
    if (!created.ok()) return support::err(created.error());
    // When an all-scan is already open no second one is made: the request joins it and answers
    // with its id. If it has ended between the two calls, there is nothing to join and the request
    // fails.
    if (created->created) return created->parent_job_id;
    auto open = L::find_open_all_scan(**conn);
    if (!open.ok()) return support::err(open.error());
    if (!*open) return support::err("SCAN_JOB_FAILED");
    return **open;
  }();
  if (!job.ok()) {
    permit.reset();
    out.error = normalize_scan_failure(job.error(), "scan-all durable request");
    return out;
  }
  using Msg = Result<std::vector<ScanResult>>;
  auto [tx, rx] = support::oneshot::channel<Msg>();
  auto reply = std::make_shared<support::oneshot::Sender<Msg>>(std::move(tx));
  auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
  auto self = shared_from_this();
  const int64_t id = *job;
  auto st = start_thread("managed-library-scan-all",
                         [self, id, holder, reply] { self->scan_all_thread(id, std::move(*holder), reply); });
  if (!st.ok()) {
    holder->reset();
    out.error = normalize_scan_failure(st.error(), "scan-all worker start");
    return out;
  }
  out.started = true;
  out.job_id = id;
  out.outcome = std::make_shared<support::oneshot::Receiver<Msg>>(std::move(rx));
  return out;
}

// Starts the first scan of a directory right away if the worker slot is free. It looks for the
// newest open resync of the directory; if there is none, the job body queues one itself. An error
// while looking ends the call before anything is started.
Status Coordinator::adopt_initial_scan(int64_t dir_id) {
  std::optional<int64_t> job;
  {
    auto conn = deps_.connection();
    if (!conn.ok()) return support::err(conn.error());
    auto r = sql::query_i64(**conn,
                            "SELECT id FROM scan_jobs WHERE kind = 'directory_resync' AND dir_id = ?1 AND status IN "
                            "('queued', 'running', 'stale', 'unreachable') ORDER BY id DESC LIMIT 1",
                            {dir_id});
    if (r.ok())
      job = *r;
    else if (!r.error_info().is_no_rows())
      return support::err(r.error());
  }
  auto permit = installed_.load() ? try_acquire_permit() : nullptr;
  if (!permit) {
    // Busy (or not started yet): the job stays queued for the coordinator.
    wake_pending_.store(true);
    // Wakes the coordinator when no worker is there to do it; before adoption the kick returns at
    // once and the flag waits for adopt_at_startup.
    if (!worker_active_.load()) notify_processing_change();
    return {};
  }
  auto holder = std::make_shared<std::unique_ptr<Permit>>(std::move(permit));
  auto self = shared_from_this();
  auto st = start_thread("managed-library-resync-" + std::to_string(dir_id), [self, dir_id, job, holder] {
    self->directory_thread(JobSource::Resync, dir_id, job, std::move(*holder), nullptr);
  });
  if (!st.ok()) {
    holder->reset();
    // The start failed, but a queued resync is still in the database: the caller gets the error,
    // and a pass tries again after 5 s.
    retry_later(5s);
    return st;
  }
  return {};
}

Result<ScanJobResolution> Coordinator::resolve_job(int64_t job_id) {
  auto conn = deps_.connection();
  if (!conn.ok()) return support::err(conn.error());
  return L::read_job_resolution(**conn, job_id);
}

Result<std::vector<ScanResult>> Coordinator::resolve_all_scan_job(int64_t job_id) {
  auto conn = deps_.connection();
  if (!conn.ok()) return support::err(conn.error());
  return L::read_all_scan_results(**conn, job_id);
}

// Runs on the caller's thread and takes no permit here. Without a runner it is refused before
// anything is published. The callback names the directory for the progress display, and the
// runner's own status is returned after the timers are armed, whether it succeeded or not.
Status Coordinator::run_scoped_resync_for_path(int64_t dir_id, const std::string& scope) {
  if (!deps_.scoped) return support::err("SCAN_RUNTIME_INCOMPLETE");
  auto r = deps_.scoped->run_scoped_resync_for_path(dir_id, scope, [this](const std::string&, int64_t d) {
    (void)deps_.progress->publish_scan_progress(ScanProgressUpdate::preparing_directory(d, dir_name(d)));
  });
  // What the run settled (or a successor it handed ranges to) is due at its own time.
  arm_scoped_successor_deadline();
  notify_processing_change();
  return r;
}

}  // namespace tessaro_lib::coordinator
