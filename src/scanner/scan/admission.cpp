#include "scanner/scan/admission.h"

#include "scanner/identity_moves.h"
#include "scanner/scanned_file.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "pinyin/pinyin.h"
#include "scanner/scan/walk_progress.h"
#include "scanner/windows_file_identity.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;
namespace wfi = windows_file_identity;
using utils::path_utils::ScannedFile;
using Clock = std::chrono::steady_clock;

namespace {


constexpr const char* kMarkSeenBatchSql =
    "UPDATE files\n"
    "                 SET last_seen_scan_job_id = ?1,\n"
    "                     last_seen_at = ?2\n"
    "                 WHERE id IN (SELECT value FROM json_each(?3))\n"
    "                   AND status = 'active'";

#define VX_HIDDEN_ONLY                                                                  \
  "status IN ('pending', 'failed')\n"                                                   \
  "                              AND dirty = 0\n"                                       \
  "                              AND metadata_visible_at IS NOT NULL\n"                 \
  "                              AND (SELECT can_analyze FROM files WHERE id = file_fts_tasks.file_id) = 0"
#define VX_HIDDEN_DONE "WHEN " VX_HIDDEN_ONLY "\n"

// The tasks of the ids in ?1 that the fence below would change.
#define VX_FENCED_TASKS \
    "                   SELECT t.file_id FROM json_each(?1) j\n" \
    "                     JOIN file_fts_tasks t ON t.file_id = j.value\n" \
    "                     JOIN files f ON f.id = t.file_id AND f.status = 'active'\n" \
    "                    WHERE (t.status IN ('pending', 'failed') AND t.dirty = 0 AND t.metadata_visible_at IS NOT NULL\n" \
    "                           AND f.can_analyze = 0)\n" \
    "                       OR (t.status = 'failed' AND t.dirty = 0 AND t.failure_code = 'FTS_EXTRACTION_PANIC'\n" \
    "                           AND t.failure_state_version = t.observed_file_state_version\n" \
    "                           AND t.failure_state_version IS NOT f.state_version)\n" \
    "                       OR (t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT f.state_version)\n" \
    "                       OR (t.status NOT IN ('pending_delete', 'processing_delete', 'processing', 'committing')\n" \
    "                           AND t.dirty = 0 AND t.observed_file_state_version IS NOT f.state_version)"

constexpr const char* kTaskFenceBatchSql =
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
    // Only rows the statement would change: the task triggers re-register OCR and activity work
    // on every touched row, whatever the values. One join picks them, instead of a look-up of the
    // file per condition and task.
    "                 WHERE file_id IN (\n" VX_FENCED_TASKS ")";
// The same selection read ahead with a batch's look-up: where nothing changed since, only these
// tasks need the fence.
constexpr const char* kFencedTasksSql = VX_FENCED_TASKS;
#undef VX_FENCED_TASKS
#undef VX_HIDDEN_ONLY
#undef VX_HIDDEN_DONE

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

// The rows of any managed directory that hold one of the given (device, inode) pairs: the active
// ones, or (`missing`) the ones marked deleted because their path had vanished.
std::string moved_rows_sql(bool missing) {
  return std::string(
             "SELECT f.id, f.path, f.state_version, f.can_analyze, f.volume_serial_number, f.file_index, f.size,\n"
             "       f.modified_at, ") +
         (missing ? removal_in_flight("f") : std::string("0")) +
         ", f.managed_dir_id\n  FROM json_each(?1) j CROSS JOIN files f INDEXED BY " +
         (missing ? "idx_files_missing_inode" : "idx_files_active_inode") + "\n    ON f.managed_dir_id " +
         kAnyManagedDirSql + " AND f.volume_serial_number = json_extract(j.value, '$[0]')\n"
         "   AND f.file_index = json_extract(j.value, '$[1]') AND " +
         (missing ? missing_row_condition("f") : std::string("f.status = 'active' AND f.file_index IS NOT NULL"));
}

struct MovedRow {
  int64_t id = 0;
  std::string old_path;
  int64_t state_version = 0;
  int32_t can_analyze = 0;
  std::string status = "active";  // 'deleted': a row marked missing, revived by the move
};
struct IdentityRow {
  MovedRow row;
  int64_t size = 0;
  int64_t modified_at = 0;
  bool removal_in_flight = false;
  bool own_directory = true;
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

// Rows the batch's moved files may take over, read before the transaction and compared again
// inside it: for each entry without a row at its path, the first row (of the directory, then of
// the other managed folders; lowest id) with the same device, inode, size and modified time whose
// stored path no longer leads to that inode; an active row first, else one marked missing. One
// look-up per kind for the batch.
// A row marked missing whose removal the index is still committing cannot be revived yet (the
// restore guard would refuse the batch, and a refused batch holds the walk and the daemon's
// hand-off): the entry is held (`held`) until that commit settles, for at most
// kRemovalSettleWait; after that the file is a new row.
support::Result<std::vector<std::optional<MovedRow>>> find_moved_rows(sql::Connection& conn, platform::FileSystem& fs,
                                                                     int64_t dir_id,
                                                                     const std::vector<ScanBatchEntry>& entries,
                                                                     const std::vector<bool>& wanted,
                                                                     std::vector<bool>& held) {
  std::vector<std::optional<MovedRow>> out(entries.size());
  held.assign(entries.size(), false);
  const auto now = std::chrono::steady_clock::now();
  for (bool missing : {false, true}) {
    std::set<std::pair<uint64_t, uint64_t>> identities;
    for (size_t i = 0; i < entries.size(); ++i)
      if (wanted[i] && !out[i] && !held[i] && entries[i].device_inode) identities.insert(*entries[i].device_inode);
    if (identities.empty()) break;
    if (missing) {
      // Most databases hold no row marked missing: one seek instead of a probe per file.
      VX_TRY_ASSIGN(bool any, sql::query_bool(conn,
                                              "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_missing_inode\n"
                                              "               WHERE status = 'deleted' AND file_index IS NOT NULL)"));
      if (!any) break;
    }
    std::string pairs = "[";
    for (const auto& [dev, ino] : identities) {
      if (pairs.size() > 1) pairs += ',';
      pairs += "[" + std::to_string(static_cast<int64_t>(dev)) + "," + std::to_string(static_cast<int64_t>(ino)) + "]";
    }
    pairs += ']';
    static const std::string kSql[2] = {moved_rows_sql(false), moved_rows_sql(true)};
    auto st = conn.prepare_cached(kSql[missing ? 1 : 0]);
    if (!st) return std::move(st).take_error();
    VX_TRY((*st)->bind_all({pairs}));
    std::map<std::pair<int64_t, int64_t>, std::vector<IdentityRow>> by_identity;
    for (;;) {
      VX_TRY_ASSIGN(bool more, (*st)->step());
      if (!more) break;
      VX_TRY_ASSIGN(auto row, (sql::read_columns<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t,
                                                 std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
                                  **st)));
      auto& [id, path, version, can_analyze, dev, ino, size, modified, in_flight, row_dir] = row;
      by_identity[{dev, ino}].push_back(
          IdentityRow{MovedRow{id, std::move(path), version, can_analyze, missing ? "deleted" : "active"}, size,
                      modified, in_flight != 0, row_dir == dir_id});
    }
    (*st)->reset();
    (*st)->clear_bindings();
    for (auto& [_, rows] : by_identity)
      std::sort(rows.begin(), rows.end(), [](const IdentityRow& a, const IdentityRow& b) {
        return a.own_directory != b.own_directory ? a.own_directory : a.row.id < b.row.id;
      });
    for (size_t i = 0; i < entries.size(); ++i) {
      const ScanBatchEntry& e = entries[i];
      if (!wanted[i] || out[i] || held[i] || !e.device_inode) continue;
      auto it = by_identity.find({static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second)});
      if (it == by_identity.end()) continue;
      for (const auto& r : it->second) {
        if (r.size != static_cast<int64_t>(e.times.size) || r.modified_at != static_cast<int64_t>(e.times.modified_at))
          continue;
        if (r.row.old_path == e.path) continue;
        auto probe = fs.stat_no_follow(r.row.old_path);
        if (auto* p = std::get_if<platform::EntryStat>(&probe)) {
          // The stored path still leads to this inode: a hard link, which is a file of its own.
          if (p->device == e.device_inode->first && p->inode == e.device_inode->second) continue;
        }
        if (r.removal_in_flight) {
          held[i] = !e.held_since || now - *e.held_since < kRemovalSettleWait;
          if (held[i]) break;
          continue;
        }
        out[i] = r.row;
        break;
      }
    }
  }
  return out;
}

support::Status verify_moved_rows(sql::Connection& conn, const std::vector<std::optional<MovedRow>>& moved) {
  for (const auto& m : moved) {
    if (!m) continue;
    auto same = sql::query_bool(conn,
                                "SELECT EXISTS(SELECT 1 FROM files WHERE id = ?1 AND status = ?4\n"
                                "               AND state_version = ?2 AND path = ?3)",
                                {m->id, m->state_version, m->old_path, m->status});
    if (!same) return std::move(same).take_error();
    if (!*same) return support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  }
  return {};
}

support::Status write_identity(sql::Connection& conn, int64_t id, const ScanBatchEntry& e) {
  if (!e.device_inode) return {};
  auto st = conn.prepare_cached(kWriteIdentitySql);
  if (!st) return std::move(st).take_error();
  auto r = (*st)->execute(
      {id, static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second)});
  if (!r) return std::move(r).take_error();
  return {};
}

// The identities of a batch's rows in one statement: [[id, device, inode], ...]; a row that holds
// them already is not written.
constexpr const char* kWriteIdentityBatchSql =
    "UPDATE files SET volume_serial_number = j.dev, file_index = j.ino\n"
    " FROM (SELECT json_extract(value, '$[0]') AS id, json_extract(value, '$[1]') AS dev,\n"
    "              json_extract(value, '$[2]') AS ino FROM json_each(?1)) AS j\n"
    " WHERE files.id = j.id AND (files.volume_serial_number IS NOT j.dev OR files.file_index IS NOT j.ino)";

support::Status write_identities(sql::Connection& conn,
                                 const std::vector<std::pair<int64_t, const ScanBatchEntry*>>& rows) {
  std::string json = "[";
  for (const auto& [id, e] : rows) {
    if (!e->device_inode) continue;
    if (json.size() > 1) json += ',';
    json += fmt::format("[{},{},{}]", id, static_cast<int64_t>(e->device_inode->first),
                        static_cast<int64_t>(e->device_inode->second));
  }
  if (json.size() == 1) return {};
  json += ']';
  auto st = conn.prepare_cached(kWriteIdentityBatchSql);
  if (!st) return std::move(st).take_error();
  auto r = (*st)->execute({json});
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

namespace {
ScannedFile new_entry_record(const ScanBatchEntry& e) {
  ScannedFile f = build_new_file_record(e.path, metadata_of(e));
  f.device_inode = e.device_inode;
  return f;
}
}  // namespace

ScannedEntryChange classify_scanned_entry(const std::string& path, const EntryMetadata& m,
                                          const std::optional<ExistingRow>& row) {
  if (!row) return build_new_file_record(path, m);
  if (row->size == m.size && row->modified_at == m.modified_at && row->created_at == m.created_at) return Unchanged{};
  return build_modified_record(path, m, *row);
}

support::Result<int64_t> mark_files_seen(sql::Connection& conn, const std::vector<int64_t>& ids, int64_t job_id,
                                         int64_t seen_at, const std::vector<int64_t>* fenced) {
  if (ids.empty()) return int64_t{0};
  // One statement for the batch's rows and one for their tasks. Seeing a file unchanged is not a
  // change of the file: its version stays, or every rescan would send its work (OCR above all)
  // round again.
  auto mark = conn.prepare_cached(kMarkSeenBatchSql);
  if (!mark) return std::move(mark).take_error();
  auto fence = conn.prepare_cached(kTaskFenceBatchSql);
  if (!fence) return std::move(fence).take_error();
  // The fence takes the same ids: the rows just marked are the active ones among them.
  const std::string json = fts_queue::json_id_array(ids);
  auto marked = (*mark)->execute({job_id, seen_at, json});
  if (!marked) return std::move(marked).take_error();
  if (*marked == 0) return int64_t{0};
  // Most tasks of a rescan need nothing: their selection was read with the look-up, off the lock.
  if (fenced && fenced->empty()) return static_cast<int64_t>(*marked);
  auto f = (*fence)->execute({fenced ? fts_queue::json_id_array(*fenced) : json});
  if (!f) return std::move(f).take_error();
  return static_cast<int64_t>(*marked);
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

struct BatchLookup {
  std::string root;
  wfi::CandidateSet set;
  // The stored rows that are each entry's file; the text decides unless another written form is stored.
  std::vector<std::vector<wfi::CandidateRow>> matched;
  std::vector<std::optional<MovedRow>> moved;
  std::vector<bool> held;
  bool identities_held = false;
  std::vector<std::string> keys;  // sorted
  // The new-file record of each entry without a stored row, built off the write lock; it depends
  // on the entry alone, so it stands whatever the rows are by the time of the write.
  std::vector<std::optional<ScannedFile>> records;
  // The rows at the entries' paths, for the insert's restore guard where the look-up stands.
  db_ops::StoredRows stored;
  // The matched active rows whose tasks the seen mark's fence would change, sorted.
  std::vector<int64_t> fenced;
};

void BatchLookupDeleter::operator()(BatchLookup* l) const { delete l; }

support::Result<BatchLookupPtr> look_up_scan_batch(sql::Connection& conn, platform::FileSystem& fs, int64_t dir_id,
                                                   const std::vector<ScanBatchEntry>& entries) {
  BatchLookupPtr l(new BatchLookup);
  auto root = sql::query_text(conn, "SELECT path FROM scan_directories WHERE id=?1", {dir_id});
  if (!root) return std::move(root).take_error();
  l->root = std::move(*root);
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  VX_TRY_ASSIGN(l->set, wfi::load_candidates(conn, dir_id, paths));
  l->matched.resize(entries.size());
  l->records.resize(entries.size());
  std::vector<bool> without_rows(entries.size());
  // Only an entry without an active row can become an insert; a rescan has almost none.
  std::vector<std::string> insert_paths;
  l->keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    VX_TRY_ASSIGN(wfi::IdentityResolution r,
                  wfi::resolve_candidates(fs, lookup_watched_path(l->set, entries[i].path), entries[i].path, l->root));
    l->identities_held = l->identities_held || !r.identities.empty();
    l->matched[i] = std::move(r.matches);
    without_rows[i] = l->matched[i].empty();
    if (without_rows[i]) {
      l->records[i] = new_entry_record(entries[i]);
      insert_paths.push_back(entries[i].path);
    } else if (l->matched[i].front().status != "active") {
      insert_paths.push_back(l->matched[i].front().path);
    }
    l->keys.push_back(wfi::scoped_path_key(entries[i].path));
  }
  if (!insert_paths.empty()) {
    VX_TRY_ASSIGN(l->stored, db_ops::stored_rows_at(conn, insert_paths));
  }
  std::sort(l->keys.begin(), l->keys.end());
  VX_TRY_ASSIGN(l->moved, find_moved_rows(conn, fs, dir_id, entries, without_rows, l->held));
  std::vector<int64_t> active;
  active.reserve(entries.size());
  for (const auto& rows : l->matched)
    if (!rows.empty() && rows.front().status == "active") active.push_back(rows.front().id);
  if (!active.empty()) {
    VX_TRY_ASSIGN(l->fenced, sql::query_all<int64_t>(conn, kFencedTasksSql, {fts_queue::json_id_array(active)},
                                                      [](sql::Statement& s) { return s.get_i64(0); }));
    std::sort(l->fenced.begin(), l->fenced.end());
  }
  return l;
}

namespace {

bool share_a_key(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) return true;
    a[i] < b[j] ? ++i : ++j;
  }
  return false;
}

}  // namespace

support::Result<BatchAdmission> admit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                 const std::vector<ScanBatchEntry>& entries,
                                                 std::optional<int64_t> job_id, int64_t seen_at) {
  if (entries.empty() || entries.size() > kScanBatchLimit) return support::err("SCAN_BATCH_LIMIT_EXCEEDED");
  const auto t0 = Clock::now();
  VX_TRY_ASSIGN(auto pooled, services.pool->get());
  const auto waited = Clock::now() - t0;
  const ScanConnectionSettings settings(pooled.get(), ScanCache::ForBatches);
  auto out = admit_scan_batch_on(pooled.get(), *services.fs, dir_id, entries, job_id, seen_at, {});
  if (out.ok()) out->lookup_pool_wait = waited;
  return out;
}

support::Result<BatchAdmission> admit_scan_batch_on(sql::Connection& conn, platform::FileSystem& fs, int64_t dir_id,
                                                    const std::vector<ScanBatchEntry>& entries,
                                                    std::optional<int64_t> job_id, int64_t seen_at,
                                                    const LookedUpAhead& ahead) {
  if (entries.empty() || entries.size() > kScanBatchLimit) return support::err("SCAN_BATCH_LIMIT_EXCEEDED");
  BatchAdmission out;
  const auto t1 = Clock::now();
  // Another connection's commit between here and the write lock changes this counter; while it
  // stays, the rows read for the look-up are the rows the transaction sees.
  std::optional<int64_t> expected = ahead.version;
  BatchLookupPtr own;
  BatchLookup* l = ahead.lookup;
  if (!l) {
    auto version_before = sql::query_i64(conn, "PRAGMA data_version");
    if (!version_before) return std::move(version_before).take_error();
    expected = *version_before;
    VX_TRY_ASSIGN(own, look_up_scan_batch(conn, fs, dir_id, entries));
    l = own.get();
  }
  std::vector<std::vector<wfi::CandidateRow>>& matched = l->matched;
  const std::vector<std::optional<MovedRow>>& moved = l->moved;
  const std::vector<bool>& held = l->held;
  const auto t2 = Clock::now();
  out.lookup_elapsed = t2 - t1;

  auto tx = wfi::begin_immediate(conn, l->identities_held);
  if (!tx) return std::move(tx).take_error();
  auto same_root =
      sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM scan_directories WHERE id=?1 AND path=?2)", {dir_id, l->root});
  if (!same_root) return std::move(same_root).take_error();
  if (!*same_root) return support::err("WINDOWS_FILE_IDENTITY_RETRY: scan root changed");
  auto version_now = sql::query_i64(conn, "PRAGMA data_version");
  if (!version_now) return std::move(version_now).take_error();
  out.locked_version = *version_now;
  if (ahead.on_locked) ahead.on_locked();
  // A look-up read on another connection while the previous batch held the lock has not seen that
  // batch's rows: it stands only where that batch wrote none of its paths.
  const bool lookup_stands = *version_now == expected && !(ahead.written_keys && share_a_key(*ahead.written_keys, l->keys));
  if (!lookup_stands) {
    VX_TRY(wfi::verify_candidates_unchanged(conn, l->set));
    VX_TRY(verify_moved_rows(conn, moved));
  }
  // The look-up's rows at the new files' paths serve the insert only if they are the rows the
  // transaction sees: nothing committed since, no row moved or folded here, every path one read.
  bool stored_paths_read = true;
  out.keys = std::move(l->keys);

  const int64_t now = fts_queue::unix_now();
  std::vector<ScannedFile> fresh;
  std::vector<ModifiedFileRecord> changed;
  std::vector<std::pair<int64_t, const ScanBatchEntry*>> identities;
  std::vector<int64_t> unchanged;
  std::unordered_set<int64_t> handled;
  std::unordered_set<std::string> fresh_keys;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ScanBatchEntry& e = entries[i];
    if (held[i]) {
      out.held.push_back(i);
      continue;
    }
    const EntryMetadata m = metadata_of(e);
    std::vector<wfi::CandidateRow>& rows = matched[i];
    const bool folded = rows.size() > 1;
    // Several stored rows that are one file fold into the first; the batch goes on with it.
    if (rows.size() > 1 && rows.front().status == "active") {
      VX_TRY_ASSIGN(bool merged, wfi::merge_path_aliases(conn, dir_id, rows, now));
      if (merged) rows.resize(1);
      out.moved_rows = true;
    }
    if (rows.empty()) {
      if (moved[i] && handled.insert(moved[i]->id).second) {
        const MovedRow& mv = *moved[i];
        out.moved_rows = true;
        const std::string name = name_of(e.path);
        auto st = conn.prepare_cached(kMoveRowSql);
        if (!st) return std::move(st).take_error();
        auto n = (*st)->execute({mv.id, e.path, name, to_pinyin_text(name), to_pinyin_text(e.path),
                                 extension_of(name), db_ops::normalize_path_key(e.path), mv.state_version,
                                 mv.old_path, mv.status, dir_id});
        if (!n) return std::move(n).take_error();
        if (*n == 0) return support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
        auto items = conn.execute("UPDATE smart_folder_items SET file_path = ?2 WHERE file_id = ?1", {mv.id, e.path});
        if (!items) return std::move(items).take_error();
        if (mv.status != "active") {
          // A row marked missing, now at the new path: it comes back through the insert's path
          // conflict rule, as a deleted row found at its own path does.
          fresh_keys.insert(wfi::scoped_path_key(e.path));
          fresh.push_back(std::move(*l->records[i]));
          ++out.modified_files;
          continue;
        }
        changed.push_back(build_modified_record(e.path, m, ExistingRow{mv.id, 0, 0, 0, mv.can_analyze}));
        ++out.modified_files;
        continue;
      }
      // The same new path twice in one batch is one row.
      if (!fresh_keys.insert(wfi::scoped_path_key(e.path)).second) {
        ++out.unchanged_files;
        continue;
      }
      fresh.push_back(std::move(*l->records[i]));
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
      // A row that holds this identity already is not written again (most rows of a rescan).
      if (e.device_inode && (folded || first.volume_serial_number != static_cast<int64_t>(e.device_inode->first) ||
                             first.file_index != static_cast<int64_t>(e.device_inode->second)))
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
      if (first.path != e.path) stored_paths_read = false;
      fresh.push_back(build_new_file_record(first.path, m));
      fresh.back().device_inode = e.device_inode;
      ++out.modified_files;
    }
  }

  std::vector<int64_t> fresh_ids;
  if (!fresh.empty()) {
    // The rows carry their identities, so no second write per row.
    const bool known = lookup_stands && stored_paths_read && !out.moved_rows;
    VX_TRY_ASSIGN(fresh_ids, db_ops::insert_files_with_tasks(conn, fresh, dir_id, "scan", job_id,
                                                             job_id ? std::optional<int64_t>(seen_at) : std::nullopt,
                                                             *support::Clock::real(), known ? &l->stored : nullptr));
  }
  if (!changed.empty()) {
    VX_TRY(update_modified_files(conn, dir_id, changed, now, job_id,
                                 job_id ? std::optional<int64_t>(seen_at) : std::nullopt));
    for (size_t i = 0; i < entries.size(); ++i)
      if (moved[i]) VX_TRY(write_identity(conn, moved[i]->id, entries[i]));
  }
  VX_TRY(write_identities(conn, identities));
  // A row given a new identity may be the one the next batch's look-up, read ahead, took for a
  // moved file by its old identity.
  if (!identities.empty()) out.moved_rows = true;
  if (job_id && !unchanged.empty()) {
    // The fence's selection read with the look-up holds where the look-up stands and this batch
    // moved or folded no row: nothing else wrote these rows or their tasks since.
    std::optional<std::vector<int64_t>> fenced;
    if (lookup_stands && !out.moved_rows) {
      fenced.emplace();
      for (int64_t id : unchanged)
        if (std::binary_search(l->fenced.begin(), l->fenced.end(), id)) fenced->push_back(id);
    }
    VX_TRY(mark_files_seen(conn, unchanged, *job_id, seen_at, fenced ? &*fenced : nullptr));
  }
  if (!fresh_ids.empty()) {
    // With the batch's own commit; a tag that cannot be bound never holds the rows back, but a full
    // disk met while binding fails the batch, as it would have failed the rows.
    auto bound = db_ops::bind_file_type_tags(conn, fresh, fresh_ids);
    if (!bound.ok() && db_ops::tags_failure_ends_batch(conn, bound.error_info())) return std::move(bound).take_error();
    if (!bound.ok()) VX_WARN(kLogTarget, "[SCANNER] Failed to bind file type tags dynamically: {}", bound.error());
  }
  auto committed = tx->commit();
  if (!committed) return std::move(committed).take_error();
  out.seen_write_elapsed = Clock::now() - t2;
  return out;
}

}  // namespace tessaro_lib::scanner::scan
