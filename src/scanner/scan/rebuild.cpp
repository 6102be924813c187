/*
 * Writes full-text tasks back into file_fts_tasks for the active files of one directory, or of
 * each scan directory in turn. The ids are listed first and cut into ranges; each range is then
 * read again and upserted under one immediate transaction, so the task states tested in the loop
 * are the ones the upsert meets. Tasks that the pipeline holds are flagged dirty instead of being
 * reset, and tasks being deleted are passed over. The all-directories call runs the
 * single-directory one, turning its errors into a flag on the result, except for a stop, which it
 * passes on.
 */
#include "scanner/scan/rebuild.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_engine/barrier.h"
#include "fts_queue/fts_queue.h"
#include "pinyin/pinyin.h"
#include "support/log.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::scan";

// A task the full-text pipeline holds keeps its status and claim and is only marked dirty.
#define VX_INFLIGHT "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"
// In DO UPDATE each right-hand side reads the row as it was before the statement, so the later
// CASEs still test the old status although status is assigned first. A 'processing' row keeps its
// status, claim and lease and gets dirty = 1; a 'done' row takes ?4, loses claim and lease and
// gets dirty = 0.
constexpr const char* kRebuildUpsert =
    "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,"
    " observed_file_state_version, metadata_visible_at, metadata_visible_state_version,"
    " metadata_visible_requested_at, scan_run_id, claim_id, lease_owner, lease_expires_at, lease_heartbeat_at,"
    " actor_dead_failures)"
    " VALUES (?1, ?2, '', ?3, ?4, NULL, ?6, 0, ?5, NULL, NULL, ?3, NULL, NULL, NULL, NULL, NULL, 0)"
    " ON CONFLICT(file_id) DO UPDATE SET dir_id = ?2, updated_at = ?3,"
    " status = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.status ELSE ?4 END,"
    " error = NULL, source = ?6,"
    " dirty = CASE WHEN " VX_INFLIGHT " THEN 1 ELSE 0 END,"
    " observed_file_state_version = CASE WHEN file_fts_tasks.status = 'processing_delete'"
    " THEN file_fts_tasks.observed_file_state_version ELSE ?5 END,"
    " metadata_visible_at = NULL, metadata_visible_state_version = NULL, metadata_visible_requested_at = ?3,"
    " scan_run_id = NULL,"
    " claim_id = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.claim_id ELSE NULL END,"
    " lease_owner = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_owner ELSE NULL END,"
    " lease_expires_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_expires_at ELSE NULL END,"
    " lease_heartbeat_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,"
    " actor_dead_failures = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.actor_dead_failures ELSE 0 END,"
    " failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL";
#undef VX_INFLIGHT

std::string replace_all(std::string s, char from, char to) {
  for (char& ch : s)
    if (ch == from) ch = to;
  return s;
}
}  // namespace

support::Result<RebuildCounts> queue_directory_rebuild(sql::Connection& conn, int64_t dir_id,
                                                      const std::function<bool()>& stopping) {
  VX_INFO(kTarget, "[SCANNER] Queueing index rebuild for dir_id={}...", dir_id);
  // time() answers -1 on failure, which becomes 0 here.
  const int64_t now = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)));
  VX_TRY_ASSIGN(std::string stored, sql::query_text(conn, "SELECT path FROM scan_directories WHERE id = ?1", {dir_id}));
  const auto root = utils::path_utils::normalize_root_prefix(stored);
  // An empty root would make the pattern a bare "%", which matches the files of every directory
  // that have no managed_dir_id.
  if (!root || root->empty()) return support::err("Directory path cannot be empty for dir_id=" + std::to_string(dir_id));
  // Stored paths may use either separator: a root of "C:\docs" gives "C:/docs%" and "C:\docs%". A
  // "_" or "%" within the root acts as a wildcard and only widens the match, which path_is_within
  // narrows again.
  const std::string slashes = replace_all(*root + "%", '\\', '/'), backslashes = replace_all(*root + "%", '/', '\\');
  // The directory's active files: its own, and those of no directory under its path.
  const std::string member =
      " f.status = 'active' AND (f.managed_dir_id = ?1 OR (f.managed_dir_id IS NULL AND (f.path LIKE ?2 OR f.path LIKE ?3)))";
  // This list only sets the batch bounds. With no ids the loop never runs and the counts stay
  // zero.
  VX_TRY_ASSIGN(auto ids, sql::query_all<int64_t>(conn, "SELECT f.id FROM files f WHERE" + member + " ORDER BY f.id",
                                                  {dir_id, slashes, backslashes},
                                                  [](sql::Statement& s) { return s.get_i64(0); }));
  // Each file with its task, read in the one statement: the loop changes only the file's own task.
  struct Candidate {
    // The members, the SELECT's columns and the type list given to read_row run in the same order;
    // change all three together.
    int64_t id = 0;
    std::string filename, path;
    int64_t can_analyze = 0, state_version = 0;
    std::string filename_pinyin;
    std::optional<std::string> status, source, failure_code;  // no status: the file has no task
  };
  RebuildCounts out;
  uint32_t metadata_visible = 0, skipped_delete = 0;
  // One transaction a batch of ids: a directory of a million files would otherwise hold the write
  // lock for half a minute, past every other writer's wait. Each batch reads its rows afresh.
  for (std::size_t at = 0; at < ids.size(); at += kRebuildBatch) {
    if (stopping && stopping()) return support::err(kRebuildStopped);
    // With 120,000 ids and batches of 50,000, at is 0, 50,000 and 100,000, and the last hi is
    // ids[119,999]. The bounds are ids, not offsets, so rows that vanished since the listing leave
    // the other batches unmoved.
    const int64_t lo = ids[at], hi = ids[std::min(at + kRebuildBatch, ids.size()) - 1];
    // Immediate takes the write lock before the SELECT, so no other writer can change a task
    // between its reading and its upsert.
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    VX_TRY_ASSIGN(auto candidates,
                  sql::query_all<Candidate>(
                      conn,
                      "SELECT f.id, f.filename, f.path, f.can_analyze, f.state_version, f.filename_pinyin,"
                      " t.status, t.source, t.failure_code FROM files f LEFT JOIN file_fts_tasks t ON t.file_id = f.id"
                      " WHERE" + member + " AND f.id BETWEEN ?4 AND ?5 ORDER BY f.id",
                      {dir_id, slashes, backslashes, lo, hi}, [](sql::Statement& s) {
                        return sql::read_row<Candidate, int64_t, std::string, std::string, int64_t, int64_t,
                                             std::string, std::optional<std::string>, std::optional<std::string>,
                                             std::optional<std::string>>(s);
                      }));
    for (const auto& f : candidates) {
      // The LIKE patterns also let through a sibling that only shares the prefix ("/data" and "/database").
      if (!path_is_within(f.path, *root)) continue;
      // Runs before the delete check, so a file whose task is skipped below still gets its pinyin.
      if (f.filename_pinyin.empty() && !f.filename.empty())
        VX_TRY(conn.execute("UPDATE files SET filename_pinyin = ?1, path_pinyin = ?2 WHERE id = ?3",
                            {scanner::to_pinyin_text(f.filename), scanner::to_pinyin_text(f.path), f.id}));
      const bool has_task = f.status.has_value();
      // The upsert does not count 'pending_delete' as in flight: it would overwrite that status
      // with 'pending' or 'done' and lose the deletion.
      if (has_task && (*f.status == "pending_delete" || *f.status == "processing_delete")) {
        ++skipped_delete;
        continue;
      }
      const bool analysable = f.can_analyze != 0;
      const bool retry = has_task && (*f.status == "processing" || *f.status == "committing" ||
                                      f.failure_code.value_or("") == "FTS_EXTRACTION_PANIC");
      const std::string source = fts_queue::merge_task_source(has_task ? f.source : std::nullopt,
                                                              retry ? "manual_rebuild_retry" : "manual_rebuild");
      VX_TRY(conn.execute(kRebuildUpsert, {f.id, dir_id, now, std::string(analysable ? "pending" : "done"),
                                           f.state_version, source}));
      // Counts by can_analyze alone, so a task in flight is included although the upsert left its
      // status as it was.
      if (analysable)
        ++out.pending_fts;
      else
        ++metadata_visible;
      ++out.marked;
    }
    VX_TRY(tx.commit());
  }
  VX_INFO(kTarget,
          "[SCANNER] Index rebuild queued for dir {}: marked={}, metadata_visible={}, queued_for_fts={}, "
          "skipped_delete_tasks={}",
          dir_id, out.marked, metadata_visible, out.pending_fts, skipped_delete);
  return out;
}

support::Result<std::vector<DirectoryRebuild>> rebuild_all_directory_indexes(sql::Connection& conn,
                                                                         const std::function<bool()>& stopping) {
  VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories(conn));
  std::vector<DirectoryRebuild> out;
  for (const auto& d : dirs) {
    if (stopping && stopping()) return support::err(kRebuildStopped);
    DirectoryRebuild r{d.id, {}};
    auto counts = queue_directory_rebuild(conn, d.id, stopping);
    // A stop is told from a failure by its error text. The results gathered so far are dropped,
    // but batches already committed stay queued.
    if (!counts.ok() && counts.error() == kRebuildStopped) return support::err(kRebuildStopped);
    if (counts.ok()) {
      r.counts = *counts;
    } else {
      // The counts stay zero even if earlier batches of this directory were committed, so a sum
      // over the results can be lower than the number of rows queued.
      r.failed = true;
      VX_ERROR(kTarget, "[SCANNER] Failed to rebuild index for dir {}: {}", d.id, counts.error());
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace tessaro_lib::scanner::scan
