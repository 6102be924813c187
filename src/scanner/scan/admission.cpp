#include "scanner/scan/admission.h"

#include "scanner/scanned_file.h"

#include <chrono>
#include <ctime>
#include <unordered_set>

#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "pinyin/pinyin.h"
#include "scanner/windows_file_identity.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;
namespace wfi = windows_file_identity;
using utils::path_utils::ScannedFile;
using Clock = std::chrono::steady_clock;

namespace {


int64_t unix_now() {
  const auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

constexpr const char* kMarkSeenSql =
    "UPDATE files\n"
    "                 SET last_seen_scan_job_id = ?1,\n"
    "                     last_seen_at = ?2,\n"
    "                     state_version = state_version + 1\n"
    "                 WHERE id = ?3\n"
    "                   AND status = 'active'";

#define VX_HIDDEN_DONE                                                                  \
  "WHEN status IN ('pending', 'failed')\n"                                              \
  "                              AND dirty = 0\n"                                       \
  "                              AND metadata_visible_at IS NOT NULL\n"                 \
  "                              AND (SELECT can_analyze FROM files WHERE id = file_fts_tasks.file_id) = 0\n"

constexpr const char* kTaskFenceSql =
    "UPDATE file_fts_tasks\n"
    "                 SET failure_state_version = CASE\n"
    "                         " VX_HIDDEN_DONE
    "                         THEN NULL\n"
    "                         WHEN status = 'failed'\n"
    "                              AND dirty = 0\n"
    "                              AND failure_code = 'FTS_EXTRACTION_PANIC'\n"
    "                              AND failure_state_version = observed_file_state_version\n"
    "                         THEN (SELECT state_version FROM files WHERE id = file_fts_tasks.file_id)\n"
    "                         ELSE failure_state_version\n"
    "                     END,\n"
    "                     metadata_visible_state_version = CASE\n"
    "                         WHEN metadata_visible_at IS NOT NULL\n"
    "                         THEN (SELECT state_version FROM files WHERE id = file_fts_tasks.file_id)\n"
    "                         ELSE metadata_visible_state_version\n"
    "                     END,\n"
    "                     observed_file_state_version = CASE\n"
    "                         WHEN status NOT IN ('pending_delete', 'processing_delete', 'processing', 'committing')\n"
    "                              AND dirty = 0\n"
    "                         THEN (SELECT state_version FROM files WHERE id = file_fts_tasks.file_id)\n"
    "                         ELSE observed_file_state_version\n"
    "                     END,\n"
    "                     status = CASE\n"
    "                         " VX_HIDDEN_DONE
    "                         THEN 'done'\n"
    "                         ELSE status\n"
    "                     END,\n"
    "                     error = CASE\n"
    "                         " VX_HIDDEN_DONE
    "                         THEN NULL\n"
    "                         ELSE error\n"
    "                     END,\n"
    "                     failure_code = CASE\n"
    "                         " VX_HIDDEN_DONE
    "                         THEN NULL\n"
    "                         ELSE failure_code\n"
    "                     END,\n"
    "                     failure_incident_id = CASE\n"
    "                         " VX_HIDDEN_DONE
    "                         THEN NULL\n"
    "                         ELSE failure_incident_id\n"
    "                     END\n"
    "                 WHERE file_id = ?1";

constexpr const char* kUpdateModifiedSql =
    "UPDATE files\n"
    "             SET size = ?1,\n"
    "                 modified_at = ?2,\n"
    "                 file_hash = ?3,\n"
    "                 accessed_at = ?4,\n"
    "                 created_at = ?5,\n"
    "                 last_seen_scan_job_id = COALESCE(?6, last_seen_scan_job_id),\n"
    "                 last_seen_at = COALESCE(?7, last_seen_at),\n"
    "                 state_version = state_version + 1,\n"
    "                 modified_at_db = datetime('now')\n"
    "             WHERE id = ?8\n"
    "               AND status = 'active'";

constexpr const char* kQueueModifiedSql =
    "INSERT INTO file_fts_tasks\n"
    "                (file_id, dir_id, hash, updated_at, status, error, source, dirty,\n"
    "                 observed_file_state_version, metadata_visible_at,\n"
    "                 metadata_visible_state_version, metadata_visible_requested_at, scan_run_id)\n"
    "             VALUES (?1, ?2, '', ?3, ?4, NULL, ?6, 0,\n"
    "                     (SELECT state_version FROM files WHERE id = ?1), NULL, NULL, ?3, ?5)\n"
    "             ON CONFLICT(file_id) DO UPDATE SET\n"
    "                dir_id = ?2,\n"
    "                status = CASE\n"
    "                    WHEN status IN ('processing', 'committing') THEN status\n"
    "                    WHEN status = 'processing_delete' THEN status\n"
    "                    WHEN ?4 = 'done' THEN 'done'\n"
    "                    ELSE 'pending'\n"
    "                END,\n"
    "                dirty = CASE\n"
    "                    WHEN status IN ('processing', 'committing', 'processing_delete') THEN 1\n"
    "                    ELSE dirty\n"
    "                END,\n"
    "                updated_at = ?3,\n"
    "                source = excluded.source,\n"
    "                error = NULL,\n"
    "                failure_code = NULL,\n"
    "                failure_state_version = NULL,\n"
    "                failure_incident_id = NULL,\n"
    "                observed_file_state_version = (SELECT state_version FROM files WHERE id = ?1),\n"
    "                metadata_visible_at = NULL,\n"
    "                metadata_visible_state_version = NULL,\n"
    "                metadata_visible_requested_at = ?3,\n"
    "                scan_run_id = ?5";

// A moved file: an active row of the directory with the same device, inode, size and modified
// time, whose stored path no longer leads to that inode.
constexpr const char* kMovedRowSql =
    "SELECT id, path, state_version, can_analyze, created_at FROM files INDEXED BY idx_files_active_identity\n"
    " WHERE managed_dir_id = ?1 AND volume_serial_number = ?2 AND file_index = ?3\n"
    "   AND status = 'active' AND file_index IS NOT NULL AND size = ?4 AND modified_at = ?5\n"
    " ORDER BY id";

constexpr const char* kMoveRowSql =
    "UPDATE files SET path = ?2, filename = ?3, filename_pinyin = ?4, path_pinyin = ?5, extension = ?6,\n"
    "                 scoped_path_key = ?7\n"
    " WHERE id = ?1 AND status = 'active' AND state_version = ?8 AND path = ?9";

constexpr const char* kIdentitySql =
    "UPDATE files SET volume_serial_number = ?2, file_index = ?3\n"
    " WHERE id = ?1 AND (volume_serial_number IS NOT ?2 OR file_index IS NOT ?3)";

struct MovedRow {
  int64_t id = 0;
  std::string old_path;
  int64_t state_version = 0;
  int32_t can_analyze = 0;
};

std::string name_of(const std::string& path) {
  auto i = path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return support::text::to_lower(name.substr(dot + 1));
}

EntryMetadata metadata_of(const ScanBatchEntry& e) {
  return EntryMetadata{static_cast<int64_t>(e.times.size), static_cast<int64_t>(e.times.created_at),
                       static_cast<int64_t>(e.times.modified_at), static_cast<int64_t>(e.times.accessed_at)};
}

// Rows a moved file may take over, read before the transaction and compared again inside it.
support::Result<std::optional<MovedRow>> find_moved_row(sql::Connection& conn, platform::FileSystem& fs,
                                                        int64_t dir_id, const ScanBatchEntry& e) {
  if (!e.device_inode) return std::optional<MovedRow>();
  auto rows = sql::query_all<MovedRow>(
      conn, kMovedRowSql,
      {dir_id, static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second),
       static_cast<int64_t>(e.times.size), static_cast<int64_t>(e.times.modified_at)},
      [](sql::Statement& s) -> sql::SqlResult<MovedRow> {
        auto id = s.get_i64(0);
        if (!id) return std::move(id).take_error();
        auto p = s.get_text(1);
        if (!p) return std::move(p).take_error();
        auto v = s.get_i64(2);
        if (!v) return std::move(v).take_error();
        auto a = s.get_i32(3);
        if (!a) return std::move(a).take_error();
        return MovedRow{*id, *p, *v, *a};
      });
  if (!rows) return std::move(rows).take_error();
  for (auto& r : *rows) {
    if (r.old_path == e.path) continue;
    auto st = fs.stat_no_follow(r.old_path);
    if (auto* s = std::get_if<platform::EntryStat>(&st)) {
      // The stored path still leads to this inode: a hard link, which is a file of its own.
      if (s->device == e.device_inode->first && s->inode == e.device_inode->second) continue;
    }
    return std::optional<MovedRow>(r);
  }
  return std::optional<MovedRow>();
}

support::Status verify_moved_rows(sql::Connection& conn, const std::vector<std::optional<MovedRow>>& moved) {
  for (const auto& m : moved) {
    if (!m) continue;
    auto same = sql::query_bool(conn,
                                "SELECT EXISTS(SELECT 1 FROM files WHERE id = ?1 AND status = 'active'\n"
                                "               AND state_version = ?2 AND path = ?3)",
                                {m->id, m->state_version, m->old_path});
    if (!same) return std::move(same).take_error();
    if (!*same) return support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  }
  return {};
}

support::Status write_identity(sql::Connection& conn, int64_t id, const ScanBatchEntry& e) {
  if (!e.device_inode) return {};
  auto st = conn.prepare_cached(kIdentitySql);
  if (!st) return std::move(st).take_error();
  auto r = (*st)->execute(
      {id, static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second)});
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

ModifiedFileRecord build_modified_record(const std::string& path, const EntryMetadata& m, const ExistingRow& row) {
  return ModifiedFileRecord{path,          path + ":" + std::to_string(m.size) + ":" + std::to_string(m.modified_at),
                            row.id,        m.size,
                            m.modified_at, m.created_at,
                            m.accessed_at, row.can_analyze};
}

ScannedFile build_new_file_record(const std::string& path, const EntryMetadata& m) {
  const std::string name = name_of(path);
  return scanner::new_file_record(path, name, extension_of(name), static_cast<uint64_t>(m.size),
                                            static_cast<uint64_t>(m.created_at), static_cast<uint64_t>(m.modified_at),
                                            static_cast<uint64_t>(m.accessed_at), {});
}

ScannedEntryChange classify_scanned_entry(const std::string& path, const EntryMetadata& m,
                                          const std::optional<ExistingRow>& row) {
  if (!row) return build_new_file_record(path, m);
  if (row->size == m.size && row->modified_at == m.modified_at && row->created_at == m.created_at) return Unchanged{};
  return build_modified_record(path, m, *row);
}

support::Result<int64_t> mark_files_seen(sql::Connection& conn, const std::vector<int64_t>& ids, int64_t job_id,
                                         int64_t seen_at) {
  auto mark = conn.prepare_cached(kMarkSeenSql);
  if (!mark) return std::move(mark).take_error();
  auto fence = conn.prepare_cached(kTaskFenceSql);
  if (!fence) return std::move(fence).take_error();
  int64_t total = 0;
  for (int64_t id : ids) {
    auto n = (*mark)->execute({job_id, seen_at, id});
    if (!n) return std::move(n).take_error();
    if (*n > 0) {
      auto f = (*fence)->execute({id});
      if (!f) return std::move(f).take_error();
    }
    total += *n;
  }
  return total;
}

support::Result<int64_t> update_modified_files(sql::Connection& conn, int64_t dir_id,
                                               const std::vector<ModifiedFileRecord>& records, int64_t now,
                                               std::optional<int64_t> job_id, std::optional<int64_t> seen_at) {
  auto up = conn.prepare_cached(kUpdateModifiedSql);
  if (!up) return support::err("Failed to prepare update statement: " + up.error());
  std::vector<std::pair<int64_t, bool>> remembered;
  int64_t analysable = 0;
  for (const auto& r : records) {
    auto n = (*up)->execute({r.size, r.modified_at, r.file_hash, r.accessed_at, r.created_at, job_id, seen_at, r.id});
    if (!n) return support::err("Failed to update file " + std::to_string(r.id) + ": " + n.error());
    if (*n == 0) return support::err("STALE_SCAN_BATCH_UPDATE|file_id=" + std::to_string(r.id));
    remembered.emplace_back(r.id, r.can_analyze == 1);
    if (r.can_analyze == 1) ++analysable;
  }
  if (remembered.empty()) return int64_t{0};
  auto queue = conn.prepare_cached(kQueueModifiedSql);
  if (!queue) return support::err("Failed to prepare modified FTS queue: " + queue.error());
  auto source_st = conn.prepare_cached("SELECT source FROM file_fts_tasks WHERE file_id = ?1");
  if (!source_st)
    return support::err("Failed to read modified FTS source for " + std::to_string(remembered.front().first) + ": " +
                        source_st.error());
  for (const auto& [id, can] : remembered) {
    auto current = sql::statement_query_row<std::optional<std::string>>(
        **source_st, {id}, [](sql::Statement& s) { return s.get_opt_text(0); });
    std::optional<std::string> existing;
    if (current.ok())
      existing = *current;
    else if (!current.error_info().is_no_rows())
      return support::err("Failed to read modified FTS source for " + std::to_string(id) + ": " +
                          current.error());
    const std::string source = fts_queue::merge_task_source(existing, "scan_modified");
    auto q = (*queue)->execute({id, dir_id, now, can ? "pending" : "done", job_id, source});
    if (!q) return support::err("Failed to queue modified file " + std::to_string(id) + ": " + q.error());
  }
  return analysable;
}

support::Result<BatchAdmission> admit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                 const std::vector<ScanBatchEntry>& entries,
                                                 std::optional<int64_t> job_id, int64_t seen_at) {
  if (entries.empty() || entries.size() > kScanBatchLimit) return support::err("SCAN_BATCH_LIMIT_EXCEEDED");
  BatchAdmission out;
  const auto t0 = Clock::now();
  VX_TRY_ASSIGN(auto pooled, services.pool->get());
  sql::Connection& conn = pooled.get();
  const auto t1 = Clock::now();
  out.lookup_pool_wait = t1 - t0;

  auto root = sql::query_text(conn, "SELECT path FROM scan_directories WHERE id=?1", {dir_id});
  if (!root) return std::move(root).take_error();
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  VX_TRY_ASSIGN(wfi::CandidateSet set, wfi::load_candidates(conn, dir_id, paths));
  std::vector<std::optional<MovedRow>> moved(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!lookup_watched_path(set, entries[i].path).empty()) continue;
    VX_TRY_ASSIGN(moved[i], find_moved_row(conn, *services.fs, dir_id, entries[i]));
  }
  const auto t2 = Clock::now();
  out.lookup_elapsed = t2 - t1;

  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return std::move(tx).take_error();
  auto same_root =
      sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM scan_directories WHERE id=?1 AND path=?2)", {dir_id, *root});
  if (!same_root) return std::move(same_root).take_error();
  if (!*same_root) return support::err("WINDOWS_FILE_IDENTITY_RETRY: scan root changed");
  VX_TRY(wfi::verify_candidates_unchanged(conn, set));
  VX_TRY(verify_moved_rows(conn, moved));

  const int64_t now = unix_now();
  std::vector<ScannedFile> fresh;
  std::vector<const ScanBatchEntry*> fresh_entries;
  std::vector<ModifiedFileRecord> changed;
  std::vector<std::pair<int64_t, const ScanBatchEntry*>> identities;
  std::vector<int64_t> unchanged;
  std::unordered_set<int64_t> handled;
  std::unordered_set<std::string> fresh_keys;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ScanBatchEntry& e = entries[i];
    const EntryMetadata m = metadata_of(e);
    const auto rows = lookup_watched_path(set, e.path);
    if (rows.empty()) {
      if (moved[i] && handled.insert(moved[i]->id).second) {
        const MovedRow& mv = *moved[i];
        const std::string name = name_of(e.path);
        auto st = conn.prepare_cached(kMoveRowSql);
        if (!st) return std::move(st).take_error();
        auto n = (*st)->execute({mv.id, e.path, name, to_pinyin_text(name), to_pinyin_text(e.path),
                                 extension_of(name), db_ops::normalize_path_key(e.path), mv.state_version,
                                 mv.old_path});
        if (!n) return std::move(n).take_error();
        if (*n == 0) return support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
        auto items = conn.execute("UPDATE smart_folder_items SET file_path = ?2 WHERE file_id = ?1", {mv.id, e.path});
        if (!items) return std::move(items).take_error();
        changed.push_back(build_modified_record(e.path, m, ExistingRow{mv.id, 0, 0, 0, mv.can_analyze}));
        ++out.modified_files;
        continue;
      }
      // The same new path twice in one batch is one row.
      if (!fresh_keys.insert(wfi::scoped_path_key(e.path)).second) {
        ++out.unchanged_files;
        continue;
      }
      fresh.push_back(build_new_file_record(e.path, m));
      fresh_entries.push_back(&e);
      ++out.new_files;
      continue;
    }
    const auto& first = rows.front();
    if (handled.count(first.id)) {
      ++out.unchanged_files;
      continue;
    }
    handled.insert(first.id);
    if (first.status == "active") {
      identities.emplace_back(first.id, &e);
      bool differs = false;
      for (const auto& r : rows)
        if (r.status == "active" && (r.size != m.size || r.created_at != m.created_at || r.modified_at != m.modified_at))
          differs = true;
      if (differs) {
        changed.push_back(build_modified_record(
            e.path, m, ExistingRow{first.id, first.size, first.modified_at, first.created_at, first.can_analyze}));
        ++out.modified_files;
      } else {
        unchanged.push_back(first.id);
        ++out.unchanged_files;
      }
    } else {
      // A deleted row comes back through the insert's path conflict rule.
      fresh.push_back(build_new_file_record(first.path, m));
      fresh_entries.push_back(&e);
      ++out.modified_files;
    }
  }

  std::vector<int64_t> fresh_ids;
  if (!fresh.empty()) {
    VX_TRY_ASSIGN(fresh_ids, db_ops::insert_files_with_tasks(conn, fresh, dir_id, "scan", job_id,
                                                             job_id ? std::optional<int64_t>(seen_at) : std::nullopt));
    for (size_t i = 0; i < fresh_ids.size() && i < fresh_entries.size(); ++i)
      VX_TRY(write_identity(conn, fresh_ids[i], *fresh_entries[i]));
  }
  if (!changed.empty()) {
    VX_TRY(update_modified_files(conn, dir_id, changed, now, job_id,
                                 job_id ? std::optional<int64_t>(seen_at) : std::nullopt));
    for (size_t i = 0; i < entries.size(); ++i)
      if (moved[i]) VX_TRY(write_identity(conn, moved[i]->id, entries[i]));
  }
  for (const auto& [id, e] : identities) VX_TRY(write_identity(conn, id, *e));
  if (job_id && !unchanged.empty()) VX_TRY(mark_files_seen(conn, unchanged, *job_id, seen_at));
  auto committed = tx->commit();
  if (!committed) return std::move(committed).take_error();
  out.seen_write_elapsed = Clock::now() - t2;

  if (!fresh_ids.empty()) {
    auto bound = db_ops::bind_file_type_tags(conn, fresh, fresh_ids);
    if (!bound.ok()) VX_WARN(kLogTarget, "[SCANNER] Failed to bind file type tags dynamically: {}", bound.error());
  }
  return out;
}

}  // namespace tessaro_lib::scanner::scan
