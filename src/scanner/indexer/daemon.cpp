#include "scanner/indexer/daemon.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "database/database.h"
#include "database/scoped_setting.h"
#include "fts_engine/barrier.h"
#include "ocr/store.h"
#include "panic/panic.h"
#include "platform/long_path.h"
#include "platform/process_cpus.h"
#include "scanner/ocr_sources.h"
#include "panic/worker_exit.h"
#include "scanner/busy_writes.h"
#include "scanner/identity_moves.h"
#include "scanner/indexer/documents.h"
#include "scanner/indexer/task_selection.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/text_guards.h"
#include "scanner/sqlite_retry.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/channel.h"
#include "support/file_time.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/thread.h"

// jemalloc's control entry: null unless the binary links jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace tessaro_lib::scanner::indexer {

// Commit ids and the last one that failed, shared by the daemon, its workers and its commit
// threads.
struct CommitLedger {
  std::atomic<std::uint64_t> launched{0};
  std::atomic<std::uint64_t> last_failed{0};
};

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::indexer";
constexpr std::string_view kDaemonRole = "fts_daemon";

// Hands the heap the pipeline freed back to the system: glibc's allocator keeps what the workers
// and the index writer's threads released (tens of megabytes after a large batch) mapped otherwise.
// The program runs on jemalloc (its control entry is then present), whose background thread
// returns unused pages after their decay time by itself; purging at every quiet moment as well
// only makes the next batch fault them in again.
void release_freed_heap() {
  if (&::mallctl != nullptr) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}
namespace sql = support::sqlite;
using fts_queue::FtsClaimedTask;
using fts_queue::FtsTaskStatus;
using K = WorkerOutcome::Kind;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct FileRow {
  std::string path, filename;
  std::int64_t size = 0, modified_at = 0;
  std::optional<std::int64_t> dir_id;
  std::int64_t state_version = 0;
  std::string status;
  std::int64_t can_analyze = 1;
  std::int64_t task_has_error = 0;
};

// A task taken without a claim: its row stays pending until the commit that holds its document.
bool unclaimed(const FtsClaimedTask& t) { return t.claim.claim_id.empty(); }

// What an unclaimed task's settlement tests: the row as it was read.
std::optional<fts_queue::UnclaimedTask> unclaimed_read(const FtsClaimedTask& t) {
  if (!unclaimed(t)) return std::nullopt;
  return fts_queue::UnclaimedTask{t.observed_file_state_version, t.read_updated_at, t.source, t.kind};
}

FtsWorkKind work_of(const FtsClaimedTask& t) {
  if (t.kind == FtsTaskStatus::PendingDelete || t.kind == FtsTaskStatus::ProcessingDelete) return FtsWorkKind::Delete;
  return t.source == "ocr_projection" ? FtsWorkKind::Projection : FtsWorkKind::Content;
}

// A failure for the daemon to settle.
WorkerOutcome failed(const FtsClaimedTask& t, std::string error) {
  WorkerOutcome out;
  out.kind = K::Failed;
  out.claim = t.claim;
  out.error = std::move(error);
  out.work = work_of(t);
  out.file_id = t.file_id;
  return out;
}

WorkerOutcome dispatched(const FtsClaimedTask& t) {
  WorkerOutcome out;
  out.kind = K::Dispatched;
  out.claim = t.claim;
  out.file_id = t.file_id;
  return out;
}

// A write waiting for the next commit: its kind is its entry's.
WorkerOutcome indexed(const FtsClaimedTask& t, fts_queue::FtsCommitEntry entry, std::uint64_t bytes, bool to_committing) {
  WorkerOutcome out;
  out.kind = static_cast<K>(entry.index());
  out.claim = t.claim;
  out.entry = std::move(entry);
  out.bytes = bytes;
  out.to_committing = to_committing;
  out.file_id = t.file_id;
  return out;
}

// A claim the worker cannot carry on with now: no connection, or a release the database refused.
// Its failure goes to the daemon, whose settlement returns the claim to the queue on a fresh
// connection (retried with back-off, the lease kept alive meanwhile): left claimed, the task would
// wait for its lease to run out, five minutes, and every scan's drain with it.
constexpr std::string_view kNoConnection = "FTS_DB_UNAVAILABLE";
constexpr std::string_view kReleaseFailed = "FTS_CLAIM_RELEASE_FAILED";

// A pooled connection for a worker's step; the pool's error is marked as one the claim survives.
support::Result<database::PooledConnection> worker_connection() {
  auto c = database::get_connection();
  if (!c.ok()) return support::err(fmt::format("{}|{}", kNoConnection, c.error()));
  return c;
}

// An unclaimed task that was not written: a file that moved on to a version nobody queued has its
// row follow it, so that the claim it is taken with next can take it. Not done here (no
// connection, busy), it goes to the daemon's settlement, which retries it with back-off.
support::Result<bool> follow_file_version(const FtsClaimedTask& t) {
  auto conn = worker_connection();
  return conn.ok() ? fts_queue::follow_unclaimed_file(conn->get(), t.file_id, t.claim.attempt_id, *unclaimed_read(t))
                   : support::Result<bool>(support::err(conn.error()));
}
void follow_moved_file(const FtsClaimedTask& t, WorkerOutcome& out) {
  auto r = follow_file_version(t);
  if (r.ok()) return;
  VX_DEBUG(kTarget, "[FTS] Row of file_id={} not brought to its file's version here: {}", t.file_id, r.error());
  out.kind = K::Failed;
  out.error = r.error();
  out.follow = unclaimed_read(t);
}

// The worker gives back a claim that turned out stale or cannot go on now, fenced on the claim.
// An unclaimed task has nothing to give back: its file is taken with a claim next time.
WorkerOutcome released(const FtsClaimedTask& t, const std::string& why = {}) {
  if (unclaimed(t)) return dispatched(t);
  auto conn = worker_connection();
  if (!conn.ok()) return failed(t, conn.error());
  auto r = fts_queue::release_claimed_task(conn->get(), t.claim);
  if (r.ok()) return dispatched(t);
  VX_WARN(kTarget, "[FTS] Failed to release file_id={} ({}): {}", t.file_id, why, r.error());
  return failed(t, fmt::format("{}|{}", kReleaseFailed, r.error()));
}

// How a failure text is settled: back to the queue, the actor-death route, or failed.
enum class FailureClass { Transient, ActorDeath, Ordinary };
FailureClass classify_failure(const std::string& e) {
  // Without an engine nothing can be written yet: the task waits 'pending'.
  // Nor without a connection, or while the database refuses to give the claim back.
  if (e == "FTS_STALE_CLAIM" || e == "FTS_ADMISSION_PLAN_STALE" || starts_with(e, "FTS_GUARD_DB_BUSY") ||
      sqlite_retry::is_busy_error_text(e) || e == "FTS_ACTOR_RECOVERY_PAUSED" || e == "INDEX_WRITE_FROZEN" ||
      starts_with(e, "FTS_ENGINE_NOT_INITIALIZED") || starts_with(e, kNoConnection) || starts_with(e, kReleaseFailed) ||
      database::is_pool_timeout(e))
    return FailureClass::Transient;
  if (e == "LUMBRA_ACTOR_DEAD") return FailureClass::ActorDeath;
  return FailureClass::Ordinary;
}

// The engine's texts for a write the full disk failed: its system error (errno 28), carried
// into every write its tainted batch refuses until the batch is rolled back.
bool disk_full_write(std::string_view e) {
  return e.find("Os { code: 28,") != std::string_view::npos || e.find("(os error 28)") != std::string_view::npos;
}

// A failed index write: an actor that died arms the recovery pause and the task fails with
// "LUMBRA_ACTOR_DEAD", which the settlement returns to the queue (at most three times in a row).
WorkerOutcome write_failed(const FtsClaimedTask& t, const std::string& e, FtsRuntime& runtime) {
  // A full disk is no fault of the document, nor an actor's death: counted as either, a disk full
  // for a while failed every task it met for good. Back to the queue after the pause.
  if (disk_full_write(e)) {
    VX_DEBUG(kTarget, "[FTS] Index write of file_id={} met a full disk: {}", t.file_id, e);
    runtime.arm_actor_recovery_pause(t.file_id);
    runtime.want_rollback();
    return failed(t, "FTS_ACTOR_RECOVERY_PAUSED");
  }
  if (is_actor_dead_error(e)) {
    VX_DEBUG(kTarget, "[FTS] Lumbra actor recoverable upsert error for file_id={}: {}", t.file_id, e);
    std::string dead = runtime.arm_actor_recovery_pause(t.file_id);
    // A degraded engine refuses a write without trying it: the document is not what failed, and
    // counted as a death a disk that stayed full for a while failed tasks for good. The task goes
    // back to the queue after the pause, as a transient failure's does.
    if (e == fts_engine::kDegradedRefusal) return failed(t, "FTS_ACTOR_RECOVERY_PAUSED");
    // The write may have tainted the actor's batch (a writer its indexing thread killed names no
    // cause), which only a commit rolls back: with no other write accepted there would be none,
    // and every later write refused until the process ends. A degraded engine has no batch.
    runtime.want_rollback();
    return failed(t, std::move(dead));
  }
  return failed(t, e);
}

// A metadata-only write that failed: the claim is finished through its finish record, back to
// the queue for a transient failure or an actor death, else failed with the code.
WorkerOutcome metadata_failed(const FtsClaimedTask& t, const std::string& e, FtsRuntime& runtime) {
  WorkerOutcome out = write_failed(t, e, runtime);
  out.work = FtsWorkKind::FinishA;
  out.finish = fts_queue::ClaimFinish{
      t.claim, classify_failure(out.error) == FailureClass::Ordinary ? FtsTaskStatus::Failed : FtsTaskStatus::Pending};
  return out;
}

fts_engine::GuardVerdict verdict_of(const fts_queue::ClaimGuardOutcome& o) {
  using GK = fts_engine::GuardVerdict::Kind;
  switch (o.kind) {
    case fts_queue::ClaimGuardOutcome::Kind::Accepted: return {GK::Accepted, ""};
    case fts_queue::ClaimGuardOutcome::Kind::Stale: return {GK::Stale, ""};
    case fts_queue::ClaimGuardOutcome::Kind::Busy: return {GK::Busy, o.text};
    case fts_queue::ClaimGuardOutcome::Kind::Failed: return {GK::Failed, o.text};
  }
  return {GK::Failed, "unknown guard outcome"};
}

fts_engine::GuardVerdict guard_verdict(const fts_queue::ClaimGuard& g) { return verdict_of(fts_queue::check_claim_guard(g)); }

fts_queue::ClaimGuard content_guard(const FtsClaimedTask& t) {
  return {std::nullopt, t.claim.claim_id, t.file_id, t.claim.attempt_id, t.observed_file_state_version, false,
          FtsTaskStatus::Processing};
}

// The index actor writes a claimed task's document only while its claim is current.
// A row never claimed has no lease to test: the batch form knows its conditions.
fts_engine::WriteGuardCheck write_guard(const FtsClaimedTask& t) {
  if (unclaimed(t))
    return fts_engine::WriteGuardCheck{t.file_id, t.claim.attempt_id, [g = content_guard(t)] {
                                         return verdict_of(fts_queue::check_claim_guards({g}).front());
                                       }};
  return fts_engine::WriteGuardCheck{t.file_id, t.claim.attempt_id, [g = content_guard(t)] { return guard_verdict(g); }};
}

// The guards of writes sent together: the actor's first check of any of them checks them all in
// one read transaction, and each write takes its own answer from it. The answer holds for the later
// writes because the actor takes the batch back to back: a removal committed after the check
// sends its delete behind the whole batch, never between the check and a write of it.
class BatchGuard {
 public:
  using Checked = std::function<void(const std::vector<std::int64_t>&)>;
  BatchGuard(std::vector<fts_queue::ClaimGuard> guards, Checked checked)
      : guards_(std::move(guards)), checked_(std::move(checked)) {}
  fts_engine::GuardVerdict verdict(std::size_t i) {
    std::call_once(once_, [this] {
      outcomes_ = fts_queue::check_claim_guards(guards_);
      if (!checked_) return;
      std::vector<std::int64_t> accepted;
      for (std::size_t k = 0; k < guards_.size(); ++k)
        if (outcomes_[k].kind == fts_queue::ClaimGuardOutcome::Kind::Accepted) accepted.push_back(guards_[k].file_id);
      checked_(accepted);
    });
    return verdict_of(outcomes_.at(i));
  }

 private:
  std::vector<fts_queue::ClaimGuard> guards_;
  Checked checked_;
  std::once_flag once_;
  std::vector<fts_queue::ClaimGuardOutcome> outcomes_;
};

WorkerOutcome process_removal(const FtsClaimedTask& t, fts_engine::FtsEngineHandle& engine, FtsRuntime& runtime,
                              const std::function<void()>& handed_over) {
  if (!t.commit_prepared) {
    auto conn = worker_connection();
    if (!conn.ok()) return failed(t, conn.error());
    const auto moved = fts_queue::commit_claimed_removal(conn->get(), t.claim);
    using DK = fts_queue::DeleteCommitOutcome::Kind;
    if (moved.kind == DK::NotApplied) return dispatched(t);
    if (moved.kind == DK::Busy || moved.kind == DK::Failed) return failed(t, moved.text);
  }
  if (handed_over) handed_over();
  auto r = engine.delete_by_file_id(static_cast<std::uint32_t>(t.file_id),
                                    fts_engine::write_event_file_detail(t.file_id, t.dir_id, t.path, 0, std::nullopt),
                                    std::nullopt);
  if (!r.ok()) return write_failed(t, r.error(), runtime);
  return indexed(t, fts_queue::DeleteCommit{t.claim}, 0, false);
}

std::string default_extract(const FtsClaimedTask& t, int fd, std::uint64_t size,
                            const extraction_runtime::ExtractionRuntime& rt) {
  auto res = parsers::extract_text(t.path, fd, size, rt.limits);
  if (!res.ok()) throw std::runtime_error("FTS_EXTRACTION_FAILED|" + res.error().debug());
  std::string text = res.outcome().is_indexed() ? std::move(res.outcome().text) : std::string();
  extraction_runtime::apply_final_cap(rt, text, t.path);
  return text;
}

// The text the index already holds for an unchanged file, so that it is not read again (a new
// dictionary re-indexes from it); never for a source that asks for a fresh read.
support::Result<std::optional<std::string>> reuse_stored_text(const FtsClaimedTask& t, const FileRow& f,
                                                              const fts_engine::FtsEngineHandle& engine) {
  using Out = std::optional<std::string>;
  const auto cls = classify_task_source(t.source, f.task_has_error != 0);
  if (cls == TaskSourceClass::ContentRefresh || cls == TaskSourceClass::AfterError) {
    VX_DEBUG(kTarget, "[FTS] source={} forces physical content extraction: {}", t.source, f.path);
    return Out();
  }
  if (t.hash.empty() || !fts_queue::stored_text_matches(t.hash, f.size, f.modified_at)) return Out();
  VX_TRY_ASSIGN(auto conn, worker_connection());
  VX_TRY_ASSIGN(auto held, load_stored_document(engine, static_cast<std::uint32_t>(t.file_id), false));
  VX_TRY_ASSIGN(auto stored, ocr::store::native_text_for_file(conn.get(), t.file_id, std::move(held), false));
  if (!stored) return Out();
  if (!parsers::block_garbled_text(*stored, f.path)) {
    VX_DEBUG(kTarget, "[FTS] 缓存内容判定为垃圾，回退物理读: {}", f.path);
    return Out();
  }
  VX_DEBUG("perf", "[FTS_PERF] ⚡ 命中索引正文缓存，跳过物理提取 (文件: {})", f.filename);
  return stored;
}

std::string stored_identity(std::int64_t size, std::int64_t modified_at,
                            std::int64_t dict_version = scanner::tokenizer::current_dict_version()) {
  return fmt::format("{}:{}:{}", size, modified_at, dict_version);
}
// The task's hash is the file's identity now: its document may be current. Answers that identity.
std::optional<std::string> may_skip(const FtsClaimedTask& t, std::int64_t size, std::int64_t modified_at,
                                    bool has_error) {
  std::string identity = stored_identity(size, modified_at);
  if (identity != t.hash || classify_task_source(t.source, has_error) != TaskSourceClass::Ordinary) return std::nullopt;
  return identity;
}
std::optional<std::string> may_skip(const FtsClaimedTask& t, const FileRow& f) {
  return may_skip(t, f.size, f.modified_at, f.task_has_error != 0);
}

// An unchanged file whose index document is current (the same identity under the current
// content revision, versions aligned, metadata visible, not dirty) is finished without reading
// it. True when it was.
support::Result<bool> claim_aware_skip(const FtsClaimedTask& t, const FileRow& f, std::int64_t dir_id) {
  const std::optional<std::string> identity = may_skip(t, f);
  if (!identity) return false;
  struct TaskState {
    std::optional<std::int64_t> revision, observed, visible;
    std::int64_t dirty = 0;
  };
  VX_TRY_ASSIGN(auto conn, worker_connection());
  auto row = sql::connection_query_row<TaskState>(
      conn.get(),
      "SELECT content_revision, observed_file_state_version, metadata_visible_state_version, dirty FROM "
      "file_fts_tasks WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'processing'",
      {t.file_id, t.claim.claim_id, t.claim.attempt_id}, [](const sql::Statement& st) {
        return sql::read_row<TaskState, std::optional<std::int64_t>, std::optional<std::int64_t>,
                             std::optional<std::int64_t>, std::int64_t>(st);
      });
  if (!row.ok()) return support::err(row.error());
  if (row->revision != fts_queue::kContentRevision || !row->observed || *row->observed != f.state_version ||
      row->visible != row->observed || row->dirty != 0)
    return false;
  VX_DEBUG(kTarget, "[FTS] Claim-aware skip for unchanged file_id={}", t.file_id);
  VX_TRY(fts_queue::finish_task_done(conn.get(), dir_id, t.claim, *identity));
  return true;
}

}  // namespace

std::string new_extraction_incident_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t a = rng(), b = rng();
  return fmt::format("fts-extract-{:016x}{:016x}", a, b);
}

bool is_actor_dead_error(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view m : {"fts_actor_unavailable", "lumbra actor channel dead", "actor panicked", "engine degraded",
                             "index writer was killed", "worker thread", "errorinthread", "lockfailure",
                             "permissiondenied", "access is denied", "access denied", "mmap", "os error",
                             "os { code: 5"})
    if (low.find(m) != std::string::npos) return true;
  return false;
}

std::size_t worker_count_for(unsigned cores) {
  if (cores == 0) cores = 4;
  const std::size_t n = (static_cast<std::size_t>(cores) * 6 + 9) / 10;
  return std::clamp<std::size_t>(n, 2, 16);
}

[[noreturn]] void fatal_lifecycle_violation(const std::string& message) {
  // The freeze comes first: writes of other threads are refused while the line is written.
  auto freeze = scanner::sqlite_retry::acquire_write_slot(scanner::sqlite_retry::index_write_freeze_gate());
  (void)freeze;
  VX_ERROR(kTarget, "[FTS] Process-fatal commit lifecycle violation: {}", message);
  support::log::flush();
  ::_exit(7);
}

std::string describe_panic_payload(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "Unknown panic";
}

bool is_bulk_source(std::string_view source) {
  return source == "initial" || source == "manual_rebuild" || source == "manual_rebuild_retry";
}

// ---- runtime state ----

void FtsRuntime::notify_fts_work() {
  queued_.fetch_add(1);
  notify_progress();
}
void FtsRuntime::notify_progress() {
  {
    std::lock_guard lk(mu_);
    ++generation_;
  }
  cv_.notify_all();
}
void FtsRuntime::wait_for_work(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (generation_ != seen) return;
  cv_.wait_for(lk, timeout);
}
void FtsRuntime::note_unclaimed(std::size_t in_flight, std::optional<std::uint64_t> oldest_open, std::size_t reading) {
  unclaimed_reading_.store(reading);
  unclaimed_in_flight_.store(in_flight);
  unclaimed_oldest_.store(oldest_open.value_or(unclaimed_begun_.load() + 1));
}

void FtsRuntime::note_write_released() {
  writes_released_.fetch_add(1);
  notify_progress();
}
std::uint64_t FtsRuntime::work_generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}
std::string FtsRuntime::arm_actor_recovery_pause(std::int64_t file_id) {
  const auto until = pause_new_claims(fts_queue::unix_now());
  VX_DEBUG(kTarget, "[FTS] Lumbra actor recovery pause armed by worker; file_id={}; pause_new_claims_until={}", file_id,
           until);
  return "LUMBRA_ACTOR_DEAD";
}

bool FtsRuntime::take_source_changed_retry(std::int64_t file_id) {
  std::lock_guard lk(retries_mu_);
  // Files that settled long ago are forgotten wholesale: the count only has to stop a loop.
  if (source_changed_retries_.size() >= 4096) source_changed_retries_.clear();
  return ++source_changed_retries_[file_id] <= kSourceChangedRetries;
}

std::uint64_t FtsRuntime::pause_new_claims(std::int64_t now_secs) {
  const std::uint64_t base = now_secs > 0 ? static_cast<std::uint64_t>(now_secs) : 0;
  const std::uint64_t until = base > UINT64_MAX - 15 ? UINT64_MAX : base + 15;
  std::uint64_t cur = pause_until_.load();
  while (cur < until && !pause_until_.compare_exchange_weak(cur, until)) {
  }
  return until;
}

// ---- one task ----

// The file changed after it was admitted (a change the watcher has not brought in yet, or one lost
// at a crash): its row takes the size, time and identity read now from the open file, and the task
// goes back to the queue for the new version, a bounded number of times.
WorkerOutcome source_changed(const FtsClaimedTask& t, const FileRow& f, const extraction_runtime::PhysicalSnapshot& now,
                             FtsRuntime& runtime) {
  if (!runtime.take_source_changed_retry(t.file_id)) return failed(t, "FTS_SOURCE_CHANGED");
  auto conn = worker_connection();
  if (!conn.ok()) return failed(t, conn.error());
  auto st = [&]() -> support::Status {
    auto tx = sql::Transaction::begin(conn->get(), sql::TxBehavior::Immediate);
    if (!tx.ok()) return support::err(tx.error());
    VX_TRY_ASSIGN(auto n, conn->get().execute(
                              "UPDATE files SET size = ?2, modified_at = ?3, state_version = state_version + 1 "
                              "WHERE id = ?1 AND state_version = ?4 AND status = 'active'",
                              {t.file_id, static_cast<std::int64_t>(now.size), static_cast<std::int64_t>(now.modified_at),
                               f.state_version}));
    if (n != 1) return support::err("FTS_SOURCE_CHANGED|row moved on");
    VX_TRY(conn->get().execute(kWriteIdentitySql, {t.file_id, static_cast<std::int64_t>(now.volume),
                                                   static_cast<std::int64_t>(now.file_index)}));
    // The task was claimed before the row moved on: marked as such, the claim returns it pending.
    VX_TRY(conn->get().execute("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1 AND claim_id = ?2 AND "
                               "attempt_id = ?3 AND status = 'processing'",
                               {t.file_id, t.claim.claim_id, t.claim.attempt_id}));
    VX_TRY(fts_queue::requeue_claimed(conn->get(), t.claim));
    if (auto c = tx->commit(); !c.ok()) return support::err(c.error());
    return support::ok_status();
  }();
  if (!st.ok()) {
    VX_DEBUG(kTarget, "[FTS] Refresh of file_id={} after its file changed refused ({}); releasing the claim", t.file_id,
             st.error());
    if (sqlite_retry::is_busy_error_text(st.error())) return released(t, st.error());
    return failed(t, "FTS_SOURCE_CHANGED");
  }
  VX_DEBUG(kTarget, "[FTS] file_id={} changed under its task: row refreshed (size {} -> {}), task queued again",
           t.file_id, f.size, now.size);
  return dispatched(t);
}


namespace {
// A task run up to its index write: finished without one (`done`), or its write and the entry
// its commit settles once the actor has taken the write.
struct PreparedTask {
  std::optional<WorkerOutcome> done;
  std::optional<fts_engine::FtsEngineHandle::Upsert> write;
  std::optional<fts_queue::FtsCommitEntry> entry;
  std::uint64_t bytes = 0;
  bool metadata_only = false;
  bool unreadable = false;
  PreparedTask() = default;
  PreparedTask(WorkerOutcome o) : done(std::move(o)) {}  // NOLINT: every early return is one
};

// The actor's answer to a prepared write (or the write that could not be built) as its task's
// outcome.
WorkerOutcome written_outcome(const FtsClaimedTask& t, PreparedTask& p, const support::Status& s,
                              FtsRuntime& runtime) {
  if (!s.ok()) {
    if (p.metadata_only) return p.unreadable ? write_failed(t, s.error(), runtime) : metadata_failed(t, s.error(), runtime);
    if (!is_actor_dead_error(s.error())) VX_WARN(kTarget, "[FTS] Failed to upsert to lumbra: {}", s.error());
    return write_failed(t, s.error(), runtime);
  }
  return indexed(t, std::move(*p.entry), p.bytes, !unclaimed(t));
}

// Everything of a task before its write goes to the index actor; a removal is written here.
PreparedTask prepare_task(const FtsClaimedTask& t, fts_engine::FtsEngineHandle& engine,
                          const extraction_runtime::ExtractionRuntime& extraction, const ExtractFn& extract,
                          FtsRuntime& runtime, const std::function<void()>& handed_over) {
  try {
    if (t.kind == FtsTaskStatus::PendingDelete || t.kind == FtsTaskStatus::ProcessingDelete)
      return process_removal(t, engine, runtime, handed_over);

    FileRow f;
    {
      auto conn = worker_connection();
      if (!conn.ok()) return failed(t, conn.error());
      auto row = sql::connection_query_row<FileRow>(
          conn->get(),
          "SELECT path, filename, size, modified_at, managed_dir_id, state_version, status, can_analyze, "
          "IFNULL((SELECT t.error IS NOT NULL FROM file_fts_tasks t WHERE t.file_id = files.id), 0) FROM files "
          "WHERE id = ?",
          {t.file_id}, [](const sql::Statement& st) {
            return sql::read_row<FileRow, std::string, std::string, std::int64_t, std::int64_t,
                                 std::optional<std::int64_t>, std::int64_t, std::string, std::int64_t,
                                 std::int64_t>(st);
          });
      if (!row.ok()) {
        if (row.error_info().is_no_rows()) return released(t, "no file row");
        return released(t, row.error());
      }
      f = std::move(*row);
    }
    if (f.status != "active") return released(t, "file not active");
    // A file that failed before (its attempt, error and back-off are the claim's to record), or
    // one whose document may be current (finished under the claim without a write), is taken
    // with a claim.
    if (unclaimed(t) && (f.task_has_error != 0 || may_skip(t, f).has_value())) return dispatched(t);
    if (f.state_version != t.observed_file_state_version) {
      // Queued again at its new version, or brought to it by follow_moved_file.
      if (unclaimed(t)) return dispatched(t);
      // The file moved on after the claim: its newer version is queued again.
      auto conn = worker_connection();
      auto requeued = conn.ok() ? fts_queue::requeue_claimed(conn->get(), t.claim) : support::Status(support::err(conn.error()));
      if (requeued.ok()) return dispatched(t);
      // Not left 'processing' until the lease ends: released under the claim instead.
      VX_DEBUG(kTarget, "[FTS] Requeue of file_id={} after its file moved on refused ({}); releasing the claim", t.file_id,
               requeued.error());
      return released(t, requeued.error());
    }
    const std::int64_t dir_id = f.dir_id.value_or(t.dir_id);

    std::string text;
    bool metadata_only = f.can_analyze == 0;
    std::optional<std::string> unreadable;
    std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.size));
    // A projection changes only the recognised text: the file's own text is read back from the
    // index instead of being extracted again (extracted when the index cannot give it back).
    bool reused = false;
    if (!metadata_only && t.source == "ocr_projection") {
      auto conn = worker_connection();
      if (!conn.ok()) return failed(t, conn.error());
      auto native = ocr::store::native_text_for_file(conn->get(), t.file_id,
                                                     read_stored_content(engine, static_cast<std::uint32_t>(t.file_id)),
                                                     true);
      if (native.ok() && *native) {
        text = std::move(**native);
        reused = true;
      } else if (!native.ok()) {
        if (sqlite_retry::is_busy_error_text(native.error())) return released(t, native.error());
        VX_DEBUG(kTarget, "[FTS] Native text of file_id={} not reusable ({}); extracting", t.file_id, native.error());
      }
    }
    std::optional<extraction_runtime::OpenFile> source;
    if (!metadata_only && !reused) {
      auto opened = extraction_runtime::open_for_read(f.path);
      if (opened.ok()) {
        source.emplace(std::move(*opened));
      } else {
        std::error_code gone;
        if (!std::filesystem::exists(f.path, gone) && !gone) {
          // Gone since admission: the proof retires the file, which queues its removal. Without a
          // proof (its managed folder empty or unreadable: a disk that is away) the task fails with
          // the reason; given back instead, it was claimed again at once, for ever.
          auto r = confirm_physical_missing(t.file_id, dir_id, t.observed_file_state_version);
          if (!r.ok()) return unclaimed(t) ? dispatched(t) : failed(t, r.error());  // a busy database goes back
          if (*r) return dispatched(t);
          // The row moved on meanwhile (a rename admitted at its new path, say): nothing took the
          // task over, so it goes back to the queue instead of staying claimed until its lease ends.
          return released(t, "file moved on before it could be retired");
        }
        // There but not to be read (no permission, say): found by its name and path like a file
        // whose content cannot be parsed, the task failed with the reason.
        metadata_only = true;
        unreadable = "FTS_SOURCE_UNREADABLE|" + opened.error();
      }
    }
    if (source) {
      auto snap = extraction_runtime::snapshot_of(source->fd(), f.path);
      if (!snap.ok()) return failed(t, "FTS_SOURCE_UNREADABLE|" + snap.error());
      // Only the admitted version of the file is indexed under this file's identity.
      if (snap->size != size || static_cast<std::int64_t>(snap->modified_at) != f.modified_at)
        return unclaimed(t) ? dispatched(t) : source_changed(t, f, *snap, runtime);
      auto skipped = claim_aware_skip(t, f, dir_id);
      if (!skipped.ok()) return failed(t, skipped.error());
      if (*skipped) return dispatched(t);
      auto reused = reuse_stored_text(t, f, engine);
      if (!reused.ok()) return write_failed(t, reused.error(), runtime);
      if (*reused) {
        text = std::move(**reused);
      } else {
        // Everything an extractor does runs in a panic boundary of its own incident: the crash
        // report is written under that id and the panic ends only this task.
        const std::string incident = new_extraction_incident_id();
        bool panicked = false;
        {
          panic::BoundaryScope boundary(incident, "fts_extract");
          try {
            text = extract ? extract(t, source->release(), size) : default_extract(t, source->release(), size, extraction);
          } catch (const std::exception& e) {
            const std::string what = e.what();
            // A projection only adds recognised text: a file whose own text cannot be read gets it alone.
            if (starts_with(what, "FTS_EXTRACTION_FAILED") && t.source == "ocr_projection") text.clear();
            else if (starts_with(what, "FTS_EXTRACTION_FAILED")) {
              // A file whose content cannot be read is still found by its name and path; the task
              // ends failed with the reason.
              text.clear();
              metadata_only = true;
              unreadable = what;
            } else {
              panic::dispatch(std::current_exception());
              panicked = true;
            }
          } catch (...) {
            panic::dispatch(std::current_exception());
            panicked = true;
          }
        }
        if (panicked) {
          VX_WARN(kTarget, "[FTS] Contained extraction panic file_id={} incident_id={} phase=fts_extract", t.file_id,
                  incident);
          WorkerOutcome out = failed(t, "FTS_EXTRACTION_PANIC");
          // A content failure whatever the task's source (a projection's too): the settlement
          // records a panic only for content work.
          out.work = FtsWorkKind::Content;
          out.panic = ExtractionPanic{incident, t.observed_file_state_version};
          return out;
        }
      }
    }

    // A failure is recorded under a claim: the file is read again with one.
    if (unreadable && unclaimed(t)) return dispatched(t);
    // A file with recognised text is indexed with it inserted (or, with OCR off, without it).
    const bool projection_task = t.source == "ocr_projection";
    bool with_ocr = false;
    std::optional<std::int64_t> staged_epoch;
    {
      auto conn = worker_connection();
      if (!conn.ok()) return failed(t, conn.error());
      auto has = ocr::store::has_document(conn->get(), t.file_id);
      if (!has.ok()) return released(t, has.error());
      with_ocr = *has;
      // Its projection is staged and published under a claim.
      if (with_ocr && unclaimed(t)) return dispatched(t);
      if (with_ocr) {
        auto staged = ocr::store::stage_projection(conn->get(), t.file_id, f.state_version, std::move(text),
                                                   read_stored_content(engine, static_cast<std::uint32_t>(t.file_id)),
                                                   projection_task, scanner::ocr_term_probe());
        if (!staged.ok()) {
          // Contention, or the file moved on while it was read: its task is taken again.
          if (sqlite_retry::is_busy_error_text(staged.error()) || staged.error() == "OCR_FILE_VERSION_CHANGED")
            return released(t, staged.error());
          return failed(t, "FTS_OCR_PROJECTION_FAILED|" + staged.error());
        }
        text = std::move(staged->text);
        staged_epoch = staged->epoch;
        metadata_only = false;
      }
    }

    const auto fid = static_cast<std::uint32_t>(t.file_id);
    const auto mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.modified_at));
    fts_engine::WriteGuardCheck guard = write_guard(t);
    // Every settlement records the dictionary the segmenter used for it, so the re-index pass
    // does not pick the file up again. Read before the text goes to the index: a dictionary
    // loaded meanwhile then costs one more re-index, where read after it would mark a file
    // analysed with the old words as current.
    const std::int64_t dict_version = scanner::tokenizer::current_dict_version();

    PreparedTask p;
    p.metadata_only = metadata_only;
    p.unreadable = unreadable.has_value();
    p.bytes = text.size();
    if (projection_task && with_ocr)
      p.entry = fts_queue::ProjectionCommit{t.claim, support::hash::sha256_hex(text), f.state_version, staged_epoch};
    else if (metadata_only && unreadable)
      p.entry = fts_queue::MetadataCommit{t.claim, FtsTaskStatus::Failed, std::nullopt, unreadable};
    else if (metadata_only)
      p.entry = fts_queue::MetadataCommit{t.claim, FtsTaskStatus::Done, dict_version, std::nullopt, unclaimed_read(t)};
    else
      p.entry = fts_queue::ContentCommit{stored_identity(size, f.modified_at, dict_version), t.claim,
                                         unclaimed_read(t)};
    auto w = file_upsert(engine, dir_id, fid, f.filename, f.path, mtime, size,
                         metadata_only ? std::nullopt : std::optional<std::string>(std::move(text)), std::move(guard));
    if (!w.ok()) return written_outcome(t, p, support::err(w.error()), runtime);
    p.write = std::move(*w);
    return p;
  } catch (const std::exception& e) {
    return failed(t, std::string("FTS_EXTRACTION_PANIC|") + e.what());
  }
}
// Deaths of the index actor under unclaimed content writes count on their rows. A count that
// cannot be written is only logged: the claim's own deaths still end the task.
void note_actor_death(const FtsClaimedTask& t, const WorkerOutcome& o, std::vector<fts_queue::UnclaimedRow>& rows) {
  if (o.kind == K::Failed && o.work == FtsWorkKind::Content && classify_failure(o.error) == FailureClass::ActorDeath)
    rows.push_back({t.file_id, t.claim.attempt_id, *unclaimed_read(t)});
}
void count_actor_deaths(const std::vector<fts_queue::UnclaimedRow>& rows) {
  if (rows.empty()) return;
  auto conn = worker_connection();
  auto r = conn.ok() ? fts_queue::count_unclaimed_actor_deaths(conn->get(), rows)
                     : support::Result<std::int64_t>(support::err(conn.error()));
  if (!r.ok()) VX_WARN(kTarget, "[FTS] {} actor deaths under unclaimed writes not counted: {}", rows.size(), r.error());
}

// Unclaimed tasks that were not written: an actor death counts on its row, and the row follows
// its file. A batch's deaths are counted in one write, before any row follows its file (the
// count is fenced on the row as read), so that a failing count is one line, not one a task.
void settle_unwritten(const std::vector<const FtsClaimedTask*>& tasks, std::vector<WorkerOutcome>& outs) {
  std::vector<fts_queue::UnclaimedRow> deaths;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (unclaimed(*tasks[i]) && !outs[i].indexed()) note_actor_death(*tasks[i], outs[i], deaths);
  count_actor_deaths(deaths);
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (unclaimed(*tasks[i]) && !outs[i].indexed()) follow_moved_file(*tasks[i], outs[i]);
}
WorkerOutcome settle_unwritten(const FtsClaimedTask& t, WorkerOutcome out) {
  std::vector<WorkerOutcome> one;
  one.push_back(std::move(out));
  settle_unwritten({&t}, one);
  return std::move(one.front());
}

// A task prepared up to its write, and the last commit launched before its worker took it.
struct PendingWrite {
  FtsClaimedTask task;
  PreparedTask prepared;
  std::uint64_t mark = 0;
};

// The writes go to the actor in one request; each answer becomes its task's outcome as a lone
// write's would.
std::vector<WorkerOutcome> write_prepared(std::vector<PendingWrite> pending, fts_engine::FtsEngineHandle& engine,
                                          FtsRuntime& runtime) {
  std::vector<fts_engine::FtsEngineHandle::Upsert> writes;
  writes.reserve(pending.size());
  for (auto& p : pending) writes.push_back(std::move(*p.prepared.write));
  auto answers = engine.send_upserts(std::move(writes));
  std::vector<WorkerOutcome> out;
  out.reserve(pending.size());
  std::vector<const FtsClaimedTask*> tasks;
  tasks.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingWrite& p = pending[i];
    out.push_back(written_outcome(p.task, p.prepared, answers[i], runtime));
    out.back().write_mark = p.mark;
    tasks.push_back(&p.task);
  }
  settle_unwritten(tasks, out);
  return out;
}
}  // namespace

WorkerOutcome process_task(const FtsClaimedTask& t, fts_engine::FtsEngineHandle& engine,
                           const extraction_runtime::ExtractionRuntime& extraction, const ExtractFn& extract,
                           FtsRuntime& runtime, const std::function<void()>& handed_over) {
  PreparedTask p = prepare_task(t, engine, extraction, extract, runtime, handed_over);
  if (p.done) return settle_unwritten(t, std::move(*p.done));
  // From here the worker only waits for the index actor: it is free for its next task.
  if (handed_over) handed_over();
  std::vector<PendingWrite> one;
  one.push_back(PendingWrite{t, std::move(p)});
  return std::move(write_prepared(std::move(one), engine, runtime).front());
}

// ---- the daemon ----

namespace {
// A claim round's files without text, their documents built; the writer thread sends them and
// turns the actor's answers into results.
struct TextlessJob {
  std::vector<fts_engine::FtsEngineHandle::Upsert> writes;
  std::vector<FtsClaimedTask> tasks;
  std::vector<std::int64_t> modified_at;
  std::vector<bool> content;  // an empty plain-text file (else read by name only)
  std::int64_t dict_version = 0;
  std::uint64_t mark = 0;
};

std::vector<WorkerOutcome> write_textless(TextlessJob job, fts_engine::FtsEngineHandle& engine, FtsRuntime& runtime) {
  const auto t0 = std::chrono::steady_clock::now();
  auto written = engine.send_upserts(std::move(job.writes));
  VX_DEBUG("perf", "[FTS] {} files without text written, actor answered in {} us", job.tasks.size(),
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  std::vector<WorkerOutcome> outcomes;
  outcomes.reserve(job.tasks.size());
  std::vector<fts_queue::UnclaimedRow> deaths;
  std::vector<std::size_t> follow;
  for (std::size_t i = 0; i < job.tasks.size(); ++i) {
    const FtsClaimedTask& t = job.tasks[i];
    WorkerOutcome o;
    if (!written[i].ok()) {
      o = job.content[i] ? write_failed(t, written[i].error(), runtime) : metadata_failed(t, written[i].error(), runtime);
      if (unclaimed(t)) {
        note_actor_death(t, o, deaths);
        follow.push_back(i);
      }
    } else {
      // A row never claimed has no move to committing: it settles from pending after the commit.
      std::optional<fts_queue::UnclaimedTask> unclaimed = unclaimed_read(t);
      const bool move = !unclaimed;
      if (job.content[i])
        o = indexed(t,
                    fts_queue::ContentCommit{stored_identity(0, job.modified_at[i], job.dict_version), t.claim,
                                             std::move(unclaimed)},
                    0, move);
      else
        o = indexed(t,
                    fts_queue::MetadataCommit{t.claim, FtsTaskStatus::Done, job.dict_version, std::nullopt,
                                              std::move(unclaimed)},
                    0, move);
    }
    o.write_mark = job.mark;
    outcomes.push_back(std::move(o));
  }
  // Counted first: the count matches the rows as read, which a follow changes.
  count_actor_deaths(deaths);
  for (std::size_t i : follow) follow_moved_file(job.tasks[i], outcomes[i]);
  return outcomes;
}
}  // namespace

// The workers' writes the writer thread sends in one request at most, and how many may wait for
// it before a worker with one more waits too. A round trip to the actor for each write held the
// workers to about 11,000 small files a second.
constexpr std::size_t kWorkerWrites = 64;
constexpr std::size_t kWorkerWritesAhead = 2 * kWorkerWrites;
// A larger text its worker writes itself, waiting for the answer: the writer holds about 12 MiB
// of text at most, where texts of up to the extraction cap (10 MiB) each could pile up.
constexpr std::uint64_t kHandedOnTextBytes = 64 * 1024;

struct FtsDaemon::Channels {
  // Rounds of files without text to the writer thread, and their results back.
  std::optional<support::chan::Sender<TextlessJob>> textless;
  support::chan::Receiver<std::vector<WorkerOutcome>> textless_done;
  std::thread textless_writer;
  void close_textless() {
    textless.reset();
    if (textless_writer.joinable()) textless_writer.join();
  }
  // The workers' writes to the writer thread, which sends those waiting in one request and
  // hands their results on. It ends once every worker has.
  std::optional<support::chan::Sender<PendingWrite>> writes;
  std::thread writer;
  void join_writer() {
    writes.reset();
    if (writer.joinable()) writer.join();
  }
  ~Channels() {
    close_textless();
    join_writer();
  }
  std::optional<support::chan::Sender<FtsClaimedTask>> tasks;
  support::chan::Receiver<FtsClaimedTask> task_rx;
  // The daemon's own end: tasks no worker has taken yet come back through it when claims stop.
  std::optional<support::chan::Receiver<FtsClaimedTask>> pullback;
  support::chan::Sender<WorkerOutcome> results_tx;
  support::chan::Receiver<WorkerOutcome> results;
};

FtsDaemon::FtsDaemon(std::shared_ptr<fts_engine::FtsEngineHandle> engine, std::shared_ptr<FtsRuntime> runtime,
                     DaemonOptions options, std::function<void(const FtsProgressPayload&)> publish)
    : engine_(std::move(engine)), runtime_(std::move(runtime)), options_(std::move(options)),
      publish_(std::move(publish)), reader_([]() -> support::Result<sql::Connection> {
        // Read-only, with a pooled connection's page cache and its held-files table in memory.
        VX_TRY_ASSIGN(auto conn, database::open_unmapped_connection(database::kPooledCacheKiB));
        VX_TRY(conn.execute_batch("PRAGMA temp_store=MEMORY"));
        return conn;
      }) {
  if (options_.workers == 0) options_.workers = worker_count_for(static_cast<unsigned>(platform::usable_cpus()));
  extraction_ = extraction_runtime::ExtractionRuntime::create(std::max<std::size_t>(1, options_.workers / 2),
                                                              512ull * 1024 * 1024);
  ledger_ = std::make_shared<CommitLedger>();
  if (publish_)
    progress_ = std::make_unique<ProgressSampler>(
        // The sampler's thread keeps its own connection: a pooled one is held for the whole
        // count, and a full pool closes a mapped search connection to lend one.
        [conn = std::make_shared<LazyConnection>([] { return database::open_unmapped_connection(); })]()
            -> support::Result<ProgressSnapshot> {
          VX_TRY_ASSIGN(sql::Connection * c, conn->get());
          auto counted = fts_queue::pending_work_counts_on(*c);
          if (!counted.ok()) conn->drop();  // opened again for the next count
          VX_TRY_ASSIGN(auto counts, std::move(counted));
          return ProgressSnapshot{static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts.pending_work)),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts.total_tasks)), false};
        },
        publish_);
  open_channels();
}

void FtsDaemon::open_channels() {
  ch_ = std::make_unique<Channels>();
  auto [tx, rx] = support::chan::bounded<FtsClaimedTask>(dispatch_depth());
  ch_->tasks.emplace(std::move(tx));
  ch_->pullback.emplace(rx);
  ch_->task_rx = std::move(rx);
  auto [rtx, rrx] = support::chan::bounded<WorkerOutcome>(1000);
  ch_->results_tx = std::move(rtx);
  ch_->results = std::move(rrx);
  extracting_ = std::make_shared<std::atomic<std::size_t>>(0);
}

FtsDaemon::~FtsDaemon() { stop(); }

void FtsDaemon::stop() {
  stop_ = true;
  runtime_->notify_fts_work();
  if (thread_.joinable()) thread_.join();
  else if (!workers_.empty()) drain_session();  // turns driven by the caller (tests)
  heartbeat_.stop();
  if (progress_) progress_->stop();
  if (options_.idle_work) options_.idle_work->stop();
  {
    std::lock_guard lk(wal_mu_);
    wal_stop_ = true;
  }
  wal_cv_.notify_all();
  if (wal_thread_.joinable()) wal_thread_.join();
}

void FtsDaemon::start_workers() {
  drained_.reset();
  {
    auto [wtx, wrx] = support::chan::bounded<PendingWrite>(kWorkerWritesAhead);
    auto spawned = support::thread::spawn("fts-writes", [this, rx = std::move(wrx), tx = ch_->results_tx]() mutable {
      try {
        PendingWrite w;
        while (auto first = rx.recv()) {
          std::vector<PendingWrite> batch;
          batch.push_back(std::move(*first));
          while (batch.size() < kWorkerWrites && rx.try_recv(w) == support::chan::RecvStatus::Ok)
            batch.push_back(std::move(w));
          for (auto& out : write_prepared(std::move(batch), *engine_, *runtime_))
            if (tx.send(std::move(out)) != support::chan::SendStatus::Ok) return;
          runtime_->notify_progress();
        }
      } catch (...) {
        fatal_lifecycle_violation("FTS_WRITER_PANICKED");
      }
    });
    if (spawned.ok()) {
      ch_->writes.emplace(std::move(wtx));
      ch_->writer = std::move(*spawned);
    } else {
      VX_WARN(kTarget, "[FTS] Each worker writes its own documents: {}", spawned.error());
    }
  }
  for (std::size_t i = 0; i < options_.workers; ++i) {
    auto rx = ch_->task_rx;
    auto tx = ch_->results_tx;
    const bool writer = ch_->writes.has_value();
    auto writes = writer ? *ch_->writes : support::chan::Sender<PendingWrite>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_done_.push_back(done);
    workers_.emplace_back([this, i, rx, tx, writer, writes, done, extracting = extracting_]() mutable {
      support::thread::set_current_thread_name("fts-worker-" + std::to_string(i));
      panic::FtsWorkerExitGuard frame([rt = runtime_] { rt->notify_fts_work(); });
      try {
        while (auto task = rx.recv()) {
          const std::uint64_t mark = ledger_->launched.load();
          bool released = false;
          auto release = [&] {
            if (released) return;
            released = true;
            extracting->fetch_sub(1);
            runtime_->notify_progress();
          };
          PreparedTask p = prepare_task(*task, *engine_, *extraction_, options_.extract, *runtime_, release);
          std::vector<WorkerOutcome> outs;
          if (p.done) {
            outs.push_back(settle_unwritten(*task, std::move(*p.done)));
            outs.back().write_mark = mark;
          } else if (writer && p.bytes < kHandedOnTextBytes) {
            // The writer sends it with the others waiting and settles it: the worker is free.
            if (writes.send(PendingWrite{std::move(*task), std::move(p), mark}) != support::chan::SendStatus::Ok) break;
          } else {
            release();
            std::vector<PendingWrite> one;
            one.push_back(PendingWrite{std::move(*task), std::move(p), mark});
            outs = write_prepared(std::move(one), *engine_, *runtime_);
          }
          release();
          bool sent = true;
          for (auto& out : outs)
            if (!(sent = tx.send(std::move(out)) == support::chan::SendStatus::Ok)) break;
          if (!sent) break;
          if (!outs.empty()) runtime_->notify_progress();
        }
      } catch (...) {
        // process_task contains the extractors' failures: anything else is a broken worker.
        fatal_lifecycle_violation("FTS_WORKER_PANICKED|worker_id=" + std::to_string(i));
      }
      done->store(true);
    });
  }
  ch_->task_rx = {};
  ch_->results_tx = {};
  ch_->writes.reset();  // the workers hold the writer's senders
  {
    auto [tx, rx] = support::chan::bounded<TextlessJob>(kTextlessRoundsAhead);
    auto [dtx, drx] = support::chan::unbounded<std::vector<WorkerOutcome>>();
    auto spawned = support::thread::spawn("fts-textless", [this, rx = std::move(rx), dtx = std::move(dtx)]() mutable {
      while (auto job = rx.recv()) {
        if (dtx.send(write_textless(std::move(*job), *engine_, *runtime_)) != support::chan::SendStatus::Ok) break;
        runtime_->notify_progress();
      }
    });
    if (spawned.ok()) {
      ch_->textless.emplace(std::move(tx));
      ch_->textless_done = std::move(drx);
      ch_->textless_writer = std::move(*spawned);
    } else {
      VX_WARN(kTarget, "[FTS] Files without text are written on the daemon's thread: {}", spawned.error());
    }
  }
  VX_DEBUG(kTarget, "[FTS] Multi-threaded FTS extraction daemon started.");
  VX_DEBUG(kTarget, "[FTS] Using {} threads for FTS extraction (60% of {} cores)", options_.workers,
           platform::usable_cpus());
  VX_DEBUG(kTarget, "[FTS] Started {} worker threads", options_.workers);
}

support::Status FtsDaemon::start() {
  if (thread_.joinable()) return support::ok_status();
  VX_TRY_ASSIGN(thread_, support::thread::spawn("fts-daemon", [this] { run(); }));
  return support::ok_status();
}

void FtsDaemon::log_start_ledger() {
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  static const char* const kNames[] = {"active_analyzable", "active_metadata_only", "ledger_total", "pending", "done",
                                       "failed", "delete_tasks", "orphan_non_delete", "missing_active_analyzable"};
  static const char* const kSql[] = {
      "SELECT COUNT(*) FROM files WHERE status = 'active' AND can_analyze = 1",
      "SELECT COUNT(*) FROM files WHERE status = 'active' AND can_analyze = 0",
      "SELECT COUNT(*) FROM file_fts_tasks",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'failed'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending_delete', 'processing_delete', "
      "'stale_delete_noop')",
      "SELECT COUNT(*) FROM file_fts_tasks t LEFT JOIN files f ON f.id = t.file_id WHERE f.id IS NULL AND t.status NOT "
      "IN ('pending_delete', 'processing_delete', 'stale_delete_noop')",
      "SELECT COUNT(*) FROM files f LEFT JOIN file_fts_tasks t ON t.file_id = f.id WHERE f.status = 'active' AND "
      "f.can_analyze = 1 AND t.file_id IS NULL"};
  std::int64_t n[9] = {};
  for (int i = 0; i < 9; ++i) {
    auto c = query_count(conn->get(), kSql[i]);
    if (!c.ok()) {
      VX_DEBUG(kTarget, "[FTS_DIAG] Daemon start ledger diagnostics unavailable: {}", c.error());
      return;
    }
    n[i] = *c;
  }
  (void)kNames;
  VX_DEBUG(kTarget,
           "[FTS_DIAG] Daemon start ledger: active_analyzable={}, active_metadata_only={}, ledger_total={}, "
           "pending={}, done={}, failed={}, delete_tasks={}, orphan_non_delete={}, missing_active_analyzable={}",
           n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]);
  if (n[7] >= 1 || n[8] >= 1)
    VX_WARN(kTarget,
            "[FTS_DIAG] Daemon start ledger anomalies: orphan_non_delete={}, missing_active_analyzable={}, "
            "ledger_total={}, active_analyzable={}",
            n[7], n[8], n[2], n[0]);
}

void FtsDaemon::run() {
  runtime_->daemon_running = true;
  // The first turns wait for the rest of start-up (scans, watchers) to settle.
  const auto until = std::chrono::steady_clock::now() + options_.start_delay;
  while (!stop_ && std::chrono::steady_clock::now() < until)
    runtime_->wait_for_work(runtime_->work_generation(), std::chrono::milliseconds(100));
  if (stop_) return;
  if (auto r = fts_queue::reset_processing_tasks(); !r.ok())
    VX_WARN(kTarget, "[FTS] Failed to reset interrupted tasks: {}", r.error());
  if (auto hb = heartbeat_.start(leases_, options_.lease_heartbeat); !hb.ok())
    VX_ERROR(kTarget, "[FTS] FTS_HEARTBEAT_SPAWN_FAILED|{}", hb.error());
  // Sessions until the daemon stops: what a session had in flight is committed or returned to
  // the queue before the next one starts.
  bool first = true;
  while (!stop_) {
    if (!first) open_channels();
    first = false;
    run_session();
    runtime_->notify_fts_work();
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < next)
      runtime_->wait_for_work(runtime_->work_generation(), std::chrono::milliseconds(100));
  }
}

std::optional<std::size_t> FtsDaemon::finished_worker() const {
  for (std::size_t i = 0; i < worker_done_.size(); ++i)
    if (worker_done_[i]->load()) return i;
  return std::nullopt;
}

// How long an idle turn waits for work: 100 ms while something is in flight (1 s with nothing),
// less when a claim waits for the write lock and its back-off ends sooner.
std::chrono::milliseconds FtsDaemon::idle_wait(bool busy) const {
  std::chrono::milliseconds wait(busy ? 100 : 1000);
  if (claim_waits()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(claim_retry_at_ - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(1), wait);
  }
  return wait;
}

std::string FtsDaemon::run_session() {
  std::string reason = "FTS_DAEMON_STOPPED";
  try {
    // The panic hook tells the pipeline's threads apart by this tag.
    panic::SupervisorScope role{std::string(kDaemonRole)};
    start_workers();
    log_start_ledger();
    bool heap_released = true;  // once each time the pipeline goes quiet after work
    while (!stop_) {
      const std::uint64_t seen = runtime_->work_generation();
      if (auto p = finished_worker()) {
        reason = "FTS_WORKER_EXITED_UNEXPECTEDLY|worker_id=" + std::to_string(*p);
        break;
      }
      const bool worked = turn();
      // Idle work only once nothing is in flight, waiting for a commit or committing.
      const bool busy = in_flight_ || !batch_.empty() || !slot_.idle();
      if (worked || busy) heap_released = false;
      else if (!heap_released) {
        reader_.close();
        release_freed_heap();
        heap_released = true;
      }
      if (!worked && options_.idle_work && !busy) options_.idle_work->on_idle();
      if (!worked) runtime_->wait_for_work(seen, idle_wait(busy));
    }
  } catch (...) {
    fatal_lifecycle_violation("FTS_DAEMON_PANICKED|" + describe_panic_payload(std::current_exception()));
  }
  reader_.close();
  try {
    panic::SupervisorScope role{std::string(kDaemonRole)};
    drain_session();
  } catch (...) {
    fatal_lifecycle_violation("FTS_DAEMON_CLEANUP_PANICKED|" + describe_panic_payload(std::current_exception()));
  }
  if (!stop_) VX_ERROR(kTarget, "[FTS] Daemon session fenced and will restart: {}", reason);
  return reason;
}

void FtsDaemon::drain_session() {
  // The rounds of files without text sent so far are written before the freeze: they join the
  // session's last batch.
  ch_->close_textless();
  settle_textless();
  // Writes of the workers are refused while the session drains; its commits are exempt.
  auto freeze = sqlite_retry::acquire_write_slot(sqlite_retry::index_write_freeze_gate());
  struct Release {
    sqlite_retry::Slot& slot;
    ~Release() { sqlite_retry::release_write_slot_shared(slot); }
  } release{freeze};
  release_backlog();
  // Workers waiting for tasks see their channel closed and end; their last results are settled.
  ch_->tasks.reset();
  ch_->task_rx = {};
  ch_->pullback.reset();
  ch_->results_tx = {};
  ch_->writes.reset();  // the writer ends after the last worker
  // The results are read until their channel closes, when the workers and the writer have all
  // ended: one of them may wait on the full channel, which nothing else empties now. Their writes
  // already handed on are answered, and what they held is settled with the rest below.
  std::vector<WorkerOutcome> ended;
  while (auto o = ch_->results.recv()) ended.push_back(std::move(*o));
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  worker_done_.clear();
  ch_->join_writer();
  if (!ended.empty()) settle(std::move(ended));
  // Failures are recorded before the fence; what still cannot be recorded goes back to the queue
  // with the fence.
  for (int tries = 0;;) {
    auto outcomes = receive_results(options_.results_per_turn);
    if (!outcomes.empty()) {
      settle(std::move(outcomes));
      continue;
    }
    if (failures_.empty()) break;
    if (++tries > 3) {
      failures_.clear();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settle_failures(true);
  }
  in_flight_ = 0;
  // A commit whose thread has not started yet comes back to the batch; a running one ends first.
  reclaim_for_drain(slot_, batch_);
  while (!slot_.idle()) {
    reap_commit();
    if (!slot_.idle()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!batch_.empty()) run_forced_commit("session_tracked_drain");
  // The last commit also makes durable what earlier failed commits left in the writer. A stopping
  // daemon tries once: the next start returns whatever is left to the queue.
  for (;;) {
    const auto out = run_forced_commit("session_final_empty_drain");
    if (out.committed || stop_) break;
    VX_WARN(kTarget, "[FTS] Final empty drain failed ({}); retrying under write freeze", failure_kind_text(out.failure));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!slot_.idle() || commit_permit_held())
    fatal_lifecycle_violation("FTS_DRAIN_COMPLETED_WITH_LIVE_COMMIT_OWNERSHIP");
  // The queue fence: every claim of this session goes back to the queue.
  for (;;) {
    auto r = fts_queue::reset_processing_tasks();
    if (r.ok() || stop_) break;
    VX_WARN(kTarget, "[FTS] Failed to reset active tasks under drain fence; retrying: {}", r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  backlog_.clear();  // claims the fence returned
  busy_candidates_.clear();
  busy_turned_down_.clear();
  leases_.clear();
  unclaimed_.clear();  // committed and settled, or still pending
  unclaimed_rounds_.clear();
  unclaimed_reading_.clear();
  publish_unclaimed();
  claim_only_.clear();
}

void FtsDaemon::recover_expired_leases() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_lease_recovery_) return;
  next_lease_recovery_ = now + std::chrono::seconds(1);
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  auto r = scan_job_ledger::recover_fts_task_leases(conn->get(), leases_.snapshot(),
                                                    static_cast<std::int64_t>(options_.workers) * 2);
  if (!r.ok()) VX_WARN(kTarget, "[FTS] Failed to recover expired tasks: {}", r.error());
  else if (*r > 0) {
    VX_INFO(kTarget, "[FTS] Returned {} tasks with expired claims to the queue", *r);
    drained_.reset();
  }
}

std::vector<WorkerOutcome> FtsDaemon::receive_results(std::size_t limit) {
  std::vector<WorkerOutcome> out;
  if (!failures_.empty()) return out;  // the retained ones settle first
  WorkerOutcome o;
  while (out.size() < limit && ch_->results.try_recv(o) == support::chan::RecvStatus::Ok) out.push_back(std::move(o));
  return out;
}

void FtsDaemon::settle(std::vector<WorkerOutcome> outcomes) {
  bool forgot = false;
  for (auto& o : outcomes) {
    --in_flight_;
    if (o.claim.claim_id.empty() && !o.indexed()) {
      // An unclaimed task that was not written left its row pending: it is taken again with a
      // claim, under which a failure is recorded (attempt, error, back-off) as for any claimed one.
      VX_DEBUG(kTarget, "[FTS] Unclaimed write of file {} not made; taken with a claim: {}", o.file_id, o.error);
      forgot |= forget_unclaimed(o.file_id);
      claim_only_.insert(o.file_id);
      drained_.reset();
      if (o.follow) failures_.push_back(std::move(o));
    } else if (o.indexed()) {
      if (o.claim.claim_id.empty()) forgot |= unclaimed_reading_.erase(o.file_id) > 0;
      if (!batch_.timer_started_at) batch_.timer_started_at = std::chrono::steady_clock::now();
      batch_.push(std::move(*o.entry), o.to_committing, o.write_mark, o.bytes);
      ++window_.docs;
      window_.bytes += o.bytes;
    } else if (o.kind == K::Failed) {
      failures_.push_back(std::move(o));  // its lease is held until the failure is recorded
    } else {
      leases_.drop(o.claim);
    }
  }
  if (forgot) publish_unclaimed();
  settle_failures();
}

namespace {

template <class T>
support::Status status_of(const support::Result<T>& r) {
  return r.ok() ? support::ok_status() : support::Status(support::err(r.error()));
}

// One failed result in the database. A contained panic fails the task with its incident. By
// class: a transient failure goes back to the queue; an actor death requeues the task (failed
// at the third in a row) and pauses claims; any other failure fails the task with its code,
// except a projection, which gives the task its native state back and records the failure on
// the OCR side, and a removal, which is tried again. A failed metadata-only write is finished
// through its finish record.
support::Status settle_failure(sql::Connection& conn, const WorkerOutcome& o, FtsRuntime& runtime) {
  if (o.panic) {
    if (o.work != FtsWorkKind::Content) return support::err("FTS_EXTRACTION_PANIC_TARGET_MUST_BE_CONTENT");
    return fts_queue::settle_extraction_panic(conn, o.claim, o.panic->state_version, o.panic->incident_id);
  }
  if (o.follow) return status_of(fts_queue::follow_unclaimed_file(conn, o.file_id, o.claim.attempt_id, *o.follow));
  const FailureClass cls = classify_failure(o.error);
  if (cls == FailureClass::Ordinary && starts_with(o.error, "FTS_GUARD_DB_ERROR"))
    VX_WARN(kTarget, "[FTS] Guard DB error did not arm actor recovery for file_id={}: {}", o.file_id, o.error);
  if (o.work == FtsWorkKind::FinishA && o.finish) {
    VX_TRY(status_of(fts_queue::finish_claimed_tasks(
        conn, *o.finish, cls == FailureClass::Ordinary ? std::optional<std::string>(o.error) : std::nullopt)));
    if (cls == FailureClass::ActorDeath) {
      const auto until = runtime.pause_new_claims(fts_queue::unix_now());
      VX_WARN(kTarget, "[FTS] Lumbra actor result settled for file_id={} action={}; pause_new_claims_until={}",
              o.file_id, fts_queue::actor_dead_action_text(fts_queue::ActorDeadAction::Requeued), until);
    }
    return support::ok_status();
  }
  if (cls == FailureClass::Transient || (cls == FailureClass::Ordinary && o.work == FtsWorkKind::Delete))
    return status_of(fts_queue::release_claimed_task(conn, o.claim));
  if (cls == FailureClass::ActorDeath) {
    VX_TRY_ASSIGN(auto action, fts_queue::settle_actor_death(conn, o.claim));
    const auto until = runtime.pause_new_claims(fts_queue::unix_now());
    VX_WARN(kTarget, "[FTS] Lumbra actor result settled for file_id={} action={}; pause_new_claims_until={}",
            o.file_id, fts_queue::actor_dead_action_text(action), until);
    return support::ok_status();
  }
  if (o.work == FtsWorkKind::Projection)
    return ocr::store::fail_projection(conn, o.file_id, o.claim.claim_id, o.claim.attempt_id, o.error);
  return status_of(fts_queue::mark_claimed_failed(conn, o.claim, o.error));
}

}  // namespace

bool FtsDaemon::settle_failures(bool ignore_backoff) {
  if (failures_.empty()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!ignore_backoff && failures_retry_at_ && now < *failures_retry_at_) return false;
  std::string cause;
  {
    auto conn = database::get_connection();
    if (!conn.ok()) cause = conn.error();
    while (conn.ok() && !failures_.empty()) {
      const WorkerOutcome& o = failures_.front();
      if (auto st = settle_failure(conn->get(), o, *runtime_); !st.ok()) {
        cause = fmt::format("FTS_WORKER_RESULT_SETTLEMENT_FAILED|file_id={}|claim_id={}|attempt_id={}|{}", o.file_id,
                            o.claim.claim_id, o.claim.attempt_id, st.error());
        break;
      }
      leases_.drop(o.claim);
      failures_.pop_front();
      settled_untold_ = true;
      drained_.reset();  // a task with attempts left is queued again
    }
  }
  if (failures_.empty()) {
    failures_attempt_ = 0;
    failures_retry_at_.reset();
    return true;
  }
  const auto delay = std::chrono::milliseconds(100 << std::min<std::uint64_t>(failures_attempt_, 5));
  if (failures_attempt_ != UINT64_MAX) ++failures_attempt_;
  failures_retry_at_ = now + delay;
  if (failures_attempt_ == 1 || failures_attempt_ % 12 == 0)
    VX_WARN(kTarget,
            "[FTS] Worker result settlement failed; retaining {} results and leases for retry (attempt={}, "
            "delay_ms={}): {}",
            failures_.size(), failures_attempt_, delay.count(), cause);
  return false;
}

// ---- the commit thread ----

lumbra::Result<lumbra::Opstamp, fts_engine::ActorCallError> commit_through_freeze(const CommitSend& send,
                                                                                   std::size_t claims,
                                                                                   const std::atomic<bool>& stop) {
  for (std::uint64_t retries = 0;;) {
    auto r = send();
    if (r.ok() || r.error().message != "INDEX_WRITE_FROZEN" || stop) return r;
    if (retries != UINT64_MAX) ++retries;
    if (retries == 1 || retries % 20 == 0)
      VX_WARN(kTarget,
              "[FTS] FTS drain commit was rejected by freeze; retrying tracked commit batch without releasing {} claims "
              "(retry_count={})",
              claims, retries);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

namespace {

std::string elapsed_text(std::chrono::steady_clock::time_point since) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  return ms >= 1000.0 ? fmt::format("{:.2f}s", ms / 1000.0) : fmt::format("{:.2f}ms", ms);
}

// Retried with back-off (100 ms doubling to 3.2 s) until it succeeds or the daemon stops: a
// task left 'committing' waits for the next start's reset.
template <class Fn>
bool retry_until_done(std::size_t claims, const std::atomic<bool>& stop, Fn&& fn) {
  for (std::uint64_t attempt = 0;;) {
    auto r = fn();
    if (r.ok()) return true;
    ++attempt;
    if (attempt == 1 || attempt % 12 == 0)
      VX_ERROR(kTarget, "[FTS] 2PC Phase3 failed; retaining {} committing claims and retrying (attempt={}): {}", claims,
               attempt, r.error());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 << std::min<std::uint64_t>(attempt - 1, 5));
    while (std::chrono::steady_clock::now() < until) {
      if (stop) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Phase 3's database work under the busy retry, each attempt on a fresh pooled connection (a
// connection that failed is not the one tried again), until it succeeds or the daemon stops;
// answers the count of the last attempt (0 when stopped first).
template <class Fn>
std::uint64_t settle_on_fresh_connection(std::size_t claims, const std::atomic<bool>& stop, std::string_view op,
                                         Fn&& fn) {
  std::uint64_t n = 0;
  retry_until_done(claims, stop, [&]() -> support::Status {
    VX_TRY_ASSIGN(auto c, database::get_connection());
    const database::ScopedSetting checkpoints(c.get(), "wal_autocheckpoint", database::kBulkCheckpointPages);
    VX_TRY_ASSIGN(n, sqlite_retry::retry_on_busy_sqlite("FTS", op, [&] { return fn(c.get()); }));
    return support::ok_status();
  });
  return n;
}

CommitFailureKind failure_kind_of(fts_engine::ActorCallError::Kind k) {
  using K = fts_engine::ActorCallError::Kind;
  switch (k) {
    case K::SendFailed: return CommitFailureKind::SendFailed;
    case K::RecvFailed: return CommitFailureKind::RecvFailed;
    case K::EngineError: break;
  }
  return CommitFailureKind::EngineError;
}

// The commit thread's body: the batch's written tasks become committing, the index commits, and
// the tasks are settled done (or reverted when the commit failed). No connection is held while
// the index actor commits.
CommitOutcome run_commit_job(CommitStart& start, fts_engine::FtsEngineHandle& engine, FtsRuntime& runtime,
                             CommitLedger& ledger, const std::atomic<bool>& stop, std::size_t settle_beside_rows,
                             std::chrono::milliseconds settle_beside_wait) {
  const CommitRequest& req = start.request;
  const PendingCommitBatch& job = start.batch;
  VX_DEBUG("perf", "[FTS_COMMIT] started id={} reason={} save_count={} indexed_bytes={} batch_ids={}", req.commit_id,
           req.reason, req.docs, req.bytes, job.size());
  // Nothing written before a failed commit may count as indexed: results whose write this commit
  // may have discarded go back to the queue with the batch.
  auto mark_failed = [&] {
    std::uint64_t seen = ledger.last_failed.load();
    while (seen < req.commit_id && !ledger.last_failed.compare_exchange_weak(seen, req.commit_id)) {
    }
  };
  // A batch that cannot reach 'committing' goes back to the queue, retried on a fresh connection
  // until that succeeds: left claimed, its tasks would wait for their leases to run out (300 s),
  // and every scan's drain with them.
  auto give_back = [&]() {
    const auto released =
        settle_on_fresh_connection(job.size(), stop, "ClaimedCommitRelease", [&](sql::Connection& c) -> support::Result<std::uint64_t> {
          std::uint64_t n = 0;
          VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
          for (const auto& e : job.entries) {
            if (fts_queue::entry_unclaimed(e)) continue;  // still pending
            VX_TRY_ASSIGN(bool r, fts_queue::release_claimed_task(c, fts_queue::entry_claim(e)));
            n += r ? 1 : 0;
          }
          VX_TRY(tx.commit());
          return n;
        });
    VX_WARN(kTarget, "[FTS] Returned {} tasks of a batch that could not be committed to the queue", released);
    return CommitOutcome{false, 0, CommitFailureKind::SendFailed};
  };
  // The batch's written tasks become committing together; a claim that went stale meanwhile
  // leaves the batch (a newer claim writes the file again).
  std::vector<fts_queue::FtsCommitEntry> entries;
  std::vector<std::uint64_t> marks;
  const support::Status moved = [&]() -> support::Status {
    // A batch of unclaimed writes alone has nothing to move: no write lock to wait for.
    if (std::none_of(job.moves.begin(), job.moves.end(), [](bool m) { return m; })) {
      entries = job.entries;
      marks = job.marks;
      return support::ok_status();
    }
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    const database::ScopedSetting checkpoints(conn.get(), "wal_autocheckpoint", database::kBulkCheckpointPages);
    return sqlite_retry::retry_on_busy_sqlite("FTS", "ClaimedCommitting", [&]() -> support::Status {
      entries.clear();
      marks.clear();
      VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn.get(), sql::TxBehavior::Immediate));
      std::vector<fts_queue::TaskClaim> claims;
      for (std::size_t i = 0; i < job.entries.size(); ++i)
        if (job.moves[i]) claims.push_back(fts_queue::entry_claim(job.entries[i]));
      VX_TRY_ASSIGN(auto moved, fts_queue::claims_to_committing(conn.get(), claims));
      for (std::size_t i = 0, k = 0; i < job.entries.size(); ++i) {
        if (job.moves[i] && !moved[k++]) continue;  // stale
        entries.push_back(job.entries[i]);
        marks.push_back(job.marks[i]);
      }
      return tx.commit();
    });
  }();
  if (!moved.ok()) {
    VX_ERROR(kTarget, "[FTS] Failed to move a batch of {} to committing: {}", job.size(), moved.error());
    return give_back();
  }
  runtime.note_write_released();

  const std::int64_t now = fts_queue::unix_now();
  auto revert = [&](const std::string& why, CommitFailureKind kind) {
    mark_failed();
    const auto until = runtime.pause_new_claims(now);
    VX_DEBUG(kTarget,
             "[FTS] Lumbra actor recovery pause armed by commit actor failure; commit_id={}; reason={}; "
             "pause_new_claims_until={}",
             req.commit_id, failure_kind_text(kind), until);
    const auto reverted = settle_on_fresh_connection(entries.size(), stop, "ClaimedCommitFailureRevert",
                                                     [&](sql::Connection& c) {
                                                       return fts_queue::revert_commit_batch(c, entries, why, now);
                                                     });
    VX_WARN(kTarget, "[FTS] Index commit failed ({}); {} tasks reverted, new claims paused until {}", why, reverted,
            until);
    return CommitOutcome{false, 0, kind};
  };
  if (!engine.ready()) {
    VX_ERROR(kTarget, "[FTS] CRITICAL: Lumbra adapter unavailable: {}", "FTS_ENGINE_NOT_INITIALIZED");
    return revert("FTS_ENGINE_NOT_INITIALIZED", CommitFailureKind::SendFailed);
  }
  // A result whose write started before a commit that failed since may be gone from the index.
  // Only a commit thread moves the mark, and this is the one running: split before the commit.
  std::vector<fts_queue::FtsCommitEntry> settled, doubtful;
  const std::uint64_t failed = ledger.last_failed.load();
  for (std::size_t i = 0; i < entries.size(); ++i)
    (failed != 0 && failed >= marks[i] ? doubtful : settled).push_back(entries[i]);
  // The projection a committed entry publishes from the index, if any.
  auto publishes = [](const fts_queue::FtsCommitEntry& e) -> const fts_queue::ProjectionCommit* {
    auto* p = std::get_if<fts_queue::ProjectionCommit>(&e);
    return p && p->indexed_sha256 && p->staged_epoch ? p : nullptr;
  };
  const std::size_t claims = settled.size() + doubtful.size();
  auto send = [&] { return commit_through_freeze([&] { return engine.send_commit(true); }, claims, stop); };
  const auto t_wait = std::chrono::steady_clock::now();
  using Committed = decltype(send());
  std::optional<Committed> committed;
  // A large batch's settlement runs while the index commits, in a transaction that commits only
  // after the index did (rolled back if it failed): the two took turns on the commit thread, the
  // task phase's serial part. The write lock is held past the statements a bounded time only; a
  // commit that takes longer settles after it, as a small batch's always does (its statements
  // take less than the commit, and would only hold the lock longer). A projection is published
  // from the committed index first, on connections of its own, so its batch waits for the commit.
  std::optional<std::uint64_t> settled_beside;
  std::optional<std::thread> sender;
  std::future<Committed> sent;
  if (settled.size() >= settle_beside_rows && !settled.empty() &&
      std::none_of(settled.begin(), settled.end(), publishes)) {
    auto promise = std::make_shared<std::promise<Committed>>();
    sent = promise->get_future();
    // What the call throws reaches the commit thread through the future, as if it had called.
    auto spawned = support::thread::spawn("fts-commit-send", [promise, &send] {
      try {
        promise->set_value(send());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (spawned.ok()) sender.emplace(std::move(*spawned));
  }
  if (sender) {
    struct Join {
      std::optional<std::thread>& t;
      ~Join() {
        if (t->joinable()) t->join();
      }
    } join{sender};
    auto index_committed = [&] {
      if (!committed) {
        if (sent.wait_for(settle_beside_wait) != std::future_status::ready) return false;
        committed.emplace(sent.get());
      }
      return committed->ok();
    };
    bool let_through = false;
    const std::uint64_t n = settle_on_fresh_connection(
        settled.size(), stop, "ClaimedCommitSuccessBatch", [&](sql::Connection& c) -> sql::SqlResult<std::uint64_t> {
          VX_TRY_ASSIGN(auto r, fts_queue::settle_commit_batch_if(c, settled, now, index_committed));
          let_through = r.has_value();
          return r.value_or(0);
        });
    if (let_through) settled_beside = n;
    if (!committed) committed.emplace(sent.get());
    if (!let_through && committed->ok())
      VX_DEBUG("perf", "[FTS_COMMIT] id={} settles after its commit, which outlasted the statements beside it",
               req.commit_id);
  } else {
    committed.emplace(send());
  }
  if (!committed->ok()) {
    const std::string why = committed->error().message;
    VX_WARN(kTarget, "[FTS] Background commit failed via Lumbra adapter: {}", why);
    VX_DEBUG("perf", "[FTS_COMMIT] failed id={} actor_wait_elapsed={}", req.commit_id, elapsed_text(t_wait));
    return revert(why, failure_kind_of(committed->error().kind));
  }
  VX_DEBUG(kTarget, "[FTS] Batched and saved {} index updates ({} docs) to disk", req.docs, claims);
  VX_DEBUG("perf", "[FTS_COMMIT] completed id={} actor_wait_elapsed={}{}", req.commit_id, elapsed_text(t_wait),
           settled_beside ? " (settled beside it)" : "");
  const auto t_settle = std::chrono::steady_clock::now();
  // A committed projection is published when the index reads back as its staged text; the batch
  // settlement below ends every handoff this leaves open (and queues its projection again).
  const ocr::store::CommitServices projection_commit{
      [](const std::function<support::Status(sql::Connection&)>& body) -> support::Status {
        VX_TRY_ASSIGN(auto c, database::get_connection());
        return body(c.get());
      },
      [&engine](std::int64_t id) { return load_stored_document(engine, static_cast<std::uint32_t>(id), true); },
      // The task is 'committing' since before the index commit.
      [](sql::Connection& c, const ocr::store::CommittedProjection& p) -> support::Result<bool> {
        auto holds = fts_queue::claim_guard_holds(c, {p.epoch, p.claim_id, p.file_id, p.attempt_id, p.file_version,
                                                      false, FtsTaskStatus::Committing});
        if (auto* e = std::get_if<fts_queue::DbErrorClass>(&holds)) return support::err(e->text);
        return std::get<bool>(holds);
      }};
  std::uint64_t published = 0;
  for (const auto& e : settled)
    if (auto* p = publishes(e)) {
      auto r = ocr::store::settle_projection_commit(
          projection_commit,
          {p->claim.file_id, p->claim.claim_id, p->claim.attempt_id, p->file_version, *p->staged_epoch},
          *p->indexed_sha256);
      if (r.ok() && *r) ++published;
      else if (r.ok())
        VX_DEBUG(kTarget, "[FTS] Projection of file_id={} not published at its commit", p->claim.file_id);
      else
        VX_WARN(kTarget, "[FTS] Projection of file_id={} could not be published at its commit: {}",
                p->claim.file_id, r.error());
    }
  const std::uint64_t done =
      settled_beside ? *settled_beside
                     : published + settle_on_fresh_connection(settled.size(), stop, "ClaimedCommitSuccessBatch",
                                                      [&](sql::Connection& c) {
                                                        return fts_queue::settle_commit_batch(c, settled, now);
                                                      });
  if (!doubtful.empty())
    settle_on_fresh_connection(doubtful.size(), stop, "ClaimedCommitFailureRevert", [&](sql::Connection& c) {
      return fts_queue::revert_commit_batch(c, doubtful, "FTS_WRITE_BEFORE_FAILED_COMMIT", now);
    });
  runtime.note_write_released();
  // Settled native tasks register and free OCR work (its triggers run on them): the OCR scheduler
  // looks at once instead of at the end of its back-off.
  if (done > 0) ocr::runtime::notify_work_available();
  VX_DEBUG("perf", "[FTS_COMMIT] settled id={} elapsed={} action={}", req.commit_id, elapsed_text(t_settle),
           done == 0 ? std::string("StaleNoop") : fmt::format("MarkedSuccess {{ docs: {} }}", done));
  if (!doubtful.empty())
    VX_DEBUG("perf", "[FTS_COMMIT] id={} returned {} writes from before a failed commit to the queue", req.commit_id,
             doubtful.size());
  return CommitOutcome{true, done, CommitFailureKind::EngineError};
}

}  // namespace

CommitOutcome FtsDaemon::run_commit(CommitStart& start) {
  auto out = run_commit_job(start, *engine_, *runtime_, *ledger_, stop_, options_.settle_beside_rows,
                            options_.settle_beside_wait);
  if (out.committed && start.request.final_batch) checkpoint_wal_later();
  return out;
}

// After a final batch the main database's write-ahead log is folded back, 2 s later, on a thread
// the daemon owns and ends when it stops (a detached one could wake while the process exits).
void FtsDaemon::checkpoint_wal_later() {
  std::lock_guard lk(wal_mu_);
  if (wal_stop_) return;
  wal_retries_ = 0;
  wal_due_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  wal_cv_.notify_all();
  if (wal_thread_.joinable()) return;
  auto spawned = support::thread::spawn("fts-wal-checkpoint", [this] {
    std::unique_lock lk(wal_mu_);
    while (!wal_stop_) {
      if (!wal_due_) {
        wal_cv_.wait(lk);
        continue;
      }
      if (std::chrono::steady_clock::now() < *wal_due_) {
        wal_cv_.wait_until(lk, *wal_due_);
        continue;
      }
      wal_due_.reset();
      lk.unlock();
      bool restarted = false;
      if (auto conn = database::get_connection(); conn.ok()) {
        // A reader still on the log holds its restart back: the copy that can go goes now, and
        // the restart is tried again in 2 s until it goes through (a busy answer is a row, not an
        // error). It waits at most 200 ms each time, holding writers back that long.
        auto r = database::checkpoint_wal(conn->get(), "TRUNCATE", std::chrono::milliseconds(200),
                                          database::kPooledBusyTimeout);
        restarted = r.ok() && !r->busy;
        if (restarted) {
          VX_DEBUG(kTarget, "[FTS] Final WAL Checkpoint (TRUNCATE) completed");
        } else {
          if (wal_retries_ == 0) VX_WARN(kTarget, "[FTS] WAL TRUNCATE busy (readers active), trying PASSIVE...");
          (void)database::checkpoint_wal(conn->get(), "PASSIVE", std::chrono::milliseconds(0),
                                         database::kPooledBusyTimeout);
        }
      }
      lk.lock();
      if (restarted) wal_retries_ = 0;
      else if (!wal_due_ && ++wal_retries_ <= kWalRestartRetries)
        wal_due_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
  });
  if (spawned.ok()) wal_thread_ = std::move(*spawned);
  else VX_WARN(kTarget, "[FTS] Could not start the WAL checkpoint: {}", spawned.error());
}

void FtsDaemon::launch_commit(std::string reason) {
  // Any commit rolls a refused batch back.
  (void)runtime_->take_rollback();
  CommitRequest req{std::move(reason), next_commit_id(), window_.docs, window_.bytes, false};
  req.final_batch = req.reason == "final_batch";
  const std::uint64_t id = req.commit_id;
  VX_DEBUG("perf", "[FTS_COMMIT] request id={} reason={} save_count={} indexed_bytes={} batch_ids={}", id, req.reason,
           req.docs, req.bytes, batch_.size());
  // Workers that start from here on see this commit as launched.
  ledger_->launched.store(id);
  auto st = launch_commit_thread(
      slot_, batch_, window_, std::move(req), [this](CommitStart& s) { return run_commit(s); },
      [rt = runtime_] { rt->notify_progress(); });
  if (st.ok()) {
    ++launches_;
    last_launch_ = std::chrono::steady_clock::now();
    return;
  }
  if (starts_with(st.error(), "FTS_COMMIT_THREAD_SPAWN_FAILED|")) {
    // The batch stays whole for a later launch.
    VX_WARN(kTarget, "[FTS] Failed to spawn tracked commit; retaining batch: {}", st.error());
    return;
  }
  fatal_lifecycle_violation(st.error());
}

std::uint64_t FtsDaemon::commits_launched() const { return launches_; }

void FtsDaemon::reap_commit() {
  // Settled, reverted or left to the fence: this daemon no longer works on the batch's claims.
  auto r = reap_commit_slot(slot_);
  if (!r.ok()) fatal_lifecycle_violation(r.error());
  if (slot_.idle()) drop_reaped_claims();
  if (r->has_value()) {
    settled_untold_ = true;
    drained_.reset();  // a revert put its rows back in the queue
  }
}

void FtsDaemon::drop_reaped_claims() {
  bool forgot = false;
  for (const auto& c : slot_.take_claims()) {
    if (c.claim_id.empty()) forgot |= forget_unclaimed(c.file_id);
    else leases_.drop(c);
  }
  if (forgot) publish_unclaimed();
}

bool FtsDaemon::forget_unclaimed(std::int64_t file_id) {
  unclaimed_reading_.erase(file_id);
  auto it = unclaimed_.find(file_id);
  if (it == unclaimed_.end()) return false;
  auto round = unclaimed_rounds_.find(it->second);
  if (round != unclaimed_rounds_.end() && --round->second == 0) unclaimed_rounds_.erase(round);
  unclaimed_.erase(it);
  return true;
}

void FtsDaemon::publish_unclaimed() {
  runtime_->note_unclaimed(unclaimed_.size(),
                           unclaimed_rounds_.empty() ? std::nullopt
                                                     : std::optional<std::uint64_t>(unclaimed_rounds_.begin()->first),
                           unclaimed_reading_.size());
}

CommitOutcome FtsDaemon::run_forced_commit(const std::string& reason) {
  for (;;) {
    CommitRequest req{reason, next_commit_id(), window_.docs, window_.bytes, false};
    ledger_->launched.store(req.commit_id);
    auto st = launch_commit_thread(slot_, batch_, window_, std::move(req),
                                   [this](CommitStart& s) { return run_commit(s); });
    if (st.ok()) {
      ++launches_;
      break;
    }
    if (!starts_with(st.error(), "FTS_COMMIT_THREAD_SPAWN_FAILED|")) fatal_lifecycle_violation(st.error());
    VX_WARN(kTarget, "[FTS] Forced commit spawn failed; retrying: {}", st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (;;) {
    auto r = reap_commit_slot(slot_);
    if (!r.ok()) fatal_lifecycle_violation(r.error());
    if (*r) {
      drop_reaped_claims();
      settled_untold_ = true;
      return **r;
    }
    if (slot_.idle()) fatal_lifecycle_violation("FTS_FORCED_COMMIT_REAPED_WITHOUT_FINALIZED_OUTCOME");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A claim that found the write lock taken waits for the commit thread to let go of it, or for its
// back-off to run out (another writer, such as a scan, does not say when it lets go).
bool FtsDaemon::claim_waits() const {
  return !busy_candidates_.empty() && runtime_->writes_released() == busy_release_seen_ &&
         std::chrono::steady_clock::now() < claim_retry_at_;
}

bool FtsDaemon::still_drained() const {
  return drained_ && runtime_->queue_generation() == drained_->queued &&
         runtime_->writes_released() == drained_->released &&
         std::chrono::steady_clock::now() - drained_->at < kDrainedReread;
}

bool FtsDaemon::claims_blocked() const {
  const bool paused = static_cast<std::uint64_t>(fts_queue::unix_now()) < runtime_->claims_paused_until();
  const bool frozen =
      scanner::sqlite_retry::fts_daemon_pause_depth() > 0 || scanner::sqlite_retry::index_write_freeze_count() > 0;
  return paused || frozen || !engine_->ready();
}

bool FtsDaemon::batch_full() const {
  if (options_.handoff && options_.handoff->drain_state() != 0) return false;
  return batch_.size() >= options_.batch_docs_limit;
}

bool FtsDaemon::turn() {
  bool worked = false;
  queue_drained_ = false;
  reap_commit();
  worked = settle_textless();
  // Results of the workers, a limited number a turn.
  std::vector<WorkerOutcome> outcomes = receive_results(options_.results_per_turn);
  const bool settled_any = !outcomes.empty();
  if (settled_any) {
    worked = true;
    settle(std::move(outcomes));
  } else if (!failures_.empty()) {
    settle_failures();  // after its back-off
  }

  // Claims: not while the engine is missing, paused or frozen; they go on while a commit runs.
  std::size_t dispatched = 0;
  if (claims_blocked()) {
    // Claimed tasks waiting here would hold up a drain behind the pause: back to the queue.
    release_backlog();
    if (options_.handoff && options_.handoff->offer_pending()) VX_DEBUG(kTarget, "[FTS_HANDOFF] {}", "claims_paused");
  } else if (!stop_) {
    dispatched = claim_and_dispatch();
    worked = worked || dispatched > 0;
  }
  const bool quiet = dispatched == 0 && !settled_any;
  const std::uint64_t launched = ledger_->launched.load();
  // A commit that ended during the claims is reaped now, so that the next one starts this turn:
  // the commit thread is the task phase's serial part, and waited a whole further turn.
  reap_commit();
  decide_commit(quiet, dispatched > 0);
  worked = worked || ledger_->launched.load() != launched;
  notice_handoff_drain(quiet);
  recover_expired_leases();
  refresh_progress();
  if (std::exchange(settled_untold_, false) && options_.settled) options_.settled();
  return worked;
}

// One commit at a time, on its own thread: a full or old batch, or the last of the work; a
// handoff that still expects work holds the commit, one that got all it will get commits at once.
void FtsDaemon::decide_commit(bool quiet, bool dispatched) {
  // With no write of the batch accepted before the failed one, nothing would ever commit, and the
  // actor would refuse every write until the process ends.
  if (slot_.idle() && batch_.empty() && runtime_->take_rollback()) {
    launch_commit("tainted_batch_rollback");
    return;
  }
  if (!slot_.idle() || batch_.empty()) return;
  const bool bulk = is_bulk_source(source_);
  const int directive = options_.handoff ? options_.handoff->drain_state() : 0;
  // While reads still fill their limit a batch of little text waits to be full: a batch cut by
  // the interval shrank with a slower pipeline, and each smaller commit left one more segment to
  // merge. One of real text commits at the interval as before: held to its count, it kept its
  // text and the writer's buffers for it far longer.
  const bool hold = queue_backed_up_ && directive == 0 && batch_.bytes < options_.hold_bytes;
  const char* reason = nullptr;
  if (batch_.bytes >= options_.commit_bytes) reason = "indexed_bytes";
  else if (batch_.size() >= (bulk ? options_.bulk_commit_docs : options_.commit_docs) &&
           (!last_launch_ || batch_full() ||
            (!hold && std::chrono::steady_clock::now() - *last_launch_ >= options_.commit_interval)))
    reason = bulk ? "initial_doc_count" : "incremental_doc_count";
  // Nothing in flight commits at once; it is the final batch only when the queue had nothing
  // left to claim (its commit folds the write-ahead log back, which holds up every writer).
  else if (in_flight_ == 0 && !dispatched) reason = queue_drained_ ? "final_batch" : "idle_flush";
  else if (std::chrono::steady_clock::now() - *batch_.timer_started_at >= options_.commit_wait) reason = "idle_flush";
  // Every claim this daemon holds is in the batch: nothing is in flight or waiting to go.
  const bool no_live_leases = in_flight_ == 0 && backlog_.empty();
  if (directive == 1) return;
  if (directive == 2 && quiet && (reason || no_live_leases)) {
    if (no_live_leases) reason = "scoped_handoff";
  } else if (directive == 3) {
    if (!quiet || !no_live_leases) return;
    reason = "scoped_handoff";
  }
  if (reason) launch_commit(reason);
}

// A handoff that gets nothing more from the daemon settles once nothing is in flight, here or
// in the queue.
void FtsDaemon::notice_handoff_drain(bool quiet) {
  if (!options_.handoff) return;
  const int state = options_.handoff->drain_state();
  const bool idle_here = quiet && in_flight_ == 0 && backlog_.empty() && batch_.empty() && slot_.idle();
  if ((state != 2 && state != 3) || !idle_here) return;
  auto pool = database::db_pool();
  if (!pool.ok()) return;
  if (fts_engine::wait_inflight_drain(**pool, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}).ok())
    options_.handoff->settle_if_drained();
}

// Claims ahead of the workers only while the index writer works: a degraded one refuses every
// write, and each task claimed ahead would spend one of its attempts on the refusal at once,
// instead of waiting in the queue for the writer to heal.
bool FtsDaemon::claims_ahead() const {
  auto status = engine_->status();
  return status && status->healthy();
}

std::size_t FtsDaemon::dispatch_depth() const {
  return claims_ahead() ? options_.workers + options_.claim_window : options_.workers;
}

void FtsDaemon::pull_back_queued() {
  if (!ch_ || !ch_->pullback) return;
  std::deque<FtsClaimedTask> queued;
  FtsClaimedTask t;
  while (ch_->pullback->try_recv(t) == support::chan::RecvStatus::Ok) {
    --in_flight_;
    extracting_->fetch_sub(1);
    queued.push_back(std::move(t));
  }
  backlog_.insert(backlog_.begin(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
}

std::size_t FtsDaemon::dispatch_backlog(std::size_t depth) {
  std::size_t sent = 0;
  // A worker that handed its write to the index actor takes its next task while it waits for the
  // answer. Outside a scan's offer the task channel holds a claim window beyond one task per
  // worker: a claim round keeps this thread in the database for milliseconds, in which the
  // workers take their next tasks from the channel instead of running dry.
  while (extracting_->load() < depth && !backlog_.empty()) {
    source_ = backlog_.front().source;
    extracting_->fetch_add(1);
    // A copy goes: a task no worker takes stays here with its claim.
    if (ch_->tasks->send(backlog_.front()) != support::chan::SendStatus::Ok) {
      extracting_->fetch_sub(1);
      // No worker takes it: back to the queue (kept claimed when that fails, tried again).
      release_backlog();
      break;
    }
    ++in_flight_;
    ++sent;
    backlog_.pop_front();
  }
  return sent;
}

// Claims ahead of the workers and hands them out. Every round goes through the scan's handoff:
// a round taken while a scan offers its deletes is that handoff's first batch, and a round in its
// follow-up window takes deletes only, as many as its budget has left. Handoff rounds claim only
// what the free workers take at once, so that the report says what was dispatched.
std::size_t FtsDaemon::claim_and_dispatch() {
  using Out = HandoffAppendOutcome;
  ScopedFtsHandoff* h = options_.handoff.get();
  const auto window = h ? h->open_batch_window() : std::nullopt;
  // A scan's offer and its follow-up window are met by free workers: tasks no worker has taken
  // yet wait here, as claims do.
  const bool handoff_waits = window || (h && h->offer_pending());
  if (handoff_waits) pull_back_queued();
  const std::size_t depth = handoff_waits ? options_.workers : dispatch_depth();
  std::size_t sent = dispatch_backlog(depth);
  if (!window && backlog_.size() >= options_.workers) return sent;  // enough claimed ahead
  const bool offered = h && h->offer_pending();
  if (!window && !offered && batch_full()) return sent;  // its commit comes first
  const std::size_t busy = extracting_->load();
  const std::size_t free = options_.workers > busy ? options_.workers - busy : 0;
  std::size_t limit = claims_ahead() ? options_.claim_window : free;
  if (window) limit = static_cast<std::size_t>(std::min<std::uint64_t>(window->budget, free));
  else if (offered) limit = backlog_.empty() ? free : 0;
  if (limit == 0) {
    if (offered) VX_DEBUG(kTarget, "[FTS_HANDOFF] {}", "queue_full");
    return sent;
  }
  if (!window && !offered && claim_waits()) return sent;
  // The writer thread has its rounds: more would only wait behind them.
  if (!window && !offered && textless_rounds_ >= kTextlessRoundsAhead) return sent;
  std::uint64_t ticket = 0;
  if (window) ticket = window->generation;
  else if (h) {
    auto open = h->open_generation();
    if (!open) return sent;  // the handoff drains: nothing new until it settles
    ticket = *open;
  }
  auto stop = [&](Out::Kind k) {
    if (h) h->stop_generation(ticket, Out{k, 0});
  };
  std::vector<fts_queue::FtsTaskCandidate> candidates;
  // Taken before the read. What keeps a settle from absorbing a change is the file's version,
  // status and source, and the task's status; updated_at only tells apart queuings made in other
  // seconds (a scan batch stamps its rows when it takes the lock, and may commit after the read).
  std::int64_t read_at = fts_queue::unix_now();
  std::unordered_set<std::int64_t> turned_down;
  {
    // The ordinary read is the reader's own connection; only a follow-up window's peek takes one
    // from the pool.
    std::optional<database::PooledConnection> conn;
    if (window) {
      auto pooled = database::get_connection();
      if (!pooled.ok()) {
        VX_WARN(kTarget, "[FTS] Failed to load DB before claiming pending tasks: {}", pooled.error());
        stop(Out::Kind::DbError);
        return sent;
      }
      conn.emplace(std::move(*pooled));
    }
    // A round right after one that found the write lock taken claims that round's candidates
    // instead of reading them again; an older set is read again, so that work queued meanwhile
    // keeps its order.
    const bool reuse = !window && !offered && !busy_candidates_.empty() &&
                       std::chrono::steady_clock::now() - busy_candidates_at_ < std::chrono::milliseconds(500);
    if (reuse && busy_candidates_.size() > limit) busy_candidates_.resize(limit);
    if (reuse) {
      read_at = busy_read_at_;
      turned_down = std::move(busy_turned_down_);
    }
    busy_turned_down_.clear();
    const bool drained = !reuse && !window && !offered && still_drained();
    auto read_all = [&] {
      const auto t_read = std::chrono::steady_clock::now();
      // Taken before the read: work queued while it runs is read by the next round.
      const DrainedRead mark{runtime_->queue_generation(), runtime_->writes_released(), t_read};
      auto read = reader_.read(static_cast<std::int64_t>(limit), unclaimed_, mark.queued);
      if (read.ok() && read->empty()) drained_ = mark;
      else drained_.reset();
      queue_backed_up_ = !offered && read.ok() && read->size() >= limit;
      VX_DEBUG("perf", "[FTS] candidate read skipping {} in flight from {} starts took {} us", unclaimed_.size(),
               reader_.last_starts(),
               std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t_read).count());
      return read;
    };
    using Rows = support::Result<std::vector<fts_queue::FtsTaskCandidate>>;
    auto rows = reuse     ? Rows(std::move(busy_candidates_))
                : window  ? peek_delete_candidates(conn->get(), static_cast<std::int64_t>(limit))
                : drained ? Rows(std::vector<fts_queue::FtsTaskCandidate>())
                          : read_all();
    busy_candidates_.clear();
    if (!rows.ok()) {
      VX_WARN(kTarget, "[FTS] Failed to preflight pending tasks: {}", rows.error());
      stop(Out::Kind::DbError);
      return sent;
    }
    candidates = std::move(*rows);
  }
  if (candidates.empty()) {
    queue_drained_ = !window;  // a follow-up window peeks at deletes only
    if (!window) queue_backed_up_ = false;
    stop(Out::Kind::Empty);
    return sent;
  }
  if (h && !window && !h->is_open(ticket)) return sent;  // the offer ended meanwhile
  // A scan's handoff rounds count what the workers take: their tasks all go to the workers.
  std::size_t textless = 0;
  // The files read unclaimed keep their places among the claimed tasks: a removal or projection
  // ahead of them in the round does not wait behind their reads (a scan's drain may wait for it).
  // Held until the claim, they join the backlog on every way out of this round.
  std::unordered_map<std::int64_t, std::size_t> order;
  struct HeldReads {
    std::vector<FtsClaimedTask> tasks;
    std::deque<FtsClaimedTask>& backlog;
    ~HeldReads() {
      for (auto& t : tasks) backlog.push_back(std::move(t));
    }
  } held{{}, backlog_};
  // Reads held for a claim that gives nothing to go ahead of them start now, not a turn later.
  auto send_held = [&] {
    for (auto& t : held.tasks) backlog_.push_back(std::move(t));
    held.tasks.clear();
    return dispatch_backlog(depth);
  };
  if (!window && !offered && !claims_blocked() && turned_down.empty()) {
    for (std::size_t i = 0; i < candidates.size(); ++i) order.try_emplace(candidates[i].file_id, i);
    candidates = index_unclaimed(std::move(candidates), read_at, textless, turned_down, held.tasks);
    sent += textless;
    // Nothing to claim comes first: the reads start now, while the claim runs.
    if (!held.tasks.empty() && (candidates.empty() || order.at(candidates.front().file_id) >
                                                          order.at(held.tasks.front().file_id)))
      sent += send_held();
  }
  support::Result<std::vector<FtsClaimedTask>> claimed = support::err("");
  std::uint64_t release_seen = 0;
  // With tasks in flight or a commit running, a claim that would wait for another writer (the
  // commit thread holds the write lock for tens of milliseconds while it moves or settles a batch)
  // is left to a later turn: waiting here would stop handing claimed tasks to the workers, settling
  // their results and launching the next commit once this one ends.
  const bool try_only = (in_flight_ > 0 || !slot_.idle()) && !offered && !window;
  {
    auto conn = database::get_connection();
    if (!conn.ok()) {
      VX_WARN(kTarget, "[FTS] Failed to load DB after preflight: {}", conn.error());
      stop(Out::Kind::DbError);
      return sent;
    }
    // A commit that failed while the candidates were read has paused claims and put its tasks
    // back in the queue: they must not be claimed again now.
    if (claims_blocked()) return sent;  // an offer stays pending, as in a paused turn
    if (h && !(window ? h->renew_in_window(ticket) : h->accept_offer(ticket))) return sent;
    if (try_only) (void)conn->get().busy_timeout(std::chrono::milliseconds(0));
    release_seen = runtime_->writes_released();
    // A claim round, a batch's move to committing and its settlement each write a few hundred
    // pages: at the usual 1,000 pages nearly every one of them ran a checkpoint and its syncs on
    // the thread that holds up the next round or commit.
    const database::ScopedSetting checkpoints(conn->get(), "wal_autocheckpoint", database::kBulkCheckpointPages);
    const auto t_claim = std::chrono::steady_clock::now();
    claimed = candidates.empty() ? support::Result<std::vector<FtsClaimedTask>>(std::vector<FtsClaimedTask>())
                                 : fts_queue::claim_batch(conn->get(), candidates, true);
    VX_DEBUG("perf", "[FTS] claim round of {} candidates took {} us", candidates.size(),
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t_claim).count());
    if (try_only) (void)conn->get().busy_timeout(database::kPooledBusyTimeout);
  }
  if (!claimed.ok() && try_only && sqlite_retry::is_busy_error(claimed.error_info())) {
    busy_candidates_ = std::move(candidates);
    busy_read_at_ = read_at;
    busy_turned_down_ = std::move(turned_down);
    busy_candidates_at_ = std::chrono::steady_clock::now();
    busy_release_seen_ = release_seen;
    claim_retry_at_ = busy_candidates_at_ + claim_backoff_;
    claim_backoff_ = std::min(claim_backoff_ * 2, kClaimBackoffMax);
    sent += send_held();
    if (h) h->append_outcome(Out{Out::Kind::NoDispatch, 0});
    return sent;
  }
  claim_backoff_ = kClaimBackoffFirst;
  if (!claimed.ok()) {
    VX_WARN(kTarget, "[FTS] Failed to claim pending tasks through runtime ledger: {}", claimed.error());
    if (h) h->append_outcome(Out{Out::Kind::DbError, 0});
    return sent;
  }
  if (claimed->empty()) {
    const std::size_t reads = send_held();
    sent += reads;
    if (h) h->append_outcome(Out{textless + reads > 0 ? Out::Kind::Dispatched : Out::Kind::NoDispatch, 0});
    return sent;
  }
  VX_DEBUG(kTarget, "[FTS] Got {} pending tasks to queue", claimed->size());
  const std::size_t claimed_n = claimed->size(), ahead = backlog_.size() + held.tasks.size();
  bool all_deletes = true;
  for (auto& t : *claimed) {
    all_deletes = all_deletes && (t.kind == FtsTaskStatus::PendingDelete || t.kind == FtsTaskStatus::ProcessingDelete);
    leases_.hold(t.claim);
    claim_only_.erase(t.file_id);  // its failure, if any, is recorded under this claim
  }
  // The files turned down unclaimed in this round are not looked at again, and the writer
  // thread takes no more rounds than its limit.
  if (!window && !offered && textless_rounds_ < kTextlessRoundsAhead) {
    auto rest = index_textless(std::move(*claimed), turned_down);
    const std::size_t claimed_textless = claimed_n - rest.size();
    textless += claimed_textless;
    *claimed = std::move(rest);
    sent += claimed_textless;
  }
  if (!held.tasks.empty()) {
    for (auto& t : held.tasks) claimed->push_back(std::move(t));
    held.tasks.clear();
    auto place = [&](const FtsClaimedTask& t) {
      auto it = order.find(t.file_id);
      return it == order.end() ? order.size() : it->second;
    };
    std::stable_sort(claimed->begin(), claimed->end(),
                     [&](const FtsClaimedTask& a, const FtsClaimedTask& b) { return place(a) < place(b); });
  }
  for (auto& t : *claimed) backlog_.push_back(std::move(t));
  const std::size_t now_sent = dispatch_backlog(depth);
  sent += now_sent;
  if (h) {
    // This round's tasks queue behind those claimed before it.
    const std::size_t d = now_sent > ahead ? std::min(now_sent - ahead, claimed_n) : 0;
    Out out{Out::Kind::NoDispatch, claimed_n};
    if (!all_deletes) out.kind = d + textless > 0 ? Out::Kind::Dispatched : Out::Kind::NoDispatch;
    else if (d == claimed_n) out.kind = Out::Kind::DispatchedDeletes;
    else if (d > 0) out.kind = Out::Kind::DispatchedPartialDeletes;
    h->append_outcome(out);
  }
  return sent;
}

namespace {
// A file of a round's content task: written here when it has no text (textless(): indexed by its
// name and path alone, or an empty plain-text file), else left to the workers, unclaimed when small.
struct TextlessFile {
  std::int64_t id = 0;
  std::string path, filename;
  std::int64_t size = 0, modified_at = 0;
  std::optional<std::int64_t> dir_id;
  std::int64_t state_version = 0, can_analyze = 0;
  std::int64_t has_ocr = 0, task_has_error = 0;
  bool textless() const { return has_ocr == 0 && (can_analyze == 0 || size == 0); }
};

// Files with text up to this size go to the workers without a claim; larger ones may read for
// long, and keep the claim's lease.
constexpr std::int64_t kUnclaimedTextBytes = 4 * 1024 * 1024;

bool plain_text_path(const std::string& path) {
  const auto dot = path.find_last_of("./");
  return dot != std::string::npos && path[dot] == '.' && parsers::is_plain_text_ext(std::string_view(path).substr(dot + 1));
}

// The empty file is still the admitted version (what the worker's snapshot checks).
bool still_empty(const TextlessFile& f) {
  struct stat st {};
  const platform::AtPath at(f.path);
  return at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
         static_cast<std::int64_t>(support::stored_modified_secs(st.st_mtime)) == f.modified_at;
}
}  // namespace

std::vector<FtsClaimedTask> FtsDaemon::index_textless(std::vector<FtsClaimedTask> claimed,
                                                      const std::unordered_set<std::int64_t>& skip,
                                                      std::vector<FtsClaimedTask>* with_text) {
  std::vector<std::int64_t> content_ids;
  for (const auto& t : claimed)
    if (work_of(t) == FtsWorkKind::Content && !skip.count(t.file_id)) content_ids.push_back(t.file_id);
  if (content_ids.empty()) return claimed;
  const std::string ids = fts_queue::json_id_array(content_ids);
  // A file with recognised text is indexed with it: the workers stage it. Files with text are read
  // only when they may go to the workers unclaimed.
  auto rows = [&]() -> support::Result<std::vector<TextlessFile>> {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    return sql::query_all<TextlessFile>(
        conn.get(),
        "SELECT f.id, f.path, f.filename, f.size, f.modified_at, f.managed_dir_id, f.state_version, f.can_analyze, "
        "EXISTS (SELECT 1 FROM ocr_documents o WHERE o.file_id = f.id) AS has_ocr, "
        "IFNULL((SELECT t.error IS NOT NULL FROM file_fts_tasks t WHERE t.file_id = f.id), 0) "
        "FROM json_each(?1) j JOIN files f ON f.id = j.value WHERE f.status = 'active' "
        "AND (?2 OR f.can_analyze = 0 OR f.size = 0)",
        {ids, with_text ? 1 : 0}, [](const sql::Statement& st) {
          return sql::read_row<TextlessFile, std::int64_t, std::string, std::string, std::int64_t, std::int64_t,
                               std::optional<std::int64_t>, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(st);
        });
  }();
  if (!rows.ok()) {
    VX_DEBUG(kTarget, "[FTS] Files without text left to the workers: {}", rows.error());
    return claimed;
  }
  std::unordered_map<std::int64_t, TextlessFile> files;
  for (auto& r : *rows) files.emplace(r.id, std::move(r));
  std::vector<FtsClaimedTask> rest, mine;
  std::vector<bool> content;
  std::vector<fts_engine::FtsEngineHandle::Upsert> writes;
  std::vector<fts_queue::ClaimGuard> guards;
  for (auto& t : claimed) {
    auto it = files.find(t.file_id);
    const TextlessFile* f = it == files.end() ? nullptr : &it->second;
    const bool empty_text = f && f->can_analyze != 0;
    if (!f || f->state_version != t.observed_file_state_version) {
      // A row never claimed whose file moved on unqueued (its follow was lost: retries given up,
      // or the process ended) would stay pending at a version no claim takes: it follows here.
      if (f && unclaimed(t)) {
        auto r = follow_file_version(t);
        if (!r.ok()) VX_DEBUG(kTarget, "[FTS] Row of file_id={} not brought to its file's version: {}", t.file_id, r.error());
      }
      rest.push_back(std::move(t));
      continue;
    }
    if (!f->textless() || (empty_text && (!plain_text_path(f->path) || !still_empty(*f)))) {
      // A file of recognised text or a large one keeps the claim: a projection is published under
      // it, and a long read needs the lease that keeps other claimers off.
      // One the worker would hand back to a claim (an earlier failure, a document that may be
      // current) is claimed in this round instead.
      if (with_text && f->has_ocr == 0 && f->can_analyze != 0 && f->size <= kUnclaimedTextBytes &&
          f->task_has_error == 0 && !may_skip(t, f->size, f->modified_at, false))
        with_text->push_back(std::move(t));
      else
        rest.push_back(std::move(t));
      continue;
    }
    auto w = file_upsert(*engine_, f->dir_id.value_or(t.dir_id), static_cast<std::uint32_t>(t.file_id), f->filename,
                         f->path, static_cast<std::uint64_t>(std::max<std::int64_t>(0, f->modified_at)), 0,
                         empty_text ? std::optional<std::string>(std::string()) : std::nullopt, std::nullopt);
    if (!w.ok()) {
      rest.push_back(std::move(t));
      continue;
    }
    guards.push_back(content_guard(t));
    writes.push_back(std::move(*w));
    content.push_back(empty_text);
    mine.push_back(std::move(t));
  }
  if (mine.empty()) return rest;
  auto batch_guard = std::make_shared<BatchGuard>(std::move(guards), options_.batch_checked);
  for (std::size_t i = 0; i < writes.size(); ++i)
    writes[i].guard = fts_engine::WriteGuardCheck{mine[i].file_id, mine[i].claim.attempt_id,
                                                  [batch_guard, i] { return batch_guard->verdict(i); }};
  // Read before the writes, as a worker does: the settlement records the dictionary in force.
  TextlessJob job;
  job.dict_version = scanner::tokenizer::current_dict_version();
  job.mark = ledger_->launched.load();
  job.writes = std::move(writes);
  job.content = std::move(content);
  job.modified_at.reserve(mine.size());
  for (const auto& t : mine) job.modified_at.push_back(files.at(t.file_id).modified_at);
  job.tasks = std::move(mine);
  VX_DEBUG(kTarget, "[FTS] {} files without text written in the claim round, {} left to the workers", job.tasks.size(),
           rest.size());
  in_flight_ += job.tasks.size();
  std::optional<std::uint64_t> round;
  for (const auto& t : job.tasks) {
    if (!t.claim.claim_id.empty()) continue;
    if (!round) round = runtime_->begin_unclaimed_round();
    unclaimed_.emplace(t.file_id, *round);
    ++unclaimed_rounds_[*round];
  }
  if (round) publish_unclaimed();
  // The writer thread waits for the actor, which may be committing: this thread goes on claiming
  // and settling meanwhile.
  if (ch_->textless) {
    ++textless_rounds_;
    if (ch_->textless->send(std::move(job)) == support::chan::SendStatus::Ok) return rest;
    --textless_rounds_;
    fatal_lifecycle_violation("FTS_TEXTLESS_WRITER_GONE");
  }
  settle(write_textless(std::move(job), *engine_, *runtime_));
  return rest;
}

std::vector<fts_queue::FtsTaskCandidate> FtsDaemon::index_unclaimed(std::vector<fts_queue::FtsTaskCandidate> candidates,
                                                                     std::int64_t read_at, std::size_t& written,
                                                                     std::unordered_set<std::int64_t>& turned_down,
                                                                     std::vector<FtsClaimedTask>& with_text) {
  written = 0;
  std::vector<FtsClaimedTask> tasks;
  std::vector<bool> plain(candidates.size(), false);
  std::unordered_set<std::int64_t> taken;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Only a pending task, or a done one whose name is not yet visible: a removal, a projection,
    // a row claimed or a file whose write failed before goes through the claim. A row changed in
    // the second of the read could be queued again within it with the same updated_at, which the
    // settlement would not tell apart: it goes through the claim too.
    plain[i] = (c.status == FtsTaskStatus::Pending || c.status == FtsTaskStatus::Done) &&
               c.observed_file_state_version && !c.claim_id && c.updated_at < read_at &&
               c.source != "ocr_projection" && !claim_only_.count(c.file_id) && !unclaimed_.count(c.file_id) &&
               taken.insert(c.file_id).second;
    if (plain[i]) tasks.push_back(fts_queue::task_from_candidate(c, fts_queue::TaskClaim{std::string(), c.file_id, c.attempt_id}));
  }
  if (tasks.empty()) return candidates;
  const std::size_t n = tasks.size();
  auto left = index_textless(std::move(tasks), {}, &with_text);
  written = n - left.size() - with_text.size();
  for (const auto& t : left) turned_down.insert(t.file_id);
  // The workers take these as they take claimed tasks; their rows stay pending, held here.
  if (!with_text.empty()) {
    const std::uint64_t round = runtime_->begin_unclaimed_round();
    for (auto& t : with_text) {
      unclaimed_.emplace(t.file_id, round);
      ++unclaimed_rounds_[round];
      unclaimed_reading_.insert(t.file_id);
    }
    publish_unclaimed();
  }
  // The rest keep their places: the stages come in priority order (removals first).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (plain[i] && !turned_down.count(candidates[i].file_id)) continue;
    if (kept != i) candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.resize(kept);
  return candidates;
}

bool FtsDaemon::settle_textless() {
  bool any = false;
  std::vector<WorkerOutcome> outcomes;
  while (ch_->textless_done.try_recv(outcomes) == support::chan::RecvStatus::Ok) {
    --textless_rounds_;
    settle(std::move(outcomes));
    any = true;
  }
  return any;
}

// A claim whose release fails stays in the backlog with its lease, tried again at the next call
// (every turn while claims wait): dropped, it would wait for its lease to run out.
void FtsDaemon::release_backlog() {
  // Tasks still waiting in the channel have not started either: they go back with the backlog.
  pull_back_queued();
  if (!backlog_.empty()) drained_.reset();
  // An unclaimed task's row is still pending: it is only let go.
  const auto first_unclaimed = std::stable_partition(backlog_.begin(), backlog_.end(),
                                                     [](const FtsClaimedTask& t) { return !unclaimed(t); });
  if (first_unclaimed != backlog_.end()) {
    for (auto it = first_unclaimed; it != backlog_.end(); ++it) forget_unclaimed(it->file_id);
    backlog_.erase(first_unclaimed, backlog_.end());
    publish_unclaimed();
  }
  if (backlog_.empty()) return;
  auto conn = database::get_connection();
  std::string failure = conn.ok() ? std::string() : conn.error();
  // One transaction for them all (one write-ahead commit, not one per task); a release the
  // database refuses fails its own statement only, and that claim is kept.
  std::vector<bool> released(backlog_.size(), false);
  if (conn.ok()) {
    auto tx = sql::Transaction::begin(conn->get(), sql::TxBehavior::Immediate);
    if (!tx.ok()) {
      failure = tx.error();
    } else {
      for (std::size_t i = 0; i < backlog_.size(); ++i) {
        auto r = fts_queue::release_claimed_task(conn->get(), backlog_[i].claim);
        if (r.ok()) released[i] = true;
        else failure = r.error();
      }
      if (auto c = tx->commit(); !c.ok()) {
        failure = c.error();
        std::fill(released.begin(), released.end(), false);
      }
    }
  }
  std::deque<FtsClaimedTask> kept;
  for (std::size_t i = 0; i < backlog_.size(); ++i) {
    if (released[i]) leases_.drop(backlog_[i].claim);
    else kept.push_back(std::move(backlog_[i]));
  }
  backlog_ = std::move(kept);
  // Once per run of failures, not at every turn.
  if (!backlog_.empty() && !backlog_release_failing_)
    VX_WARN(kTarget, "[FTS] Failed to release {} claimed tasks; kept and tried again: {}", backlog_.size(), failure);
  backlog_release_failing_ = !backlog_.empty();
}

void FtsDaemon::refresh_progress() {
  if (!progress_) return;
  const bool saving = static_cast<std::uint64_t>(fts_queue::unix_now()) < runtime_->claims_paused_until();
  progress_->request(source_, saving);
}

}  // namespace tessaro_lib::scanner::indexer
