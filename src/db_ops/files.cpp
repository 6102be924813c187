#include "db_ops/files.h"

#include <array>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <nlohmann/json.hpp>

#include "db_ops/directories.h"
#include "fts_queue/fts_queue.h"
#include "ext_registry.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::db_ops {
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::db_ops";

// The parameters of one new file row.
constexpr int kNewRowParams = 18;

// `rows` copies of one row's VALUES text, each with parameters of its own: `row(p)` writes a row,
// p(k) naming its k-th parameter (from 1), numbered after the `shared` ones all rows use.
template <class Row>
std::string values_rows(size_t rows, int per_row, int shared, Row row) {
  std::string sql = "VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    const int base = shared + static_cast<int>(r) * per_row;
    const auto p = [base](int k) { return "?" + std::to_string(base + k); };
    if (r) sql += ",\n       ";
    sql += "(" + row(p) + ")";
  }
  return sql;
}

// Paths without a row, inside the caller's transaction: the plain insert, `rows` rows in one
// statement. SQLite writes it about three times as fast as the upsert with RETURNING below, whose
// insert branch it equals. Several rows a statement keep its cursors open from row to row: a key
// past the end of its index (the row ids, and most of the scan's keys, which grow with them) is
// placed without a descent from the root, and the statement's own costs are paid once.
std::string new_rows_sql(size_t rows) {
  return "INSERT INTO files (path, filename, filename_pinyin, path_pinyin, extension, size, file_hash,\n"
         "                   modified_at, keywords, created_at, accessed_at, status, can_analyze,\n"
         "                   created_at_db, modified_at_db, managed_dir_id, last_seen_scan_job_id,\n"
         "                   last_seen_at, deleted_reason, scoped_path_key, volume_serial_number, file_index)\n" +
         values_rows(rows, kNewRowParams, 0, [](const auto& p) {
           std::string row;
           for (int k = 1; k <= 11; ++k) row += p(k) + ", ";
           return row + "'active', " + p(12) + ", datetime('now'), datetime('now'), " + p(13) + ", " + p(14) + ", " +
                  p(15) + ", NULL, " + p(16) + ", " + p(17) + ", " + p(18);
         });
}

// Rows a statement of new file rows, of tasks or of tags takes: a batch is written by the largest
// that fit, at most seven of each smaller size after the largest. 64 keeps nearly all of the gain of
// 256 (3 % more instructions a row) at a quarter of the memory: each connection that writes keeps
// the statements prepared, and a statement of many rows keeps, while it runs, a journal in memory
// of every page it changes, to undo itself alone if a row fails. Only a batch's last 63 rows or
// fewer take the smaller sizes: one size of 8 in place of 16 and 4 keeps about 180 KB less prepared
// on each writing connection (the task statement's triggers are most of it, 130-150 KB a size), for
// about 0.1 ms more a 4,000-file batch; single rows alone would cost 1-3 ms more a batch.
constexpr std::array<size_t, 3> kRowsAtOnce{64, 8, 1};

// The step of kRowsAtOnce for the next statement of `left` rows.
size_t rows_step(size_t left) {
  size_t step = 0;
  while (kRowsAtOnce[step] > left) ++step;
  return step;
}

// The statement Build makes for kRowsAtOnce[step] rows, built once.
template <std::string (*Build)(size_t)>
const std::string& sql_for_step(size_t step) {
  static const std::array<std::string, kRowsAtOnce.size()> sql = [] {
    std::array<std::string, kRowsAtOnce.size()> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = Build(kRowsAtOnce[i]);
    return out;
  }();
  return sql[step];
}

// The upsert of one row: its insert branch is the new-row statement's own, so both write the
// same columns.
const std::string& file_row_sql() {
  static const std::string sql = new_rows_sql(1) +
    "\nON CONFLICT(path) DO UPDATE SET\n"
    "    filename = excluded.filename,\n"
    "    filename_pinyin = excluded.filename_pinyin,\n"
    "    path_pinyin = excluded.path_pinyin,\n"
    "    extension = excluded.extension,\n"
    "    size = excluded.size,\n"
    "    file_hash = excluded.file_hash,\n"
    "    modified_at = excluded.modified_at,\n"
    "    keywords = excluded.keywords,\n"
    "    created_at = excluded.created_at,\n"
    "    accessed_at = excluded.accessed_at,\n"
    "    status = 'active',\n"
    "    can_analyze = excluded.can_analyze,\n"
    "    modified_at_db = CASE WHEN files.modified_at != excluded.modified_at\n"
    "                            OR files.size != excluded.size\n"
    "                            OR files.status != 'active'\n"
    "                          THEN datetime('now') ELSE files.modified_at_db END,\n"
    "    managed_dir_id = COALESCE(excluded.managed_dir_id, files.managed_dir_id),\n"
    "    last_seen_scan_job_id = COALESCE(excluded.last_seen_scan_job_id, files.last_seen_scan_job_id),\n"
    "    last_seen_at = COALESCE(excluded.last_seen_at, files.last_seen_at),\n"
    "    deleted_reason = NULL,\n"
    "    scoped_path_key = excluded.scoped_path_key,\n"
    // A record without an identity leaves the stored one.
    "    volume_serial_number = COALESCE(excluded.volume_serial_number, files.volume_serial_number),\n"
    "    file_index = COALESCE(excluded.file_index, files.file_index),\n"
    "    state_version = files.state_version + 1\n"
    "RETURNING id, state_version";
  return sql;
}

#define VX_INFLIGHT "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"

// The parameters of one task row: file id, status, source, observed version.
constexpr int kTaskParams = 4;

// The batch's tasks, `rows` to a statement, ?1 the directory, ?2 the time, ?3 the scan job: a
// statement on the task table pays a fixed cost for its triggers once, however many rows it
// writes, and that cost is about that of the insert itself. The rows are bound, not read out of
// one JSON text with a parse for each field.
std::string task_rows_sql(size_t rows) {
  return "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,\n"
         "                            observed_file_state_version, metadata_visible_at,\n"
         "                            metadata_visible_state_version, metadata_visible_requested_at,\n"
         "                            scan_run_id, claim_id, lease_owner, lease_expires_at,\n"
         "                            lease_heartbeat_at, actor_dead_failures)\n" +
         values_rows(rows, kTaskParams, 3, [](const auto& p) {
           return p(1) + ", ?1, '', ?2, " + p(2) + ", NULL, " + p(3) + ", 0, " + p(4) +
                  ", NULL, NULL, ?2, ?3, NULL, NULL, NULL, NULL, 0";
         }) +
         "\nON CONFLICT(file_id) DO UPDATE SET\n"
         "    dir_id = ?1,\n"
         "    updated_at = ?2,\n"
         "    status = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.status\n"
         "                  WHEN excluded.status = 'done' THEN 'done' ELSE 'pending' END,\n"
         "    error = NULL,\n"
         "    source = excluded.source,\n"
         "    dirty = CASE WHEN " VX_INFLIGHT " THEN 1 ELSE file_fts_tasks.dirty END,\n"
         "    failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL,\n"
         "    observed_file_state_version = excluded.observed_file_state_version,\n"
         "    metadata_visible_at = NULL, metadata_visible_state_version = NULL,\n"
         "    metadata_visible_requested_at = ?2,\n"
         "    scan_run_id = ?3,\n"
         "    claim_id = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.claim_id ELSE NULL END,\n"
         "    lease_owner = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_owner ELSE NULL END,\n"
         "    lease_expires_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_expires_at ELSE NULL END,\n"
         "    lease_heartbeat_at = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.lease_heartbeat_at ELSE NULL END,\n"
         "    actor_dead_failures = CASE WHEN " VX_INFLIGHT " THEN file_fts_tasks.actor_dead_failures ELSE 0 END";
}

// File type tags, `rows` [file id, tag id] pairs to a statement; a pair already bound stays.
std::string tag_rows_sql(size_t rows) {
  return "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source)\n" +
         values_rows(rows, 2, 0, [](const auto& p) { return p(1) + ", " + p(2) + ", 'system'"; });
}

std::optional<int64_t> identity_part(const ScannedFile& f, bool device) {
  if (!f.device_inode) return std::nullopt;
  return static_cast<int64_t>(device ? f.device_inode->first : f.device_inode->second);
}

std::string keywords_json(const std::vector<std::string>& kw) {
  // Scanned files carry none; the common case needs no JSON writer.
  if (kw.empty()) return "[]";
  try {
    return nlohmann::json(kw).dump();
  } catch (...) {
    // Keywords that are not valid text cannot be written as JSON.
    return "[]";
  }
}

}  // namespace

namespace {

// Whether a row at a path may be set active again: {id, status, task status} of the stored row.
Status restore_allowed(int64_t id, const std::string& status, const std::optional<std::string>& task) {
  if (status != "deleted" && status != "pending_delete") return {};
  // No task: the row outlived its removal from the index (a file that may come back), so
  // nothing is in flight that a revival could race.
  if (!task) return {};
  const std::string& t = *task;
  if (t == "pending_delete") return {};
  if (t == "processing_delete" || t == "committing")
    return support::err("PROCESSING_DELETE_IN_FLIGHT|file_id=" + std::to_string(id));
  return support::err("DELETED_FILE_RESTORE_REQUIRES_PENDING_DELETE|file_id=" + std::to_string(id));
}

}  // namespace

Result<StoredRows> stored_rows_at(sql::Connection& conn, const std::vector<std::string>& paths) {
  nlohmann::json valid = nlohmann::json::array();
  // A path that is not valid text is checked on its own (see insert_files_with_tasks).
  for (const auto& p : paths)
    if (support::text::is_valid_utf8(p)) valid.push_back(p);
  VX_TRY_ASSIGN(auto rows, (sql::query_all<std::tuple<std::string, std::int64_t, std::string, std::optional<std::string>>>(
                               conn,
                               "SELECT f.path, f.id, f.status, t.status\n"
                               "  FROM json_each(?1) j JOIN files f ON f.path = j.value\n"
                               "  LEFT JOIN file_fts_tasks t ON t.file_id = f.id",
                               {valid.dump()}, [](const sql::Statement& st) {
                                 return sql::read_columns<std::string, std::int64_t, std::string,
                                                          std::optional<std::string>>(st);
                               })));
  StoredRows out;
  for (auto& [path, id, status, task] : rows) out.emplace(std::move(path), StoredRow{id, std::move(status), std::move(task)});
  return out;
}

namespace {

// The current task sources of the given file ids, read in one statement.
Result<std::map<int64_t, std::optional<std::string>>> task_sources_of(sql::Connection& conn,
                                                                     const std::vector<int64_t>& ids) {
  VX_TRY_ASSIGN(auto rows, (sql::query_all<std::pair<std::int64_t, std::optional<std::string>>>(
                               conn,
                               "SELECT file_id, source FROM file_fts_tasks\n"
                               " WHERE file_id IN (SELECT value FROM json_each(?1))",
                               {nlohmann::json(ids).dump()}, [](const sql::Statement& st) {
                                 return sql::read_row<std::pair<std::int64_t, std::optional<std::string>>,
                                                      std::int64_t, std::optional<std::string>>(st);
                               })));
  return std::map<int64_t, std::optional<std::string>>(std::make_move_iterator(rows.begin()),
                                                       std::make_move_iterator(rows.end()));
}

}  // namespace

Status check_restore_allowed(sql::Connection& conn, std::string_view path) {
  VX_TRY_ASSIGN(
      auto st,
      conn.prepare_cached(
          "SELECT f.id, f.status, t.status\n         FROM files f\n         LEFT JOIN file_fts_tasks t ON t.file_id = "
          "f.id\n         WHERE f.path = ?1"));
  VX_TRY(st->bind_all({std::string(path)}));
  VX_TRY_ASSIGN(auto r, st->step());
  if (!r) return {};
  VX_TRY_ASSIGN(auto row, (sql::read_columns<std::int64_t, std::string, std::optional<std::string>>(*st)));
  const auto& [id, status, task] = row;
  return restore_allowed(id, status, task);
}

Result<std::vector<int64_t>> insert_files_with_tasks(sql::Connection& conn, const std::vector<ScannedFile>& files,
                                                     std::optional<int64_t> dir_id, std::string_view source,
                                                     std::optional<int64_t> scan_job_id,
                                                     std::optional<int64_t> last_seen_at,
                                                     const support::Clock& clock, const StoredRows* known) {
  std::vector<int64_t> ids;
  if (files.empty()) return ids;
  const int64_t now = clock.unix_time_secs();
  const int64_t seen = last_seen_at.value_or(now);
  // Called for every scan batch: kept prepared, and borrowed once for the batch.
  VX_TRY_ASSIGN(auto file_cached, conn.prepare_cached(file_row_sql()));
  sql::Statement& file_st = *file_cached;
  ids.reserve(files.size());
  // A task row is written after its file row, and read before, by its own file only: the
  // batch's tasks go after the files.
  // The rows at the batch's paths are read once; a path that comes twice is checked again after
  // its first write, as that write may have revived the row.
  StoredRows read;
  if (!known) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(f.path);
    VX_TRY_ASSIGN(read, stored_rows_at(conn, paths));
  }
  const StoredRows& stored = known ? *known : read;
  std::set<std::string_view> written;
  // The id and the version each row has now: a plain insert leaves the column's default, 0, so
  // its task needs no look-up of its row.
  std::vector<std::pair<int64_t, int64_t>> rows;
  // Only a row the upsert wrote can have a task already: a plain insert's id is past every id
  // there has been (the ids never repeat) and a task row goes with its file row (the cascade).
  // Were either broken (a repaired database), the task insert's conflict clause still settles it.
  std::vector<int64_t> upserted;
  rows.reserve(files.size());
  // Without the caller's transaction another writer could add a path after the read above.
  const bool locked = !conn.is_autocommit();
  // New rows wait here until a row that is not one, or the end: the ids keep the batch's order.
  std::vector<const ScannedFile*> fresh;
  const auto insert_fresh = [&]() -> Status {
    for (size_t at = 0; at < fresh.size();) {
      const size_t step = rows_step(fresh.size() - at);
      const size_t n = kRowsAtOnce[step];
      VX_TRY_ASSIGN(auto st, conn.prepare_cached(sql_for_step<new_rows_sql>(step)));
      sql::Params params;
      params.reserve(n * kNewRowParams);
      for (size_t r = at; r < at + n; ++r) {
        const ScannedFile& f = *fresh[r];
        params.emplace_back(f.path);
        params.emplace_back(f.filename);
        params.emplace_back(f.filename_pinyin);
        params.emplace_back(f.path_pinyin);
        params.emplace_back(f.extension);
        params.emplace_back(f.size);
        params.emplace_back(f.file_hash);
        params.emplace_back(f.modified_at);
        params.emplace_back(keywords_json(f.keywords));
        params.emplace_back(f.created_at);
        params.emplace_back(f.accessed_at);
        params.emplace_back(f.can_analyze);
        params.emplace_back(dir_id);
        params.emplace_back(scan_job_id);
        params.emplace_back(seen);
        params.emplace_back(normalize_path_key(f.path));
        params.emplace_back(identity_part(f, true));
        params.emplace_back(identity_part(f, false));
      }
      // The bound copies of the rows' texts are let go with them, not kept by the cached statement.
      auto ex = st->execute(params);
      st->clear_bindings();
      if (!ex) return std::move(ex).take_error();
      // One statement's rows take consecutive ids, the last of them last: the ids come from
      // AUTOINCREMENT, each past the largest yet, no trigger on files inserts rows of its own,
      // and the caller's transaction holds the write lock, so no other writer comes between.
      // The rows at both ends confirm it; otherwise the batch fails rather than tie tasks to
      // wrong files.
      const int64_t last = conn.last_insert_rowid();
      const int64_t first = last - static_cast<int64_t>(n) + 1;
      VX_TRY_ASSIGN(auto ends, conn.prepare_cached("SELECT (SELECT path FROM files WHERE id = ?1),\n"
                                                   "       (SELECT path FROM files WHERE id = ?2)"));
      auto seen_paths = sql::statement_query_row<std::pair<std::optional<std::string>, std::optional<std::string>>>(
          *ends, {first, last}, [](sql::Statement& s) {
            return sql::read_row<std::pair<std::optional<std::string>, std::optional<std::string>>,
                                 std::optional<std::string>, std::optional<std::string>>(s);
          });
      if (!seen_paths) return std::move(seen_paths).take_error();
      if (seen_paths->first != fresh[at]->path || seen_paths->second != fresh[at + n - 1]->path)
        return support::err("FILE_ROW_IDS_NOT_CONSECUTIVE|first=" + std::to_string(first) +
                            "|last=" + std::to_string(last));
      for (size_t r = 0; r < n; ++r) {
        rows.emplace_back(first + static_cast<int64_t>(r), 0);
        ids.push_back(first + static_cast<int64_t>(r));
      }
      at += n;
    }
    fresh.clear();
    return {};
  };
  for (const auto& f : files) {
    const bool again = !written.insert(f.path).second || !support::text::is_valid_utf8(f.path);
    const auto it = again ? stored.end() : stored.find(f.path);
    if (!again && it == stored.end() && locked) {
      fresh.push_back(&f);
      continue;
    }
    // The check reads the rows written before it.
    VX_TRY(insert_fresh());
    if (again) {
      VX_TRY(check_restore_allowed(conn, f.path));
    } else if (it != stored.end()) {
      const auto& [id, status, task] = it->second;
      VX_TRY(restore_allowed(id, status, task));
    }
    std::string key = normalize_path_key(f.path);
    auto row = sql::statement_query_row<std::pair<int64_t, int64_t>>(
        file_st,
        {f.path, f.filename, f.filename_pinyin, f.path_pinyin, f.extension, f.size, f.file_hash, f.modified_at,
         keywords_json(f.keywords), f.created_at, f.accessed_at, f.can_analyze, dir_id, scan_job_id, seen, key,
         identity_part(f, true), identity_part(f, false)},
        [](sql::Statement& s) { return sql::read_row<std::pair<int64_t, int64_t>, std::int64_t, std::int64_t>(s); });
    if (!row) return std::move(row).take_error();
    rows.emplace_back(row->first, row->second);
    ids.push_back(row->first);
    upserted.push_back(row->first);
  }
  VX_TRY(insert_fresh());
  if (dir_id) {
    // The file rows' writes leave the task table as it was, so its sources are read once.
    std::map<int64_t, std::optional<std::string>> sources;
    if (!upserted.empty()) {
      VX_TRY_ASSIGN(sources, task_sources_of(conn, upserted));
    }
    for (size_t at = 0; at < files.size();) {
      const size_t step = rows_step(files.size() - at);
      const size_t n = kRowsAtOnce[step];
      VX_TRY_ASSIGN(auto task_st, conn.prepare_cached(sql_for_step<task_rows_sql>(step)));
      sql::Params params{*dir_id, now, scan_job_id};
      params.reserve(3 + n * kTaskParams);
      for (size_t i = at; i < at + n; ++i) {
        const auto [id, version] = rows[i];
        auto it = sources.find(id);
        const std::optional<std::string> existing = it == sources.end() ? std::nullopt : it->second;
        params.emplace_back(id);
        params.emplace_back(files[i].can_analyze ? "pending" : "done");
        params.emplace_back(fts_queue::merge_task_source(existing, source));
        params.emplace_back(version);
      }
      auto ex = task_st->execute(params);
      task_st->clear_bindings();
      if (!ex) return std::move(ex).take_error();
      at += n;
    }
  }
  return ids;
}

Result<std::vector<int64_t>> batch_insert_files_on(sql::Connection& conn, sql::Connection* tag_conn,
                                                   const std::vector<ScannedFile>& files, int64_t dir_id,
                                                   std::string_view source, std::optional<int64_t> scan_job_id,
                                                   std::optional<int64_t> last_seen_at, const support::Clock& clock) {
  if (files.empty()) return std::vector<int64_t>{};
  if (source != "scan" && source != "rescan") {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT active_scan_job_id FROM scan_directories\n                     WHERE "
                                        "id = ?1 AND active_scan_job_id IS "
                                        "NOT NULL"));
    VX_TRY(st.bind_all({dir_id}));
    VX_TRY_ASSIGN(auto r, st.step());
    if (r) {
      VX_TRY_ASSIGN(auto job, st.get_i64(0));
      return support::err("ACTIVE_SCAN_JOB_BARRIER|dir_id=" + std::to_string(dir_id) +
                          "|job_id=" + std::to_string(job));
    }
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(std::vector<int64_t> ids,
                insert_files_with_tasks(conn, files, dir_id, source, scan_job_id, last_seen_at, clock));
  VX_TRY(tx.commit());
  if (tag_conn) {
    auto bound = bind_file_type_tags(*tag_conn, files, ids);
    if (!bound.ok()) VX_WARN(kTarget, "[DB] Failed to bind file type tags dynamically: {}", bound.error());
  }
  VX_DEBUG(kTarget, "[DB] Batch inserted {} files with keywords", files.size());
  return ids;
}

bool tags_failure_ends_batch(const sql::Connection& conn, const support::Error& e) {
  // SQLite may roll the whole transaction back on these, and a write after them fails the same way.
  constexpr int kIoErr = 10, kNoMem = 7;
  return conn.is_autocommit() || e.is_full() || (e.is_sqlite() && (e.primary == kIoErr || e.primary == kNoMem));
}

Status bind_file_type_tags(sql::Connection& conn, const std::vector<ScannedFile>& files, const std::vector<int64_t>& ids) {
  // Inside the caller's transaction the tags commit with the rows they belong to. Alone, the write
  // lock is taken first: a deferred read snapshot that another writer overtakes makes every insert
  // of the batch fail with a stale snapshot.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto tag_cached, conn.prepare_cached("SELECT id FROM tags WHERE name = ? AND tag_category = 'file_type'"));
  sql::Statement& tag_st = *tag_cached;
  std::map<std::string, int64_t> tag_ids;
  size_t n = std::min(files.size(), ids.size());
  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<std::string> tag = ext_registry::lookup_entry(files[i].extension);
    if (!tag) continue;
    if (auto it = tag_ids.find(*tag); it != tag_ids.end()) {
      pairs.emplace_back(ids[i], it->second);
    } else {
      auto r = sql::statement_query_row<int64_t>(tag_st, {*tag}, [](sql::Statement& s) { return s.get_i64(0); });
      if (!r) continue;
      tag_ids[*tag] = *r;
      pairs.emplace_back(ids[i], *r);
    }
  }
  // Statements of many rows, in the batch's order. Should one fail on a pair of its own (a
  // constraint), its pairs and those after it go one to a statement, so that the pairs before the
  // failing one keep their tags and the error names its file. The database's own failure comes back
  // as it came, with nothing written after it.
  bool one_by_one = false;
  for (size_t at = 0; at < pairs.size();) {
    const size_t step = one_by_one ? kRowsAtOnce.size() - 1 : rows_step(pairs.size() - at);
    const size_t rows = kRowsAtOnce[step];
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(sql_for_step<tag_rows_sql>(step)));
    sql::Params params;
    params.reserve(2 * rows);
    for (size_t i = at; i < at + rows; ++i) {
      params.emplace_back(pairs[i].first);
      params.emplace_back(pairs[i].second);
    }
    auto ex = st->execute(params);
    st->clear_bindings();
    if (!ex) {
      if (tags_failure_ends_batch(conn, ex.error_info())) return std::move(ex).take_error();
      if (rows == 1)
        return support::err("bind_file_type_tags: file " + std::to_string(pairs[at].first) + ": " + ex.error());
      one_by_one = true;
      continue;
    }
    at += rows;
  }
  return tx ? tx->commit() : Status();
}

Result<bool> mark_file_deleted(sql::Connection& conn, int64_t file_id, int64_t dir_id, std::string_view reason,
                               std::string_view source, int64_t now, std::string_view current_status,
                               int64_t expected_state_version) {
  if (current_status != "active") return false;
  // Cached: the statements on `files` compile its triggers, and cleanups run them per row.
  VX_TRY_ASSIGN(auto mark, conn.prepare_cached(
                               "UPDATE files\n         SET status = 'deleted',\n             deleted_reason = ?2,\n"
                               "             state_version = state_version + 1,\n             modified_at_db = datetime('now')\n"
                               "         WHERE id = ?1\n           AND status = ?3\n           AND state_version = ?4"));
  VX_TRY_ASSIGN(auto up, mark->execute({file_id, std::string(reason), std::string(current_status), expected_state_version}));
  if (up == 0) return false;
  VX_TRY_ASSIGN(auto version, conn.prepare_cached("SELECT state_version FROM files WHERE id = ?1"));
  VX_TRY_ASSIGN(auto v, sql::statement_query_row<int64_t>(*version, {file_id}, [](sql::Statement& s) { return s.get_i64(0); }));
  // A file that is only missing keeps its tags for its return.
  if (!fts_queue::is_returnable_deletion(reason)) {
    VX_TRY_ASSIGN(auto untag, conn.prepare_cached("DELETE FROM file_tags WHERE file_id = ?1"));
    VX_TRY(untag->execute({file_id}));
  }
  VX_TRY(fts_queue::enqueue_delete_task(conn, file_id, dir_id, now, source, v));
  return true;
}

bool files_seen_on_volume(sql::Connection& conn, int64_t dir_id, uint64_t device) {
  auto seen = sql::query_bool(
      conn, "SELECT EXISTS(SELECT 1 FROM files WHERE managed_dir_id = ?1 AND volume_serial_number = ?2)",
      {dir_id, static_cast<int64_t>(device)});
  return seen.ok() && *seen;
}

Result<std::vector<std::pair<int64_t, std::string>>> read_scan_directory_rows(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT id, path FROM scan_directories"));
  std::vector<std::pair<int64_t, std::string>> out;
  for (;;) {
    VX_TRY_ASSIGN(bool more, st->step());
    if (!more) break;
    auto row = sql::read_row<std::pair<int64_t, std::string>, std::int64_t, std::string>(*st);
    // A row that cannot be read owns nothing; the other directories still do.
    if (row) out.push_back(std::move(row).value());
  }
  return out;
}

Result<std::vector<ResolvedFile>> resolve_file_infos_on(sql::Connection& conn, const std::vector<int64_t>& ids) {
  std::vector<ResolvedFile> out;
  if (ids.empty()) return out;
  VX_TRY_ASSIGN(auto dirs, read_scan_directory_rows(conn));
  for (int64_t id : ids) {
    auto row = sql::connection_query_row<ResolvedFile>(
        conn, "SELECT path, status, state_version FROM files WHERE id = ? AND status = 'active'", {id},
        [id](sql::Statement& s) -> sql::SqlResult<ResolvedFile> {
          ResolvedFile f;
          f.file_id = id;
          VX_TRY_ASSIGN(auto p, s.get_text(0));
          VX_TRY_ASSIGN(auto st, s.get_text(1));
          VX_TRY_ASSIGN(auto v, s.get_i64(2));
          f.path = p;
          f.status = st;
          f.state_version = v;
          return f;
        });
    if (!row) {
      VX_WARN(kTarget, "[resolve_file_infos] 没有找到文件 id={}: {}", id, row.error());
      continue;
    }
    // The owner is the deepest directory that contains the file, on a separator boundary.
    if (auto owner = pick_owning_directory(row->path, dirs)) row->dir_id = owner->first;
    out.push_back(std::move(row).value());
  }
  return out;
}

}  // namespace tessaro_lib::db_ops
