/*
 * Keeps the managed directories and the ownership of files in step while directories come and go.
 * Adding resolves the path, checks it against the enabled directories, takes over the files of
 * confirmed children and queues a first scan; removing hands files to the deepest remaining owner
 * or marks them deleted. Both do their writes in one transaction and call membership_changed only
 * after the commit. The helpers that move files and change jobs open no transaction themselves and
 * rely on the caller's. Files are matched by path in two steps: a wide LIKE in SQL, then an exact
 * test in C++.
 */
#include "db_ops/directories.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "utils/path_utils.h"
#include "support/text.h"

namespace tessaro_lib::db_ops {
namespace sql = support::sqlite;
namespace pu = utils::path_utils;

std::string canonical_directory_path(std::string_view path) {
  std::string p(path);
  // With a null buffer realpath allocates the answer itself, so it is copied and then freed here.
  // A path that does not exist gives null and keeps its own text.
  char* real = ::realpath(p.c_str(), nullptr);
  if (real) {
    p = real;
    std::free(real);
  }
  return display_path_text(p);
}

namespace {

// Ranks directories that contain the same path: the longer the normalized root, the deeper the
// directory. A path without a normalized root ranks as 0.
size_t root_len(std::string_view p) {
  auto r = pu::normalize_root_prefix(p);
  return r ? r->size() : 0;
}

// is_same_or_under also holds for equal paths; together with this test it means strictly inside.
bool root_forms_differ(std::string_view a, std::string_view b) {
  return pu::normalize_root_prefix(a) != pu::normalize_root_prefix(b);
}

Result<std::vector<std::pair<int64_t, std::string>>> id_paths(Connection& conn, std::string_view q,
                                                              const sql::Params& params) {
  return sql::query_all<std::pair<int64_t, std::string>>(conn, q, params, [](sql::Statement& st) {
    return sql::read_row<std::pair<int64_t, std::string>, std::int64_t, std::string>(st);
  });
}

// The enabled managed directories, by id.
Result<std::vector<CoveredChild>> enabled_directories(Connection& conn) {
  return sql::query_all<CoveredChild>(
      conn, "SELECT path, id, active_scan_job_id FROM scan_directories WHERE enabled = 1 ORDER BY id", {},
      [](sql::Statement& s) {
        return sql::read_row<CoveredChild, std::string, std::int64_t, std::optional<std::int64_t>>(s);
      });
}

}  // namespace

std::string display_path_text(std::string_view text) { return pu::display_path_text(support::text::utf8_lossy(text)); }

// The escape character has to be escaped as well, or a '!' in a path would swallow the character
// after it. For example a_b% becomes a!_b!%%, where only the last % is a wildcard. No separator is
// added, so the pattern for /a/b also matches /a/bc/x, and callers must test the rows again with
// is_same_or_under.
std::string like_prefix_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string scan_directory_json(const ScanDirectory& d) {
  // ordered_json keeps the keys in the order written here, where plain json would sort them. Empty
  // optionals are written as null, so all five keys are present in the output.
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["path"] = d.path;
  j["enabled"] = d.enabled;
  j["last_scan_at"] = d.last_scan_at ? nlohmann::ordered_json(*d.last_scan_at) : nlohmann::ordered_json(nullptr);
  j["dir_key"] = d.dir_key ? nlohmann::ordered_json(*d.dir_key) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

// Reads by position: id, path, enabled, last_scan_at, dir_key. Both SELECTs that feed it must keep
// that column order. Any stored enabled value other than 1 reads as false.
Result<ScanDirectory> read_scan_directory_row(sql::Statement& st) {
  ScanDirectory d;
  VX_TRY_ASSIGN(auto id, st.get_i64(0));
  d.id = id;
  VX_TRY_ASSIGN(auto path, st.get_text(1));
  d.path = display_path_text(path);
  VX_TRY_ASSIGN(auto en, st.get_i64(2));
  d.enabled = en == 1;
  VX_TRY_ASSIGN(auto last, st.get_opt_text(3));
  d.last_scan_at = last;
  VX_TRY_ASSIGN(auto key, st.get_opt_text(4));
  d.dir_key = key;
  return d;
}

Result<std::vector<ScanDirectory>> list_scan_directories(Connection& conn) {
  VX_TRY_ASSIGN(auto st,
                conn.prepare("SELECT id, path, enabled, last_scan_at, dir_key FROM scan_directories ORDER BY id"));
  std::vector<ScanDirectory> out;
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) break;
    VX_TRY_ASSIGN(auto d, read_scan_directory_row(st));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::optional<ScanDirectory>> get_scan_directory(Connection& conn, int64_t id) {
  VX_TRY_ASSIGN(auto st,
                conn.prepare("SELECT id, path, enabled, last_scan_at, dir_key FROM scan_directories WHERE id = ?1"));
  VX_TRY(st.bind_all({id}));
  VX_TRY_ASSIGN(auto r, st.step());
  // No such id is a success with an empty optional; an error means the query itself failed.
  if (!r) return std::optional<ScanDirectory>();
  VX_TRY_ASSIGN(auto d, read_scan_directory_row(st));
  return std::optional<ScanDirectory>(std::move(d));
}

// The stamp comes from SQLite's own clock, as UTC text with milliseconds, not from support::Clock.
// An unknown id updates nothing and still returns success.
Status touch_last_scan_at(Connection& conn, int64_t id) {
  VX_TRY(
      conn.execute("UPDATE scan_directories\n         SET last_scan_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n       "
                   "  WHERE id = ?",
                   {id}));
  return {};
}

Result<int64_t> insert_scan_directory(Connection& conn, std::string_view path, bool cover_confirmed,
                                      const std::function<void()>& membership_changed, const support::Clock& clock) {
  struct ::stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return support::err("ERROR_DIR_NOT_FOUND");
  // Only a directory can be managed; a file here would never be walked.
  if (!S_ISDIR(st.st_mode)) return support::err("ERROR_DIR_NOT_FOUND");
  const std::string n = canonical_directory_path(path);

  // A confirmed cover reads job rows and then cancels them, so it takes the write lock at the
  // start and no other writer can change those rows in between. Without confirmation the lock is
  // left until the first write, since the call may well end in a refusal.
  VX_TRY_ASSIGN(
      auto tx, sql::Transaction::begin(conn, cover_confirmed ? sql::TxBehavior::Immediate : sql::TxBehavior::Deferred));
  // Lives outside the lambda because the decision to call membership_changed after the commit
  // depends on it.
  std::vector<CoveredChild> covered;
  auto body = [&]() -> Result<int64_t> {
    // This check sees disabled rows too, while the nesting checks below look at enabled
    // directories only.
    VX_TRY_ASSIGN(auto exists, sql::query_bool(conn, "SELECT COUNT(*) > 0 FROM scan_directories WHERE path = ?", {n}));
    if (exists) return support::err("ERROR_DIR_EXISTS");

    VX_TRY_ASSIGN(auto rows, enabled_directories(conn));
    for (auto& row : rows) {
      // Stored paths are resolved again, since links on disk may have changed after they were
      // saved. With /data managed, adding /data/photos is refused as ERROR_PARENT_MANAGED|/data;
      // with /data/photos managed, adding /data puts it in covered.
      std::string e = canonical_directory_path(row.path);
      bool differ = root_forms_differ(n, e);
      if (pu::is_same_or_under(n, e) && differ) return support::err("ERROR_PARENT_MANAGED|" + row.path);
      if (pu::is_same_or_under(e, n) && differ) covered.push_back(row);
    }
    // Nothing has been written at this point. The message carries the stored path of each child
    // after a '|', so the caller can show them and ask again with cover_confirmed set.
    if (!covered.empty() && !cover_confirmed) {
      std::string msg = "ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION";
      for (auto& c : covered) msg += "|" + c.path;
      return support::err(msg);
    }
    std::vector<int64_t> jobs;
    // Collected before the first write, so a busy child refuses the whole add while the tables are
    // still untouched.
    if (!covered.empty()) {
      VX_TRY_ASSIGN(jobs, collect_covered_scan_jobs(conn, covered));
    }
    std::string key = pu::stable_text_hash(n);
    VX_TRY(cancel_covered_scan_jobs(conn, jobs, clock));
    VX_TRY(conn.execute("INSERT INTO scan_directories (path, enabled, dir_key) VALUES (?, 1, ?)", {n, key}));
    // Has to be read straight after the INSERT: the calls below insert rows of their own, which
    // would change last_insert_rowid.
    int64_t id = conn.last_insert_rowid();
    // Files move before the child's row is deleted, because the move finds them by the child's id
    // and they must not be left with an owner that is gone.
    for (auto& c : covered) {
      VX_TRY(move_child_directory_files(conn, id, c.id, c.path, clock));
      VX_TRY(conn.execute("DELETE FROM scan_directories WHERE id = ?", {c.id}));
    }
    // Queued in the same transaction, so a new directory is not committed without its first scan.
    VX_TRY(insert_initial_resync_job(conn, id, n, clock));
    VX_TRY(tx.commit());
    return id;
  };
  auto r = body();
  if (!r.ok()) return r;
  // An add without covered children moves no files, so there is no change of ownership to report.
  // A failed body has already returned above.
  if (!covered.empty() && membership_changed) membership_changed();
  return r;
}

Result<std::vector<std::string>> list_covered_directories(Connection& conn, std::string_view path) {
  const std::string n = canonical_directory_path(path);
  VX_TRY_ASSIGN(auto rows, enabled_directories(conn));
  std::vector<std::string> out;
  // Applies the same two tests as the covered branch of insert_scan_directory. It opens no
  // transaction, so the set may have changed by the time the add runs.
  for (auto& row : rows) {
    const std::string e = canonical_directory_path(row.path);
    if (pu::is_same_or_under(e, n) && root_forms_differ(n, e)) out.push_back(std::move(row.path));
  }
  return out;
}

Status move_child_directory_files(Connection& conn, int64_t new_dir_id, int64_t child_id, std::string_view child_path,
                                  const support::Clock& clock) {
  int64_t now = clock.unix_time_secs();
  // Stored paths may use either separator, so the query gets one pattern with forward slashes and
  // one with backslashes.
  std::string slash(child_path), back(child_path);
  std::replace(slash.begin(), slash.end(), '\\', '/');
  std::replace(back.begin(), back.end(), '/', '\\');
  struct Row {
    int64_t id;
    std::string path;
    std::optional<int64_t> dir;
  };
  VX_TRY_ASSIGN(
      auto rows,
      sql::query_all<Row>(
          conn,
          "SELECT id, path, managed_dir_id FROM files\n                 WHERE status = 'active'\n"
          "                   AND (managed_dir_id = ?1 OR path LIKE ?2 ESCAPE '!' OR path LIKE ?3 ESCAPE '!')",
          {child_id, like_prefix_pattern(slash), like_prefix_pattern(back)}, [](sql::Statement& s) {
            return sql::read_row<Row, std::int64_t, std::string, std::optional<std::int64_t>>(s);
          }));
  for (auto& row : rows) {
    // The LIKE is only a first filter: for child /a/b it also returns /a/bc/x, which is dropped
    // here unless the child owns it by id. A file under the child's path moves even when another
    // directory owns it. An empty dir never equals child_id.
    if (!(row.dir == child_id || pu::is_same_or_under(row.path, child_path))) continue;
    VX_TRY_ASSIGN(auto up, conn.execute("UPDATE files\n                 SET managed_dir_id = ?1,\n                     "
                                        "state_version = state_version + 1\n"
                                        "                 WHERE id = ?2 AND status = 'active'",
                                        {new_dir_id, row.id}));
    // No row changed means the file is no longer active, and no task is queued for it. Otherwise
    // the raised version is read back, so that the task carries the version this move produced.
    if (up == 0) continue;
    VX_TRY_ASSIGN(auto v, sql::query_i64(conn, "SELECT state_version FROM files WHERE id=?1", {row.id}));
    VX_TRY(fts_queue::enqueue_task(conn, row.id, new_dir_id, "directory_membership_reconcile", now, v));
  }
  return {};
}

Result<std::optional<std::string>> remove_scan_directory(Connection& conn, int64_t r,
                                                         const std::function<void()>& membership_changed,
                                                         const support::Clock& clock) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  auto body = [&]() -> Result<std::optional<std::string>> {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT path FROM scan_directories WHERE id = ?"));
    VX_TRY(st.bind_all({r}));
    VX_TRY_ASSIGN(auto step, st.step());
    // An unknown id is not an error: the empty transaction is committed and the empty result also
    // keeps membership_changed from running. The statement is reset first so that it is not still
    // open at the commit.
    if (!step) {
      st.reset();
      VX_TRY(tx.commit());
      return std::optional<std::string>();
    }
    VX_TRY_ASSIGN(auto pr, st.get_text(0));
    std::string p = pr;
    st.reset();

    VX_TRY_ASSIGN(auto owners, id_paths(conn, "SELECT id, path FROM scan_directories WHERE id != ? AND enabled = 1", {r}));
    // Longest root first, so the first match in the loop below is the deepest owner. With /a and
    // /a/b left, a file under /a/b/c goes to /a/b.
    std::stable_sort(owners.begin(), owners.end(),
                     [](const auto& a, const auto& b) { return root_len(a.second) > root_len(b.second); });
    std::string slash(p), back(p);
    std::replace(slash.begin(), slash.end(), '\\', '/');
    std::replace(back.begin(), back.end(), '/', '\\');
    int64_t now = clock.unix_time_secs();
    struct Row {
      int64_t id;
      std::string path, status;
      int64_t version;
      std::optional<int64_t> dir;
      std::optional<std::string> task;
    };
    // Takes the files this directory owns, plus unowned ones under its path; files owned by
    // another directory stay as they are. The LEFT JOIN keeps files without a task, whose task
    // field is then empty.
    VX_TRY_ASSIGN(
        auto rows,
        sql::query_all<Row>(
            conn,
            "SELECT f.id,f.path,f.status,f.state_version,f.managed_dir_id,t.status\n"
            "                     FROM files f\n                     LEFT JOIN file_fts_tasks t ON t.file_id=f.id\n"
            "                     WHERE f.status = 'active'\n                       AND (f.managed_dir_id = ?1\n"
            "                            OR (f.managed_dir_id IS NULL AND (f.path LIKE ?2 ESCAPE '!' OR f.path LIKE ?3 "
            "ESCAPE '!')))",
            {r, like_prefix_pattern(slash), like_prefix_pattern(back)}, [](sql::Statement& s) -> sql::SqlResult<Row> {
              Row row;
              VX_TRY_ASSIGN(auto id, s.get_i64(0));
              VX_TRY_ASSIGN(auto path, s.get_text(1));
              VX_TRY_ASSIGN(auto status, s.get_text(2));
              VX_TRY_ASSIGN(auto v, s.get_i64(3));
              VX_TRY_ASSIGN(auto d, s.get_opt_i64(4));
              VX_TRY_ASSIGN(auto t, s.get_opt_text(5));
              return Row{id, path, status, v, d, t};
            }));
    for (auto& row : rows) {
      // Only unowned rows came in through the wide LIKE, so only they need the exact path test.
      // Rows owned by id count wherever their path points.
      if (!row.dir && !pu::is_same_or_under(row.path, p)) continue;
      // One file with a task in one of these three states stops the whole removal. The error
      // returns before tx.commit(), so changes made for earlier rows are not committed.
      if (row.task && (*row.task == "processing" || *row.task == "committing" || *row.task == "processing_delete"))
        return support::err("DIRECTORY_REMOVE_REQUIRES_FTS_QUIESCENCE|dir_id=" + std::to_string(r) +
                            "|file_id=" + std::to_string(row.id));
      const std::pair<int64_t, std::string>* owner = nullptr;
      for (auto& o : owners)
        if (pu::is_same_or_under(row.path, o.second)) {
          owner = &o;
          break;
        }
      if (owner) {
        // The update applies only if the row is still active at the version read above; if not, it
        // changes nothing and no task is queued.
        VX_TRY_ASSIGN(
            auto up,
            conn.execute("UPDATE files\n                         SET managed_dir_id=?1,state_version=state_version+1,\n"
                         "                             modified_at_db=datetime('now')\n"
                         "                         WHERE id=?2 AND status='active' AND state_version=?3",
                         {owner->first, row.id, row.version}));
        if (up == 0) continue;
        VX_TRY_ASSIGN(auto v, sql::query_i64(conn, "SELECT state_version FROM files WHERE id=?1", {row.id}));
        VX_TRY(fts_queue::enqueue_task(conn, row.id, owner->first, "directory_membership_reconcile", now, v));
      } else {
        VX_TRY(mark_file_deleted(conn, row.id, r, "directory_removed", "system", now, row.status, row.version));
      }
    }
    // A workspace keeps the files of a folder no longer managed: their rows go, so their entries
    // go on by path, as any file from outside the managed folders.
    VX_TRY(conn.execute("UPDATE smart_folder_items SET file_id = 0 WHERE file_id > 0 AND EXISTS (SELECT 1 FROM files f "
                        "WHERE f.id = smart_folder_items.file_id AND f.status = 'deleted' AND "
                        "f.deleted_reason = 'directory_removed')"));
    // Rows kept for missing files that may come back go with their folder.
    VX_TRY(conn.execute("DELETE FROM files WHERE managed_dir_id = ?1 AND status IN ('deleted', 'pending_delete') AND "
                        "NOT EXISTS (SELECT 1 FROM file_fts_tasks t WHERE t.file_id = files.id)",
                        {r}));
    VX_TRY(conn.execute("DELETE FROM scan_directories WHERE id = ?", {r}));
    VX_TRY(tx.commit());
    return std::optional<std::string>(p);
  };
  auto res = body();
  if (!res.ok()) return res;
  // Runs for any directory that was found and removed, even when it had no files.
  if (res.value() && membership_changed) membership_changed();
  return res;
}

std::optional<std::pair<int64_t, std::string>> pick_owning_directory(
    std::string_view path, const std::vector<std::pair<int64_t, std::string>>& dirs) {
  const std::pair<int64_t, std::string>* best = nullptr;
  size_t best_len = 0;
  for (const auto& d : dirs) {
    if (!pu::is_same_or_under(path, d.second)) continue;
    size_t len = root_len(d.second);
    // The strict comparison keeps the first of two equally long roots. The test for a null best
    // lets a match of length 0 win when there is nothing better.
    if (!best || len > best_len) {
      best = &d;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<std::optional<std::pair<int64_t, std::string>>> find_owning_directory(Connection& conn, std::string_view path) {
  VX_TRY_ASSIGN(auto dirs, id_paths(conn, "SELECT id, path FROM scan_directories WHERE enabled = 1", {}));
  return pick_owning_directory(path, dirs);
}

// ---- scan jobs ----

Result<std::vector<int64_t>> collect_covered_scan_jobs(Connection& conn, const std::vector<CoveredChild>& children) {
  // Work in progress is looked for in two places: the job id on the directory row here, and the
  // job rows below. Either one refuses the cover.
  for (const auto& c : children)
    if (c.active_scan_job_id) return support::err("ERROR_SYSTEM_BUSY_NO_FTS");
  std::set<int64_t> ids;
  for (const auto& c : children) ids.insert(c.id);
  struct Row {
    int64_t id;
    std::optional<int64_t> dir;
    std::string status;
    std::optional<int64_t> started;
  };
  VX_TRY_ASSIGN(
      auto rows,
      sql::query_all<Row>(
          conn,
          "SELECT id, dir_id, status, started_at\n             FROM scan_jobs INDEXED BY idx_scan_jobs_status_next\n"
          "             WHERE status IN ('queued', 'running', 'stale', 'unreachable')",
          {}, [](sql::Statement& s) {
            return sql::read_row<Row, std::int64_t, std::optional<std::int64_t>, std::string,
                                 std::optional<std::int64_t>>(s);
          }));
  std::vector<int64_t> out;
  for (auto& row : rows) {
    if (!row.dir || !ids.count(*row.dir)) continue;
    // A job that has ever started counts as busy, even if its status is now queued or stale. Only
    // jobs with no start time are returned for cancelling.
    if (row.started || row.status == "running") return support::err("ERROR_SYSTEM_BUSY_NO_FTS");
    out.push_back(row.id);
  }
  return out;
}

Status cancel_covered_scan_jobs(Connection& conn, const std::vector<int64_t>& job_ids, const support::Clock& clock) {
  if (job_ids.empty()) return {};
  int64_t now = clock.unix_time_secs();
  // The ids travel as one JSON text, such as [4,9], which json_each turns back into rows; one
  // bound parameter thus serves a list of any length.
  std::string ids = nlohmann::json(job_ids).dump();
  VX_TRY_ASSIGN(
      auto r,
      conn.execute("UPDATE scan_jobs\n             SET status = 'canceled',\n                 phase = 'recovered',\n"
                   "                 last_error = 'superseded_by_confirmed_parent_cover',\n                 "
                   "lease_owner = NULL,\n"
                   "                 lease_expires_at = NULL,\n                 completed_at = ?1,\n                 "
                   "updated_at = ?1\n"
                   "             WHERE id IN (SELECT value FROM json_each(?2))",
                   {now, ids}));
  // The UPDATE matches by id alone, so the ids should come from collect_covered_scan_jobs in the
  // same transaction. If [4,9] is passed and only job 4 exists, one row changes instead of two and
  // the caller must not commit. A repeated id fails the same way.
  if (r != static_cast<int64_t>(job_ids.size())) return support::err("ERROR_SYSTEM_BUSY_NO_FTS");
  return {};
}

std::string build_initial_resync_payload(int64_t dir_id, std::string_view path, int64_t requested_at_ms) {
  nlohmann::ordered_json request;
  request["kind"] = "directory_resync";
  request["dir_id"] = dir_id;
  request["path"] = std::string(path);
  request["source"] = "system";
  request["requested_at_ms"] = requested_at_ms;
  nlohmann::ordered_json j;
  j["request"] = request;
  // Fields without a value are written as JSON null, not left out. The path appears both here at
  // the top level and inside request.
  j["result"] = nullptr;
  j["resolution"] = nullptr;
  j["terminal_reason_code"] = nullptr;
  j["path"] = std::string(path);
  j["source_generation"] = nullptr;
  j["current_generation"] = 0;
  j["reason"] = "INITIAL_SCAN";
  return j.dump();
}

Result<int64_t> insert_initial_resync_job(Connection& conn, int64_t dir_id, std::string_view path,
                                          const support::Clock& clock) {
  int64_t t = clock.unix_time_secs();
  // Multiplying a larger value by 1000 would overflow a signed integer, which is undefined, so it
  // is capped at INT64_MAX. Normally 5 seconds become 5000 ms.
  int64_t t_ms = t > INT64_MAX / 1000 ? INT64_MAX : t * 1000;
  // The dedupe key depends on the directory alone, the run id also on the second: directory 7 at
  // time 100 gives directory_resync:7 and directory-resync-initial-7-100.
  std::string dedupe = "directory_resync:" + std::to_string(dir_id);
  std::string run_id = "directory-resync-initial-" + std::to_string(dir_id) + "-" + std::to_string(t);
  // ?6 fills next_run_at as well as both stamps, so the job is due at once. ?4 is stored as both
  // root_path and normalized_path.
  VX_TRY(conn.execute(
      "INSERT INTO scan_jobs\n         (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path,\n"
      "          payload_json, status, phase, priority, generation, next_run_at,\n          created_at, updated_at)\n"
      "         VALUES (?1, ?2, 'directory_resync', 'directory', ?3, ?4, ?4,\n"
      "                 ?5, 'queued', 'queued', 10, 0, ?6, ?6, ?6)",
      {run_id, dedupe, dir_id, std::string(path), build_initial_resync_payload(dir_id, path, t_ms), t}));
  return conn.last_insert_rowid();
}

}  // namespace tessaro_lib::db_ops
