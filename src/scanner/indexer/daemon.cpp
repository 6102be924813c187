#include "scanner/indexer/daemon.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unistd.h>

#include "database/database.h"
#include "ocr/store.h"
#include "panic/worker_exit.h"
#include "scanner/busy_writes.h"
#include "scanner/indexer/documents.h"
#include "scanner/indexer/task_selection.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/text_guards.h"
#include "scanner/sqlite_retry.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/channel.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::indexer {

// Commit ids and the last one that failed, shared by the daemon, its workers and its commit
// threads.
struct CommitLedger {
  std::atomic<std::uint64_t> launched{0};
  std::atomic<std::uint64_t> last_failed{0};
};

// One batch handed to a commit thread; `finished` is set last, once the thread no longer touches
// the job.
struct CommitJob {
  std::uint64_t commit_id = 0;
  std::string reason;
  std::vector<fts_queue::FtsCommitEntry> entries;
  std::vector<bool> moves;
  std::vector<std::uint64_t> marks;
  std::atomic<bool> finished{false};
};

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::indexer";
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

// The task's claim outcome on a pooled connection; a failing move is logged, the lease then
// ends it (the claim is stale or the database refused).
WorkerOutcome finish(const FtsClaimedTask& t, K kind, std::string error = {}) {
  WorkerOutcome out{kind, t.claim, std::nullopt, std::move(error), false, 0};
  auto conn = database::get_connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[FTS] No connection to settle file_id={}: {}", t.file_id, conn.error());
    return out;
  }
  support::Status st;
  if (kind == K::Failed && t.source == "ocr_projection") {
    // A failed projection gives the task its native state back and records the failure on the
    // OCR side, where it waits for the next projection pass.
    auto r = ocr::store::complete_projection(conn->get(), t.file_id, t.claim.claim_id, t.claim.attempt_id, out.error);
    if (!r.ok()) st = support::err(r.error());
  } else if (kind == K::Failed) {
    auto r = fts_queue::mark_claimed_failed(conn->get(), t.claim, out.error);
    if (!r.ok()) st = support::err(r.error());
  } else if (kind == K::Released) {
    auto r = fts_queue::release_claimed_task(conn->get(), t.claim);
    if (!r.ok()) st = support::err(r.error());
  }
  if (!st.ok()) VX_WARN(kTarget, "[FTS] Failed to settle file_id={}: {}", t.file_id, st.error());
  return out;
}

// Upsert and delete answers that return a task to the queue without an error.
bool transient(const std::string& e) {
  return starts_with(e, "FTS_STALE_CLAIM") || starts_with(e, "FTS_GUARD_DB_BUSY") || starts_with(e, "INDEX_WRITE_FROZEN") ||
         starts_with(e, "FTS_ENGINE_NOT_INITIALIZED") || starts_with(e, "FTS_ACTOR_UNAVAILABLE") ||
         starts_with(e, "FTS_WRITER_ERROR") || sqlite_retry::is_busy_error_text(e);
}
bool actor_refused(const std::string& e) {
  return starts_with(e, "FTS_ACTOR_UNAVAILABLE") || starts_with(e, "FTS_WRITER_ERROR");
}

WorkerOutcome write_failed(const FtsClaimedTask& t, const std::string& e) {
  // A claim the guard calls stale may still be ours (the file's version moved under it, as a rescan
  // marking it seen does): release it, fenced on the claim, so it is not left 'processing' until its
  // lease runs out. A claim someone else holds now is not touched by the release.
  if (starts_with(e, "FTS_STALE_CLAIM")) return finish(t, K::Released, e);
  if (!transient(e)) return finish(t, K::Failed, e);
  WorkerOutcome out = finish(t, K::Released, e);
  out.actor_unavailable = actor_refused(e);
  return out;
}

fts_engine::GuardVerdict guard_verdict(const fts_queue::ClaimGuard& g) {
  const auto o = fts_queue::check_claim_guard(g);
  using GK = fts_engine::GuardVerdict::Kind;
  switch (o.kind) {
    case fts_queue::ClaimGuardOutcome::Kind::Accepted: return {GK::Accepted, ""};
    case fts_queue::ClaimGuardOutcome::Kind::Stale: return {GK::Stale, ""};
    case fts_queue::ClaimGuardOutcome::Kind::Busy: return {GK::Busy, o.text};
    case fts_queue::ClaimGuardOutcome::Kind::Failed: return {GK::Failed, o.text};
  }
  return {GK::Failed, "unknown guard outcome"};
}

WorkerOutcome process_removal(const FtsClaimedTask& t, fts_engine::FtsEngineHandle& engine) {
  if (!t.commit_prepared) {
    auto conn = database::get_connection();
    if (!conn.ok()) return WorkerOutcome{K::Released, t.claim, std::nullopt, conn.error(), false, 0};
    const auto moved = fts_queue::commit_claimed_removal(conn->get(), t.claim);
    using DK = fts_queue::DeleteCommitOutcome::Kind;
    if (moved.kind == DK::NotApplied) return WorkerOutcome{K::SettledNoWrite, t.claim, std::nullopt, "", false, 0};
    if (moved.kind == DK::Busy) return finish(t, K::Released, moved.text);
    if (moved.kind == DK::Failed) return finish(t, K::Failed, moved.text);
  }
  auto r = engine.delete_by_file_id(static_cast<std::uint32_t>(t.file_id),
                                    fts_engine::write_event_file_detail(t.file_id, t.dir_id, t.path, 0, std::nullopt),
                                    std::nullopt);
  if (!r.ok()) return write_failed(t, r.error());
  return WorkerOutcome{K::Indexed, t.claim, fts_queue::DeleteCommit{t.claim}, "", false, 0};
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
  VX_TRY_ASSIGN(auto conn, database::get_connection());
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

}  // namespace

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
std::uint64_t FtsRuntime::work_generation() const {
  std::lock_guard lk(mu_);
  return generation_;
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

WorkerOutcome process_task(const FtsClaimedTask& t, fts_engine::FtsEngineHandle& engine,
                           const extraction_runtime::ExtractionRuntime& extraction, const ExtractFn& extract) {
  try {
    if (t.kind == FtsTaskStatus::PendingDelete || t.kind == FtsTaskStatus::ProcessingDelete)
      return process_removal(t, engine);

    FileRow f;
    {
      auto conn = database::get_connection();
      if (!conn.ok()) return WorkerOutcome{K::Released, t.claim, std::nullopt, conn.error(), false, 0};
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
        if (row.error_info().is_no_rows()) return finish(t, K::Released);
        return finish(t, K::Released, row.error());
      }
      f = std::move(*row);
    }
    if (f.status != "active") return finish(t, K::Released);
    if (f.state_version != t.observed_file_state_version) {
      // The file moved on after the claim: its newer version is queued again.
      auto conn = database::get_connection();
      auto requeued = conn.ok() ? fts_queue::requeue_claimed(conn->get(), t.claim) : support::Status(support::err(conn.error()));
      if (requeued.ok()) return WorkerOutcome{K::Released, t.claim, std::nullopt, "", false, 0};
      // Not left 'processing' until the lease ends: released under the claim instead.
      VX_DEBUG(kTarget, "[FTS] Requeue of file_id={} after its file moved on refused ({}); releasing the claim", t.file_id,
               requeued.error());
      return finish(t, K::Released, requeued.error());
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
      auto conn = database::get_connection();
      if (!conn.ok()) return WorkerOutcome{K::Released, t.claim, std::nullopt, conn.error(), false, 0};
      auto native = ocr::store::native_text_for_file(conn->get(), t.file_id,
                                                     read_stored_content(engine, static_cast<std::uint32_t>(t.file_id)),
                                                     true);
      if (native.ok() && *native) {
        text = std::move(**native);
        reused = true;
      } else if (!native.ok()) {
        if (sqlite_retry::is_busy_error_text(native.error())) return finish(t, K::Released, native.error());
        VX_DEBUG(kTarget, "[FTS] Native text of file_id={} not reusable ({}); extracting", t.file_id, native.error());
      }
    }
    if (!metadata_only && !reused) {
      auto opened = extraction_runtime::open_for_read(f.path);
      if (!opened.ok()) {
        if (!std::filesystem::exists(f.path)) {
          // Gone since admission: the proof retires the file, which queues its removal.
          if (auto r = confirm_physical_missing(t.file_id, dir_id, t.observed_file_state_version); !r.ok())
            return finish(t, K::Released, r.error());
          return WorkerOutcome{K::Released, t.claim, std::nullopt, "", false, 0};
        }
        return finish(t, K::Failed, "FTS_SOURCE_UNREADABLE|" + opened.error());
      }
      auto snap = extraction_runtime::snapshot_of(opened->fd(), f.path);
      if (!snap.ok()) return finish(t, K::Failed, "FTS_SOURCE_UNREADABLE|" + snap.error());
      // Only the admitted version of the file is indexed under this file's identity.
      if (snap->size != size || snap->modified_ns / 1'000'000'000 != f.modified_at)
        return finish(t, K::Failed, "FTS_SOURCE_CHANGED");
      auto reused = reuse_stored_text(t, f, engine);
      if (!reused.ok()) return write_failed(t, reused.error());
      if (*reused) text = std::move(**reused);
      else try {
        text = extract ? extract(t, opened->release(), size) : default_extract(t, opened->release(), size, extraction);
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
          VX_ERROR(kTarget, "[FTS] Extraction panicked for file_id={}: {}", t.file_id, what);
          return finish(t, K::Failed, "FTS_EXTRACTION_PANIC|" + what);
        }
      } catch (...) {
        VX_ERROR(kTarget, "[FTS] Extraction panicked for file_id={}", t.file_id);
        return finish(t, K::Failed, "FTS_EXTRACTION_PANIC");
      }
    }

    // A file with recognised text is indexed with it inserted (or, with OCR off, without it).
    const bool projection_task = t.source == "ocr_projection";
    bool with_ocr = false;
    {
      auto conn = database::get_connection();
      if (!conn.ok()) return WorkerOutcome{K::Released, t.claim, std::nullopt, conn.error(), false, 0};
      auto has = ocr::store::has_document(conn->get(), t.file_id);
      if (!has.ok()) return finish(t, K::Released, has.error());
      with_ocr = *has;
      if (with_ocr) {
        auto staged = ocr::store::stage_projection(conn->get(), t.file_id, f.state_version, std::move(text),
                                                   read_stored_content(engine, static_cast<std::uint32_t>(t.file_id)));
        if (!staged.ok()) {
          if (sqlite_retry::is_busy_error_text(staged.error())) return finish(t, K::Released, staged.error());
          return finish(t, K::Failed, "FTS_OCR_PROJECTION_FAILED|" + staged.error());
        }
        text = std::move(*staged);
        metadata_only = false;
      }
    }

    const auto fid = static_cast<std::uint32_t>(t.file_id);
    const auto mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.modified_at));
    fts_queue::ClaimGuard g{std::nullopt, t.claim.claim_id, t.file_id, t.claim.attempt_id,
                            t.observed_file_state_version, false, FtsTaskStatus::Processing};
    fts_engine::WriteGuardCheck guard{t.file_id, t.claim.attempt_id, [g] { return guard_verdict(g); }};
    if (metadata_only) {
      auto r = upsert_metadata(engine, dir_id, fid, f.filename, f.path, mtime, size, false, std::move(guard));
      if (!r.ok()) return write_failed(t, r.error());
    } else if (auto r = upsert_content(engine, dir_id, fid, f.filename, f.path, mtime, size, text, std::move(guard));
               !r.ok()) {
      return write_failed(t, r.error());
    }

    std::optional<fts_queue::FtsCommitEntry> entry;
    // Every settlement records the dictionary the segmenter used for it, so the re-index pass
    // does not pick the file up again.
    const std::int64_t dict_version = scanner::tokenizer::current_dict_version();
    if (projection_task && with_ocr)
      entry = fts_queue::ProjectionCommit{t.claim, support::hash::sha256_hex(text)};
    else if (metadata_only && unreadable)
      entry = fts_queue::MetadataCommit{t.claim, FtsTaskStatus::Failed, std::nullopt, unreadable};
    else if (metadata_only)
      entry = fts_queue::MetadataCommit{t.claim, FtsTaskStatus::Done, dict_version};
    else
      entry = fts_queue::ContentCommit{fmt::format("{}:{}:{}", size, f.modified_at, dict_version), t.claim};
    return WorkerOutcome{K::Indexed, t.claim, std::move(entry), "", false, text.size(), true};
  } catch (const std::exception& e) {
    return finish(t, K::Failed, std::string("FTS_EXTRACTION_PANIC|") + e.what());
  }
}

// ---- the daemon ----

struct FtsDaemon::Channels {
  std::optional<support::chan::Sender<FtsClaimedTask>> tasks;
  support::chan::Receiver<FtsClaimedTask> task_rx;
  support::chan::Sender<WorkerOutcome> results_tx;
  support::chan::Receiver<WorkerOutcome> results;
};

FtsDaemon::FtsDaemon(std::shared_ptr<fts_engine::FtsEngineHandle> engine, std::shared_ptr<FtsRuntime> runtime,
                     DaemonOptions options, std::function<void(const FtsProgressPayload&)> publish)
    : engine_(std::move(engine)), runtime_(std::move(runtime)), options_(std::move(options)),
      publish_(std::move(publish)) {
  if (options_.workers == 0) options_.workers = worker_count_for(std::thread::hardware_concurrency());
  extraction_ = extraction_runtime::ExtractionRuntime::create(std::max<std::size_t>(1, options_.workers / 2),
                                                              512ull * 1024 * 1024);
  ledger_ = std::make_shared<CommitLedger>();
  ch_ = std::make_unique<Channels>();
  auto [tx, rx] = support::chan::bounded<FtsClaimedTask>(options_.workers);
  ch_->tasks.emplace(std::move(tx));
  ch_->task_rx = std::move(rx);
  auto [rtx, rrx] = support::chan::bounded<WorkerOutcome>(1000);
  ch_->results_tx = std::move(rtx);
  ch_->results = std::move(rrx);
}

FtsDaemon::~FtsDaemon() { stop(); }

void FtsDaemon::stop() {
  stop_ = true;
  runtime_->notify_fts_work();
  if (thread_.joinable()) thread_.join();
  reap_commit(true);
  heartbeat_.stop();
  if (options_.idle_work) options_.idle_work->stop();
  if (ch_->tasks) ch_->tasks.reset();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

void FtsDaemon::start_workers() {
  for (std::size_t i = 0; i < options_.workers; ++i) {
    auto rx = ch_->task_rx;
    auto tx = ch_->results_tx;
    workers_.emplace_back([this, i, rx, tx]() mutable {
      support::thread::set_current_thread_name("fts-worker-" + std::to_string(i));
      panic::FtsWorkerExitGuard frame([rt = runtime_] { rt->notify_fts_work(); });
      try {
        while (auto task = rx.recv()) {
          const std::uint64_t mark = ledger_->launched.load();
          WorkerOutcome out = process_task(*task, *engine_, *extraction_, options_.extract);
          out.write_mark = mark;
          if (tx.send(std::move(out)) != support::chan::SendStatus::Ok) break;
          runtime_->notify_fts_work();
        }
      } catch (...) {
        // process_task contains the extractors' failures: anything else is a broken worker.
        fatal_lifecycle_violation("FTS_WORKER_PANICKED|worker_id=" + std::to_string(i));
      }
    });
  }
  ch_->task_rx = {};
  ch_->results_tx = {};
  VX_DEBUG(kTarget, "[FTS] Multi-threaded FTS extraction daemon started.");
  VX_DEBUG(kTarget, "[FTS] Using {} threads for FTS extraction (60% of {} cores)", options_.workers,
           std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 4);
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
  start_workers();
  log_start_ledger();
  while (!stop_) {
    const std::uint64_t seen = runtime_->work_generation();
    const bool worked = turn();
    // Idle work only once nothing is in flight, waiting for a commit or committing.
    if (!worked && options_.idle_work && in_flight_ == 0 && batch_.empty() && !commit_job_)
      options_.idle_work->on_idle();
    if (!worked) runtime_->wait_for_work(seen, std::chrono::milliseconds(in_flight_ || !batch_.empty() || commit_job_ ? 100 : 1000));
  }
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
  else if (*r > 0) VX_INFO(kTarget, "[FTS] Returned {} tasks with expired claims to the queue", *r);
}

void FtsDaemon::settle(std::vector<WorkerOutcome> outcomes) {
  for (auto& o : outcomes) {
    --in_flight_;
    if (!(o.kind == K::Indexed && o.entry)) leases_.drop(o.claim);
    if (o.actor_unavailable) {
      const auto until = runtime_->pause_new_claims(fts_queue::unix_now());
      VX_WARN(kTarget, "[FTS] Index actor refused a write; new claims paused until {}: {}", until, o.error);
    }
    if (o.kind == K::Indexed && o.entry) {
      if (!batch_started_) batch_started_ = std::chrono::steady_clock::now();
      batch_.push_back(std::move(*o.entry));
      batch_to_committing_.push_back(o.to_committing);
      batch_marks_.push_back(o.write_mark);
      batch_bytes_ += o.bytes;
    }
  }
}

// ---- the commit thread ----

namespace {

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

// The commit thread's body: the batch's written tasks become committing, the index commits, and
// the tasks are settled done (or reverted when the commit failed).
void run_commit_job(CommitJob& job, fts_engine::FtsEngineHandle& engine, FtsRuntime& runtime, CommitLedger& ledger,
                    const std::atomic<bool>& stop) {
  const auto t0 = std::chrono::steady_clock::now();
  VX_DEBUG("perf", "[FTS_COMMIT] started id={} reason={} batch_ids={}", job.commit_id, job.reason, job.entries.size());
  auto conn = database::get_connection();
  if (!conn.ok()) {
    // The tasks stay claimed; their leases (or the next start's reset) return them to the queue.
    VX_ERROR(kTarget, "[FTS] No connection to settle a commit batch of {}: {}", job.entries.size(), conn.error());
    return;
  }
  // The batch's written tasks become committing together; a claim that went stale meanwhile
  // leaves the batch (a newer claim writes the file again).
  std::vector<fts_queue::FtsCommitEntry> entries;
  std::vector<std::uint64_t> marks;
  auto moved = sqlite_retry::retry_on_busy_sqlite("FTS", "ClaimedCommitting", [&]() -> support::Status {
    entries.clear();
    marks.clear();
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn->get(), sql::TxBehavior::Immediate));
    for (std::size_t i = 0; i < job.entries.size(); ++i) {
      if (job.moves[i]) {
        auto r = fts_queue::claim_committing_2(conn->get(), fts_queue::entry_claim(job.entries[i]));
        if (!r.ok()) {
          if (r.error_info().is_db()) return r;
          continue;  // stale
        }
      }
      entries.push_back(job.entries[i]);
      marks.push_back(job.marks[i]);
    }
    return tx.commit();
  });
  if (!moved.ok()) {
    VX_ERROR(kTarget, "[FTS] Failed to move a batch of {} to committing: {}", job.entries.size(), moved.error());
    return;
  }

  auto committed = engine.send_commit(true);
  const std::int64_t now = fts_queue::unix_now();
  if (!committed.ok()) {
    // Nothing written before this commit may count as indexed: the batch goes back to the queue,
    // and so does every later result whose write this commit may have discarded.
    std::uint64_t seen = ledger.last_failed.load();
    while (seen < job.commit_id && !ledger.last_failed.compare_exchange_weak(seen, job.commit_id)) {
    }
    const std::string why = committed.error().message;
    const auto until = runtime.pause_new_claims(now);
    VX_WARN(kTarget, "[FTS] Background commit failed via Lumbra adapter: {}", why);
    VX_DEBUG("perf", "[FTS_COMMIT] failed id={} actor_wait_elapsed={}ms", job.commit_id,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    std::uint64_t reverted = 0;
    retry_until_done(entries.size(), stop, [&]() -> support::Status {
      VX_TRY_ASSIGN(reverted, sqlite_retry::retry_on_busy_sqlite("FTS", "ClaimedCommitFailureRevert", [&] {
                      return fts_queue::revert_commit_batch(conn->get(), entries, why, now);
                    }));
      return support::ok_status();
    });
    VX_WARN(kTarget, "[FTS] Index commit failed ({}); {} tasks reverted, new claims paused until {}", why, reverted,
            until);
    return;
  }
  // A result whose write started before a commit that failed since may be gone from the index.
  std::vector<fts_queue::FtsCommitEntry> settled, doubtful;
  const std::uint64_t failed = ledger.last_failed.load();
  for (std::size_t i = 0; i < entries.size(); ++i)
    (failed != 0 && failed >= marks[i] ? doubtful : settled).push_back(std::move(entries[i]));
  // Recognised text is published only when the committed index reads back as the staged text;
  // otherwise the projection is queued again.
  for (auto& e : settled)
    if (auto* p = std::get_if<fts_queue::ProjectionCommit>(&e); p && p->indexed_sha256) {
      auto held = load_stored_document(engine, static_cast<std::uint32_t>(p->claim.file_id), true);
      if (!held.ok() || !*held || support::hash::sha256_hex(**held) != *p->indexed_sha256) {
        VX_WARN(kTarget, "[FTS] Projection of file_id={} not found in the committed index; queued again",
                p->claim.file_id);
        p->indexed_sha256 = held.ok() && *held ? support::hash::sha256_hex(**held) : std::string();
      }
    }
  std::uint64_t done = 0;
  retry_until_done(settled.size(), stop, [&]() -> support::Status {
    VX_TRY_ASSIGN(done, sqlite_retry::retry_on_busy_sqlite("FTS", "ClaimedCommitSuccessBatch", [&] {
                    return fts_queue::settle_commit_batch(conn->get(), settled, now);
                  }));
    return support::ok_status();
  });
  if (!doubtful.empty())
    retry_until_done(doubtful.size(), stop, [&]() -> support::Status {
      VX_TRY(sqlite_retry::retry_on_busy_sqlite("FTS", "ClaimedCommitFailureRevert", [&] {
        return fts_queue::revert_commit_batch(conn->get(), doubtful, "FTS_WRITE_BEFORE_FAILED_COMMIT", now);
      }));
      return support::ok_status();
    });
  VX_DEBUG(kTarget, "[FTS] Batched and saved {} index updates ({} docs) to disk", settled.size(), done);
  VX_DEBUG("perf", "[FTS_COMMIT] settled id={} elapsed={}ms opstamp={} reverted_after_failure={}", job.commit_id,
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
           *committed, doubtful.size());
}

}  // namespace

void FtsDaemon::launch_commit(std::string reason) {
  auto job = std::make_shared<CommitJob>();
  job->commit_id = ledger_->launched.load() + 1;
  job->reason = std::move(reason);
  job->entries = std::move(batch_);
  job->moves = std::move(batch_to_committing_);
  job->marks = std::move(batch_marks_);
  batch_.clear();
  batch_to_committing_.clear();
  batch_marks_.clear();
  const auto bytes = batch_bytes_;
  const auto started = batch_started_;
  batch_bytes_ = 0;
  batch_started_.reset();
  // Workers that start from here on see this commit as launched.
  ledger_->launched.store(job->commit_id);
  auto spawned = support::thread::spawn("fts-commit-" + std::to_string(job->commit_id),
                                        [job, engine = engine_, runtime = runtime_, ledger = ledger_, this] {
                                          run_commit_job(*job, *engine, *runtime, *ledger, stop_);
                                          job->finished = true;
                                          runtime->notify_fts_work();
                                        });
  if (!spawned.ok()) {
    // The batch stays whole for a later launch.
    VX_WARN(kTarget, "[FTS] Failed to spawn tracked commit; retaining batch: FTS_COMMIT_THREAD_SPAWN_FAILED|{}",
            spawned.error());
    batch_ = std::move(job->entries);
    batch_to_committing_ = std::move(job->moves);
    batch_marks_ = std::move(job->marks);
    batch_bytes_ = bytes;
    batch_started_ = started;
    return;
  }
  commit_thread_ = std::move(*spawned);
  commit_job_ = std::move(job);
}

std::uint64_t FtsDaemon::commits_launched() const { return ledger_->launched.load(); }

void FtsDaemon::reap_commit(bool wait) {
  if (!commit_job_) return;
  if (!wait && !commit_job_->finished) return;
  if (commit_thread_.joinable()) commit_thread_.join();
  // Settled, reverted or left to the lease: this daemon no longer works on them.
  for (const auto& e : commit_job_->entries) leases_.drop(fts_queue::entry_claim(e));
  commit_job_.reset();
}

bool FtsDaemon::turn() {
  bool worked = false;
  reap_commit(false);
  // Results of the workers.
  std::vector<WorkerOutcome> outcomes;
  WorkerOutcome o;
  while (ch_->results.try_recv(o) == support::chan::RecvStatus::Ok) outcomes.push_back(std::move(o));
  if (!outcomes.empty()) {
    worked = true;
    settle(std::move(outcomes));
  }

  // Claims: not while the engine is missing, paused or frozen; they go on while a commit runs.
  const bool paused = static_cast<std::uint64_t>(fts_queue::unix_now()) < runtime_->claims_paused_until();
  const bool frozen = scanner::sqlite_retry::fts_daemon_pause_depth() > 0 || scanner::sqlite_retry::index_write_freeze_count() > 0;
  bool dispatched = false;
  if (paused || frozen || !engine_->ready()) {
    // Claimed tasks waiting here would hold up a drain behind the pause: back to the queue.
    release_backlog();
  } else if (!stop_ && in_flight_ < options_.workers) {
    if (backlog_.size() < options_.workers) claim_into_backlog();  // refilled before it runs dry
    while (in_flight_ < options_.workers && !backlog_.empty()) {
      source_ = backlog_.front().source;
      if (ch_->tasks->send(std::move(backlog_.front())) == support::chan::SendStatus::Ok) ++in_flight_;
      backlog_.pop_front();
      dispatched = true;
    }
    worked = worked || dispatched;
  }

  // One commit at a time, on its own thread: a full or old batch, or the last of the work.
  if (!commit_job_ && !batch_.empty()) {
    const bool bulk = is_bulk_source(source_);
    const char* reason = nullptr;
    if (batch_bytes_ >= options_.commit_bytes) reason = "indexed_bytes";
    else if (batch_.size() >= (bulk ? options_.bulk_commit_docs : options_.commit_docs))
      reason = bulk ? "initial_doc_count" : "incremental_doc_count";
    else if (in_flight_ == 0 && !dispatched) reason = "final_batch";
    else if (std::chrono::steady_clock::now() - *batch_started_ >= options_.commit_wait) reason = "idle_flush";
    if (reason) {
      launch_commit(reason);
      worked = true;
    }
  }
  recover_expired_leases();
  refresh_progress();
  return worked;
}

void FtsDaemon::claim_into_backlog() {
  auto conn = database::get_connection();
  if (!conn.ok()) return;
  auto candidates = select_claim_candidates(conn->get(), static_cast<std::int64_t>(options_.claim_window));
  if (!candidates.ok()) {
    VX_WARN(kTarget, "[FTS] Failed to read claim candidates: {}", candidates.error());
    return;
  }
  if (candidates->empty()) return;
  auto claimed = fts_queue::claim_batch(conn->get(), *candidates, true);
  if (!claimed.ok()) {
    VX_WARN(kTarget, "[FTS] Claim failed: {}", claimed.error());
    return;
  }
  for (auto& t : *claimed) {
    leases_.hold(t.claim);
    backlog_.push_back(std::move(t));
  }
}

void FtsDaemon::release_backlog() {
  if (backlog_.empty()) return;
  auto conn = database::get_connection();
  if (!conn.ok()) return;  // the leases end them
  for (const auto& t : backlog_) {
    if (auto r = fts_queue::release_claimed_task(conn->get(), t.claim); !r.ok())
      VX_WARN(kTarget, "[FTS] Failed to release file_id={}: {}", t.file_id, r.error());
    leases_.drop(t.claim);  // released, or left to its lease
  }
  backlog_.clear();
}

void FtsDaemon::refresh_progress() {
  if (!publish_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_progress_) return;  // at most one snapshot (and event) a second
  next_progress_ = now + std::chrono::seconds(1);
  support::Result<ProgressSnapshot> snap = [&]() -> support::Result<ProgressSnapshot> {
    VX_TRY_ASSIGN(auto counts, fts_queue::pending_work_counts());
    return ProgressSnapshot{static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts.pending_work)),
                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts.total_tasks)), false};
  }();
  const bool saving = static_cast<std::uint64_t>(fts_queue::unix_now()) < runtime_->claims_paused_until();
  auto merged = merge_progress(last_progress_, snap, source_, saving);
  if (auto* p = std::get_if<FtsProgressPayload>(&merged)) {
    last_progress_ = *p;
    publish_(*p);
  } else if (auto* e = std::get_if<std::string>(&merged)) {
    VX_WARN(kTarget, "[FTS] Failed to refresh progress: {}", *e);
  }
}

}  // namespace tessaro_lib::scanner::indexer
