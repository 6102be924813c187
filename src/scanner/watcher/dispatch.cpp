// Quiet window and the change worker: a due path is probed twice half a second apart, held back
// while a scan owns its directory, then admitted, moved or marked deleted in `files`.
#include <cerrno>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/pool.h"
#include "db_ops/files.h"
#include "exclusion/exclusion_cache.h"
#include "platform/directory_enum.h"
#include "scanner/admission_reads.h"
#include "scanner/scan/retryable_errors.h"
#include "scanner/scan/scope_checks.h"
#include "scanner/scanned_file.h"
#include "scanner/sqlite_retry.h"
#include "scanner/watcher/paths.h"
#include "scanner/watcher/statements.h"
#include "scanner/watcher/watcher.h"
#include "scanner/watcher_hot_path/watcher_hot_path.h"
#include "support/file_time.h"
#include "support/log.h"
#include "support/text.h"
#include "support/sqlite.h"
#include "utils/path_keys.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::watcher {

namespace sql = support::sqlite;
namespace pu = utils::path_utils;
namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::watcher";

const char* kind_word(WatcherTaskKind k) { return k == WatcherTaskKind::Index ? "index" : "remove"; }

// Whether the database lists the path itself or anything below it as active.
support::Result<bool> remove_target_listed(sql::Connection& c, const std::string& path) {
  VX_TRY_ASSIGN(auto exact_st, c.prepare_cached(kActiveFileExistsSql));
  auto exact = active_file_exists(*exact_st, path);
  if (exact) return true;
  if (!exact.error_info().is_no_rows()) return support::err(exact.error());
  const std::string key = db_ops::normalize_path_key(path);
  auto below = sql::query_bool(c,
                               "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_active_path_key WHERE "
                               "status = 'active' AND scoped_path_key >= ?1 AND scoped_path_key < ?2)",
                               {key == "/" ? "/" : key + "/", key == "/" ? "0" : key + "0"});
  if (!below) return support::err(below.error());
  if (*below) return true;
  // Rows whose key is not filled in yet count by the key of their path.
  const std::string lo = key == "/" ? "/" : key + "/";
  VX_TRY_ASSIGN(auto unkeyed, sql::query_all<std::string>(
                                  c,
                                  "SELECT path FROM files INDEXED BY idx_files_active_path_key "
                                  "WHERE status = 'active' AND scoped_path_key IS NULL",
                                  {}, [](sql::Statement& s) { return s.get_text(0); }));
  for (const auto& p : unkeyed)
    if (db_ops::normalize_path_key(p).rfind(lo, 0) == 0) return true;
  return false;
}

}  // namespace

support::Result<database::PooledConnection> WatcherManager::connection() {
  if (!deps_.pool) return support::err("database pool unavailable");
  return database::get_connection_from(*deps_.pool, sqlite_retry::thread_sleep);
}

// ---- quiet window ------------------------------------------------------------------------------

void WatcherManager::process_due_quiet_window_tasks(Instant now) {
  if (paused_) return;
  for (;;) {
    PendingQuietTask entry;
    {
      std::lock_guard lk(pending_mu_);
      if (quiet_deadlines_.empty() || quiet_deadlines_.top().deadline > now) return;
      DeadlineEntry top = quiet_deadlines_.top();
      quiet_deadlines_.pop();
      auto it = pending_tasks_.find(top.key);
      if (it == pending_tasks_.end() || it->second.seq != top.seq) continue;
      entry = std::move(it->second);
      pending_tasks_.erase(it);
      auto c = pending_bucket_counts_.find(entry.bucket_key);
      if (c != pending_bucket_counts_.end() && c->second-- <= 1) pending_bucket_counts_.erase(c);
    }
    // Probe without following links: only regular files are files here, as in the walk.
    ProbeObservation obs;
    auto st = deps_.fs->stat_no_follow(entry.task.path);
    if (auto* s = std::get_if<platform::EntryStat>(&st)) {
      if (s->kind == platform::EntryKind::Regular)
        obs = {ProbeObservation::Kind::File, s->size, support::file_time_ns(s->modified_sec, s->modified_nsec)};
      else
        obs.kind = ProbeObservation::Kind::NonFile;
    } else {
      const int code = std::get<platform::OsError>(st).code;
      obs.kind = (code == ENOENT || code == ENOTDIR) ? ProbeObservation::Kind::Missing
                                                     : ProbeObservation::Kind::Unreadable;
    }
    auto prev = std::exchange(entry.observation, std::nullopt);
    auto unstable = [&] {
      if (entry.requeue_count < 255) ++entry.requeue_count;
      entry.backoff = entry.requeue_count >= 3;
      entry.scheduled_at = now;
      requeue_probe(std::move(entry), now);
    };
    if (!prev) {
      entry.observation = obs;
      entry.scheduled_at = now;
      requeue_probe(std::move(entry), now);
      continue;
    }
    using OK = ProbeObservation::Kind;
    if (prev->kind == OK::Unreadable || prev->kind != obs.kind) {
      unstable();
      continue;
    }
    WatcherTask task = entry.task;
    if (entry.generation_unavailable) task.source_generation.reset();
    switch (obs.kind) {
      case OK::File:
        if (!(*prev == obs)) {
          unstable();
          break;
        }
        if (!pu::check_exclusion(task.path, pu::PathKind::File).allowed) {
          VX_DEBUG(kTarget, "[WATCHER] Dropping stable candidate by full exclusion: {}", task.path);
          // Renamed to a name the rules leave out: its old name goes as by a removal.
          if (task.moved_from) {
            task.kind = WatcherTaskKind::Remove;
            task.path = *std::exchange(task.moved_from, std::nullopt);
            if (remove_preflight(task)) send_final_task(std::move(task), now);
          }
          break;
        }
        task.kind = WatcherTaskKind::Index;
        send_final_task(std::move(task), now);
        break;
      case OK::NonFile:
        // A folder (or a link) that took a file's name leaves the file's row behind: the row goes
        // the way of a removal. The folder's own files come with its scan.
        if (file_row_listed(task.path)) {
          task.kind = WatcherTaskKind::Remove;
          send_final_task(std::move(task), now);
          break;
        }
        VX_DEBUG(kTarget, "[WATCHER] Dropping stable non-file candidate: {}", task.path);
        break;
      case OK::Missing: {
        if (entry.event_class == WatchEventClass::Change && !task.moved_from) break;
        if (task.moved_from) {
          // The new path is gone again: the old one is judged on its own.
          task.path = *task.moved_from;
          task.moved_from.reset();
        }
        task.kind = WatcherTaskKind::Remove;
        if (remove_preflight(task)) send_final_task(std::move(task), now);
        break;
      }
      case OK::Unreadable:
        unstable();
        break;
    }
  }
}

bool WatcherManager::file_row_listed(const std::string& path) {
  auto conn = connection();
  if (!conn.ok()) return false;
  auto st = conn->get().prepare_cached(kActiveFileExistsSql);
  return st.ok() && active_file_exists(**st, path).ok();
}

bool WatcherManager::remove_preflight(const WatcherTask& task) {
  const std::string& path = task.path;
  auto conn = connection();
  if (!conn.ok()) {
    VX_DEBUG(kTarget,
             "[WATCHER] Preserving missing REMOVE dispatch because DB preflight connection failed: dir_id={}, path={}, "
             "error={}",
             task.dir_id, path, conn.error());
    return true;
  }
  sql::Connection& c = conn->get();
  auto scan_row = [&]() -> support::Result<std::tuple<std::optional<int64_t>, int64_t>> {
    VX_TRY_ASSIGN(auto st, c.prepare_cached(kActiveScanSql));
    auto r = read_active_scan(*st, task.dir_id);
    if (r) return *r;
    if (r.error_info().is_no_rows()) return support::err("SCAN_DIRECTORY_NOT_FOUND|dir_id=" + std::to_string(task.dir_id));
    return support::err(r.error());
  }();
  if (!scan_row.ok()) {
    VX_DEBUG(kTarget,
             "[WATCHER] Preserving missing REMOVE dispatch because scan dir preflight failed: dir_id={}, path={}, error={}",
             task.dir_id, path, scan_row.error());
    return true;
  }
  const auto [job, generation] = *scan_row;
  if (job) {
    VX_DEBUG(kTarget, "[WATCHER] Preserving missing REMOVE dispatch during active scan barrier: dir_id={}, job_id={}, path={}",
             task.dir_id, *job, path);
    return true;
  }
  if (task.source_generation && generation > *task.source_generation) {
    VX_DEBUG(kTarget,
             "[WATCHER] Preserving stale missing REMOVE dispatch for existing worker resync path: dir_id={}, "
             "source_generation={}, current_generation={}, path={}",
             task.dir_id, *task.source_generation, generation, path);
    return true;
  }
  auto scoped = scan::running_scoped_jobs_for_dir(c, task.dir_id);
  if (!scoped.ok()) {
    VX_DEBUG(kTarget,
             "[WATCHER] Preserving missing REMOVE dispatch because scoped scan preflight failed: dir_id={}, path={}, "
             "error={}",
             task.dir_id, path, scoped.error());
    return true;
  }
  if (auto covering = scan::scoped_job_covering(*scoped, path)) {
    VX_DEBUG(kTarget, "[WATCHER] Preserving missing REMOVE dispatch during scoped scan barrier: dir_id={}, job_id={}, path={}",
             task.dir_id, *covering, path);
    return true;
  }
  auto listed = remove_target_listed(c, path);
  if (!listed.ok()) {
    VX_DEBUG(kTarget,
             "[WATCHER] Preserving missing REMOVE dispatch because target preflight failed: dir_id={}, path={}, error={}",
             task.dir_id, path, listed.error());
    return true;
  }
  if (*listed) return true;
  // The path came and went inside the quiet window; the database never listed it.
  VX_DEBUG(kTarget, "[WATCHER] Dropping transient missing REMOVE before worker dispatch: dir_id={}, path={}", task.dir_id,
           path);
  return false;
}

void WatcherManager::requeue_probe(PendingQuietTask entry, Instant now) {
  (void)now;
  const std::string key = event_path_key(entry.task.path);
  {
    std::lock_guard lk(pending_mu_);
    if (pending_tasks_.count(key)) return;  // a newer event for the path won
    if (pending_tasks_.size() < kPendingLimit) {
      entry.seq = ++task_seq_;
      ++pending_bucket_counts_[entry.bucket_key];
      auto& p = pending_tasks_[key] = std::move(entry);
      push_deadline(p);
      return;
    }
  }
  persist_scoped_compensation(entry.task, entry.bucket_key, entry.scheduled_at, "stable_probe_requeue_capacity");
}

bool WatcherManager::held_by_scan(const WatcherTask& task) {
  auto barrier = active_scan_job(task.dir_id);
  if (!barrier.ok() || barrier->has_value()) return true;
  // A running scoped resync covering the path owns it as well.
  auto conn = connection();
  if (!conn.ok()) return true;
  auto scoped = scan::running_scoped_jobs_for_dir(conn->get(), task.dir_id);
  if (!scoped.ok()) return true;
  return scan::scoped_job_covering(*scoped, task.path).has_value();
}

void WatcherManager::hold_for_scan(const WatcherTask& task, Instant now) {
  const std::string bkey = churn_bucket_key(task.dir_id, parent_of(task.path));
  const WatchEventClass cls = task.kind == WatcherTaskKind::Index ? WatchEventClass::Change : WatchEventClass::Removal;
  if (!enqueue_quiet_window_task(task, cls, bkey, now, false))
    persist_scoped_compensation(task, bkey, now, "scan_barrier_pending_capacity");
}

void WatcherManager::send_final_task(WatcherTask task, Instant now) {
  const std::string bkey = churn_bucket_key(task.dir_id, parent_of(task.path));
  const WatchEventClass cls = task.kind == WatcherTaskKind::Index ? WatchEventClass::Change : WatchEventClass::Removal;
  const bool held = held_by_scan(task);
  if (held) {
    // The scan owns the directory: the change waits for a new quiet window.
    hold_for_scan(task, now);
    return;
  }
  switch (worker_tx_.try_send(task)) {
    case support::chan::SendStatus::Ok:
      VX_DEBUG(kTarget, "[WATCHER] Final quiet-window task sent: {}", task.path);
      return;
    case support::chan::SendStatus::Disconnected:
      persist_scoped_compensation(task, bkey, now, "worker_queue_disconnected");
      VX_WARN(kTarget, "[WATCHER] Queue disconnected; persisted scoped compensation: {}", task.path);
      return;
    case support::chan::SendStatus::Full:
      if (enqueue_quiet_window_task(task, cls, bkey, now, false)) {
        VX_WARN(kTarget, "[WATCHER] Worker queue full; requeued final task for bounded retry: {}", task.path);
      } else {
        persist_scoped_compensation(task, bkey, now, "worker_queue_full_pending_capacity");
        VX_WARN(kTarget, "[WATCHER] Worker and pending queues full; persisted scoped compensation: {}", task.path);
      }
      return;
  }
}

size_t WatcherManager::drain_worker_queue() {
  size_t n = 0;
  WatcherTask t;
  while (worker_rx_.try_recv(t) == support::chan::RecvStatus::Ok) {
    run_task(t);
    ++n;
  }
  return n;
}

// ---- change worker -----------------------------------------------------------------------------

void WatcherManager::run_task(const WatcherTask& task) {
  if (task.kind == WatcherTaskKind::Index) process_index_task(task);
  else process_remove_task(task);
}

support::Result<std::optional<int64_t>> WatcherManager::active_scan_job(int64_t dir_id) {
  VX_TRY_ASSIGN(auto conn, connection());
  VX_TRY_ASSIGN(auto st, conn.get().prepare_cached(kDispatchActiveScanSql));
  auto r = read_active_scan(*st, dir_id);
  if (r) return std::get<0>(*r);
  return support::err(r.error());
}

bool WatcherManager::requeue_if_stale(const WatcherTask& task) {
  if (!task.source_generation) return false;
  auto conn = connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[WATCHER] Failed to compare watcher task generation for dir_id={}: {}", task.dir_id,
            conn.error());
    return false;
  }
  auto st = conn->get().prepare_cached(kCurrentGenerationSql);
  if (!st) {
    VX_WARN(kTarget, "[WATCHER] Failed to compare watcher task generation for dir_id={}: {}", task.dir_id, st.error());
    return false;
  }
  auto g = read_current_generation(**st, task.dir_id);
  if (!g) {
    VX_WARN(kTarget, "[WATCHER] Failed to compare watcher task generation for dir_id={}: {}", task.dir_id,
            g.error_info().is_no_rows() ? "SCAN_DIRECTORY_NOT_FOUND|dir_id=" + std::to_string(task.dir_id) : g.error());
    return false;
  }
  if (*g <= *task.source_generation) return false;
  VX_INFO(kTarget,
          "[WATCHER] Requeueing stale {} task at the current generation: dir_id={}, source_generation=Some({}), "
          "current_generation={}",
          kind_word(task.kind), task.dir_id, *task.source_generation, *g);
  VX_DEBUG(kTarget, "[WATCHER] Dropping stale task detail: dir_id={}, path={}", task.dir_id, task.path);
  WatcherTask copy = task;
  copy.source_generation = *g;
  const std::string bkey = churn_bucket_key(task.dir_id, parent_of(task.path));
  const Instant now = deps_.clock->now();
  const auto cls = task.kind == WatcherTaskKind::Index ? WatchEventClass::Change : WatchEventClass::Removal;
  if (!enqueue_quiet_window_task(copy, cls, bkey, now, false))
    persist_scoped_compensation(copy, bkey, now, "pending_capacity");
  return true;
}

void WatcherManager::request_identity_compensation(const WatcherTask& task) {
  persist_scoped_compensation(task, churn_bucket_key(task.dir_id, bucket_directory(task.path).first),
                              deps_.clock->now(), "windows_file_identity");
}

namespace {
// Whether the parent folder lists the path's last name byte for byte.
bool listed_under_own_name(platform::FileSystem& fs, const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  const std::string name = path.substr(slash + 1);
  auto opened = fs.open_directory(slash == 0 ? "/" : path.substr(0, slash));
  auto* listing = std::get_if<std::unique_ptr<platform::DirectoryListing>>(&opened);
  if (!listing) return true;  // unreadable: nothing proves another written form
  while (auto e = (*listing)->next()) {
    auto* d = std::get_if<platform::DirEntry>(&*e);
    if (!d || d->name == name) return true;
  }
  return false;
}
}  // namespace

void WatcherManager::emit_file_change(const char* kind, const std::string& path) {
  if (!deps_.emit) return;
  nlohmann::json p = {{"kind", kind}, {"path", path}};
  if (auto st = deps_.emit("file-change", p.dump()); !st.ok())
    VX_ERROR(kTarget, "[WATCHER] Failed to emit file-change event: {}", st.error());
  else
    VX_DEBUG(kTarget, "[WATCHER] Emitted file-change event: {} - {}", kind, path);
}

namespace {
struct ActiveRow {
  int64_t id = 0;
  std::string status;
  int64_t state_version = 0;
};
support::Result<std::optional<ActiveRow>> active_row(sql::Connection& c, const std::string& path) {
  VX_TRY_ASSIGN(auto st, c.prepare_cached(kActiveFileByPathSql));
  auto r = read_active_file_by_path(*st, path);
  if (r) return std::optional<ActiveRow>(ActiveRow{std::get<0>(*r), std::get<1>(*r), std::get<2>(*r)});
  if (r.error_info().is_no_rows()) return std::optional<ActiveRow>();
  return support::err(r.error());
}
}  // namespace

void WatcherManager::remove_old_name(const WatcherTask& task) {
  if (task.moved_from && std::holds_alternative<platform::OsError>(deps_.fs->stat_no_follow(*task.moved_from)))
    process_remove_task(
        WatcherTask{WatcherTaskKind::Remove, task.dir_id, *task.moved_from, task.source_generation, std::nullopt});
}

void WatcherManager::process_index_task(const WatcherTask& task) {
  VX_DEBUG(kTarget, "[WATCHER] Processing INDEX: {} (dir_id={})", task.path, task.dir_id);
  if (!pu::check_exclusion(task.path, pu::PathKind::Undetermined).allowed) {
    VX_DEBUG(kTarget, "[WATCHER] Skipping INDEX by full exclusion: {}", task.path);
    remove_old_name(task);
    return;
  }
  if (requeue_if_stale(task)) return;
  // A scan that started after the dispatch moves the row itself; two movers of one row would
  // make the scan look again.
  if (held_by_scan(task)) {
    hold_for_scan(task, deps_.clock->now());
    return;
  }
  auto st = deps_.fs->stat_no_follow(task.path);
  auto* s = std::get_if<platform::EntryStat>(&st);
  if (!s) {
    VX_WARN(kTarget, "[WATCHER] File not found: {} - {}", task.path, std::get<platform::OsError>(st).message);
    return;
  }
  if (s->kind != platform::EntryKind::Regular) return;
  const auto times = pu::file_times_from(s->size, s->modified_sec, s->birth_sec, s->changed_sec, s->accessed_sec);
  const std::string name = task.path.substr(task.path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : support::text::to_lower(name.substr(dot + 1));
  watcher_hot_path::WatchedFileAdmission a;
  a.source_generation = task.source_generation;
  a.path = task.path;
  a.managed_dir_id = task.dir_id;
  a.size = static_cast<int64_t>(times.size);
  a.created_at = static_cast<int64_t>(times.created_at);
  a.modified_at = static_cast<int64_t>(times.modified_at);
  a.accessed_at = static_cast<int64_t>(times.accessed_at);
  a.can_analyze = scanner::new_file_record(task.path, name, ext, times.size, times.created_at, times.modified_at,
                                           times.accessed_at, {})
                      .can_analyze;
  a.content_changed = true;
  a.identity = std::make_pair(s->device, s->inode);
  a.moved_from = task.moved_from;
  auto admitted = sqlite_retry::retry_on_busy("WATCHER", "upsert_watched_file",
                                              [&]() -> support::Result<watcher_hot_path::WatchedFileAdmitted> {
                                                VX_TRY_ASSIGN(auto conn, connection());
                                                return watcher_hot_path::admit_watched_file(conn.get(), *deps_.fs, a,
                                                                                            deps_.retries_due);
                                              });
  if (!admitted.ok()) {
    const std::string& e = admitted.error();
    if (e.rfind("PROCESSING_DELETE_IN_FLIGHT", 0) == 0) {
      // The moved file's old row was just marked missing and the index is committing its removal:
      // once that is done the row can be revived here, so the change waits another quiet window.
      VX_DEBUG(kTarget, "[WATCHER] Holding INDEX until a removal is committed: {}: {}", task.path, e);
      hold_for_scan(task, deps_.clock->now());
      return;
    }
    if (e == "WINDOWS_FILE_IDENTITY_DUPLICATE" || e.rfind("WINDOWS_FILE_IDENTITY_RETRY", 0) == 0 ||
        scan::is_retryable_scan_error(e))
      request_identity_compensation(task);
    VX_WARN(kTarget, "[WATCHER] Failed to get/create file_id: {}: {}", task.path, e);
    return;
  }
  if (admitted->moved_from) {
    emit_file_change("removed", *admitted->moved_from);
    emit_file_change("indexed", task.path);
  } else {
    if (admitted->inserted) {
      VX_DEBUG(kTarget, "[WATCHER] Skipped direct Lumbra metadata write: {}", task.path);
      emit_file_change("indexed", task.path);
    }
    // The old path's row could not be taken over: it goes the way of any removal.
    remove_old_name(task);
  }
  VX_DEBUG(kTarget, "[WATCHER] Complete INDEX: {}", task.path);
}

support::Result<int64_t> WatcherManager::queue_child_deletes(const WatcherTask& task) {
  VX_TRY_ASSIGN(auto barrier, active_scan_job(task.dir_id));
  if (barrier)
    return support::err("ACTIVE_SCAN_JOB_BARRIER|dir_id=" + std::to_string(task.dir_id) +
                        "|job_id=" + std::to_string(*barrier));
  VX_TRY_ASSIGN(auto conn, connection());
  sql::Connection& c = conn.get();
  std::string key = db_ops::normalize_path_key(task.path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key.empty()) return support::err("Directory scope cannot be empty");
  const std::string lo = key == "/" ? "/" : key + "/";
  const std::string hi = key == "/" ? "0" : key + "0";
  struct Candidate {
    int64_t id = 0;
    std::string path;
    std::string status;
    int64_t state_version = 0;
  };
  VX_TRY_ASSIGN(auto rows,
                sql::query_all<Candidate>(
                    c,
                    "SELECT id,path,status,state_version FROM files INDEXED BY idx_files_active_path_key "
                    "WHERE status='active' AND scoped_path_key>=?1 AND scoped_path_key<?2 "
                    "UNION ALL SELECT id,path,status,state_version FROM files INDEXED BY idx_files_active_path_key "
                    "WHERE status='active' AND scoped_path_key IS NULL",
                    {lo, hi}, [](sql::Statement& s) {
                      return sql::read_row<Candidate, int64_t, std::string, std::string, int64_t>(s);
                    }));
  std::erase_if(rows, [&](const Candidate& r) { return db_ops::normalize_path_key(r.path).rfind(lo, 0) != 0; });
  if (rows.empty()) return int64_t{0};
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto scan_st, c.prepare_cached(kActiveScanSql));
  VX_TRY_ASSIGN(auto gen_row, read_active_scan(*scan_st, task.dir_id));
  auto [job, gen] = gen_row;
  if (job)
    return support::err("ACTIVE_SCAN_JOB_BARRIER|dir_id=" + std::to_string(task.dir_id) +
                        "|job_id=" + std::to_string(*job));
  if (task.source_generation && gen > *task.source_generation) {
    tx.rollback();
    (void)requeue_if_stale(task);
    return int64_t{0};
  }
  const int64_t now = deps_.clock->unix_time_secs();
  int64_t count = 0;
  for (const auto& r : rows) {
    auto m = db_ops::mark_file_deleted(c, r.id, task.dir_id, "physical_missing", "watcher", now, r.status,
                                       r.state_version);
    if (!m.ok()) VX_WARN(kTarget, "[WATCHER] Failed to queue child delete id={}: {}", r.id, m.error());
    else if (*m) ++count;
  }
  VX_TRY(tx.commit());
  return count;
}

void WatcherManager::process_remove_task(const WatcherTask& task) {
  VX_DEBUG(kTarget, "[WATCHER] Processing REMOVE: {} (dir_id={})", task.path, task.dir_id);
  if (requeue_if_stale(task)) return;
  // Something stands under the path again. A file: here a path is its own key, so no other
  // stored row can stand for it; the file system itself decides which written forms reach the
  // file. Listed under this very name, the path came back (an editor's save by rename) and is
  // kept. Reached only through another written form (a case-folding file system after a case
  // change), it is the same file under a new name: nothing is deleted and its folder is resynced.
  // Anything else (a folder made in the file's place): only the row of the file that had the
  // name goes; the rows below are the folder's.
  bool name_taken = false;
  if (auto st = deps_.fs->stat_no_follow(task.path); auto* s = std::get_if<platform::EntryStat>(&st)) {
    if (s->kind == platform::EntryKind::Regular) {
      if (!listed_under_own_name(*deps_.fs, task.path)) request_identity_compensation(task);
      return;
    }
    name_taken = true;
  }
  auto removed = sqlite_retry::retry_on_busy("WATCHER", "delete_file", [&]() -> support::Result<int> {
    VX_TRY_ASSIGN(auto conn, connection());
    sql::Connection& c = conn.get();
    VX_TRY_ASSIGN(auto row, active_row(c, task.path));
    if (!row) return 0;
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
    VX_TRY_ASSIGN(auto job_st, c.prepare_cached(kActiveScanJobIdSql));
    auto job = read_active_scan_job_id(*job_st, task.dir_id);
    if (job)
      return support::err("ACTIVE_SCAN_JOB_BARRIER|dir_id=" + std::to_string(task.dir_id) +
                          "|job_id=" + std::to_string(*job));
    if (!job.error_info().is_no_rows()) return support::err(job.error());
    VX_TRY_ASSIGN(bool changed, db_ops::mark_file_deleted(c, row->id, task.dir_id, "physical_missing", "watcher",
                                                          deps_.clock->unix_time_secs(), row->status,
                                                          row->state_version));
    VX_TRY(tx.commit());
    return changed ? 1 : 2;
  });
  if (!removed.ok()) {
    VX_WARN(kTarget, "[WATCHER] DB delete failed: {}", removed.error());
    return;
  }
  if (*removed == 1) {
    VX_DEBUG(kTarget, "[WATCHER] Complete REMOVE (File): {}", task.path);
    emit_file_change("removed", task.path);
    return;
  }
  if (*removed == 2) {
    // Changed by someone else meanwhile.
    VX_DEBUG(kTarget, "[WATCHER] Skipped stale REMOVE (File): {}", task.path);
    return;
  }
  if (name_taken) return;
  auto children = sqlite_retry::retry_on_busy("WATCHER", "delete_directory_files_recursive",
                                              [&] { return queue_child_deletes(task); });
  if (!children.ok()) {
    VX_WARN(kTarget, "[WATCHER] Failed to recursively delete folder: {} - {}", task.path, children.error());
    return;
  }
  if (*children > 0) {
    VX_INFO(kTarget, "[WATCHER] Folder REMOVE complete: {} items cleared from directory: {}", *children, task.path);
    emit_file_change("removed", task.path);
    return;
  }
  if (!pu::check_exclusion(task.path, pu::PathKind::Undetermined).allowed)
    VX_DEBUG(kTarget, "[WATCHER] Ignored missing REMOVE for excluded path: {}", task.path);
  else
    VX_WARN(kTarget, "[WATCHER] Path not found in DB as file or folder: {}", task.path);
}

}  // namespace tessaro_lib::scanner::watcher
