/*
 * Admits one watched file into `files` and queues its full-text task, in a single transaction. The
 * disk and the database are first read outside the transaction to find the stored row, whether
 * under another written form of the path or under an old path the file was moved from. Inside the
 * transaction those findings are checked again, a moved row is given its new path, and the row is
 * then inserted or updated by path. Scans, stale generations and a changed managed root turn the
 * admission away with a coded error text, and nothing is committed. The callback about due retries
 * runs after the commit.
 */
#include "scanner/watcher_hot_path/watcher_hot_path.h"

#include <ctime>

#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "pinyin/pinyin.h"
#include "scanner/admission_reads.h"
#include "scanner/identity_moves.h"
#include "scanner/scanned_file.h"
#include "scanner/scan/scope_checks.h"
#include "scanner/windows_file_identity.h"
#include "scoped_recovery/retry_jobs.h"
#include "support/log.h"
#include "support/text.h"
#include "utils/path_keys.h"

namespace tessaro_lib::scanner::watcher_hot_path {

namespace sql = support::sqlite;
namespace wfi = windows_file_identity;

namespace {

// The pinyin columns are filled at once: listings sort by them.
constexpr const char* kInsertSql =
    "INSERT INTO files (path, filename, filename_pinyin, path_pinyin, extension, size, file_hash, created_at,\n"
    "                   modified_at, accessed_at, status, can_analyze, managed_dir_id, state_version, scoped_path_key)\n"
    "VALUES (?1, ?2, ?11, ?12, ?3, ?4, '', ?5, ?6, ?7, 'active', ?8, ?9, 1, ?10)";

// Rows holding one (device, inode), those of the directory ?1 first, then oldest first: the active
// ones, or (`missing`) the ones marked deleted because their path had vanished.
std::string same_identity_sql(bool missing) {
  // INDEXED BY makes SQLite refuse the statement when the named index is gone or cannot serve it,
  // so the WHERE terms and the index definitions have to change together. The first sort key is 0
  // for the directory ?1 and 1 for others: with ?1 = 7, row 9 of directory 7 comes before row 3 of
  // directory 2.
  return std::string("SELECT id, path, state_version, size, modified_at FROM files f INDEXED BY ") +
         (missing ? "idx_files_missing_inode" : "idx_files_active_inode") + "\n WHERE managed_dir_id " +
         scanner::kAnyManagedDirSql + " AND volume_serial_number = ?2 AND file_index = ?3 AND " +
         (missing ? scanner::missing_row_condition("f") : std::string("status = 'active' AND file_index IS NOT NULL")) +
         " ORDER BY managed_dir_id <> ?1, id";
}

// Also revives a row marked deleted. The version goes up with each run, so a caller that needs it
// must read it back afterwards.
constexpr const char* kUpdateSql =
    "UPDATE files SET filename = ?2, extension = ?3, size = ?4, created_at = ?5, modified_at = ?6, accessed_at = ?7,\n"
    "                 can_analyze = ?8, managed_dir_id = ?9, status = 'active', deleted_reason = NULL,\n"
    "                 state_version = state_version + 1\n"
    " WHERE id = ?1";

#define VX_TASK_BUSY "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"
// One task per file, so a second change lands in the conflict branch. A task a worker is busy with
// keeps its status and is only marked dirty: 'processing' met by 'pending' stays 'processing' with
// dirty = 1, while 'done' met by 'pending' becomes 'pending' with dirty = 0. Both CASEs see the
// status from before the update, as SQLite evaluates the right-hand sides on the old row. Earlier
// errors and visibility marks are cleared either way.
constexpr const char* kTaskSql =
    "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, dirty,\n"
    "                            observed_file_state_version, metadata_visible_requested_at)\n"
    "VALUES (?1, ?2, '', CAST(strftime('%s','now') AS INTEGER), ?3, ?4, 0, ?5, CAST(strftime('%s','now') AS INTEGER))\n"
    "ON CONFLICT(file_id) DO UPDATE SET\n"
    "    dir_id = excluded.dir_id,\n"
    "    updated_at = excluded.updated_at,\n"
    "    status = CASE WHEN " VX_TASK_BUSY " THEN file_fts_tasks.status ELSE excluded.status END,\n"
    "    source = excluded.source,\n"
    "    dirty = CASE WHEN " VX_TASK_BUSY " THEN 1 ELSE 0 END,\n"
    "    observed_file_state_version = excluded.observed_file_state_version,\n"
    "    metadata_visible_requested_at = excluded.metadata_visible_requested_at,\n"
    "    error = NULL, failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL,\n"
    "    metadata_visible_at = NULL, metadata_visible_state_version = NULL";
#undef VX_TASK_BUSY

std::string last_component(const std::string& path) {
  // Windows-style text also separates at backslashes; in the platform's own paths it is a letter.
  const bool windows = path.size() >= 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
  // "C:\docs\a.txt" gives "a.txt", while "/docs/a\b" gives "a\b". A path that ends in a separator
  // gives an empty name, which the row writer refuses.
  auto i = windows ? path.find_last_of("/\\") : path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

// The text after the last dot that is not the name's first character; ASCII letters lower-cased.
std::string extension_of(const std::string& name) {
  // "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz"; ".profile", "name" and "name." give
  // nothing. Bytes outside ASCII are left alone, so UTF-8 text stays intact.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A row the file was moved from: read before the transaction, checked again inside it.
struct MoveSource {
  int64_t id = 0;
  std::string path;
  // The version the row had when it was found; the move passes it along so that a row changed
  // since then is not taken.
  int64_t state_version = 0;
  std::string status = "active";  // 'deleted': marked missing; the admission revives it
};

// The stored path still leads to this very file (a hard link, a file of its own).
bool still_there(platform::FileSystem& fs, const std::string& path, const std::pair<uint64_t, uint64_t>& identity) {
  auto st = fs.stat_no_follow(path);
  // Null when the stat failed, so a path that cannot be read answers false just as one that now
  // leads to another file does.
  auto* s = std::get_if<platform::EntryStat>(&st);
  return s && s->device == identity.first && s->inode == identity.second;
}

// The paired rename's old row when it is this file or carries no identity yet, else the oldest
// row with the same identity, size and modification time (a move the watcher saw one side of);
// an active row first, else one marked missing. A row whose path still leads to the file is never
// taken.
support::Result<std::optional<MoveSource>> find_move_source(sql::Connection& conn, platform::FileSystem& fs,
                                                            const WatchedFileAdmission& a) {
  // Without a device and inode no stored row can be shown to be this file, so it is admitted as a
  // new one.
  if (!a.identity) return std::optional<MoveSource>();
  if (a.moved_from && *a.moved_from != a.path) {
    static const std::string kOldRowSql =
        "SELECT id, state_version, volume_serial_number, file_index, status FROM files f WHERE path = ?1"
        " AND managed_dir_id = ?2 AND (status = 'active' OR (" +
        scanner::missing_row_condition("f") + "))";
    auto row = sql::connection_query_row<
        std::tuple<int64_t, int64_t, std::optional<int64_t>, std::optional<int64_t>, std::string>>(
        conn, kOldRowSql, {*a.moved_from, a.managed_dir_id}, [](sql::Statement& s) {
          return sql::read_columns<std::int64_t, std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>,
                                   std::string>(s);
        });
    // No row under the old name is an ordinary outcome and leads on to the identity search; other
    // database errors end the admission.
    if (!row.ok() && !row.error_info().is_no_rows()) return std::move(row).take_error();
    if (row.ok()) {
      const auto& [id, version, dev, ino, status] = *row;
      // SQLite integers are signed, so the stored numbers are cast back before comparing: an inode
      // of 2^64 - 1 is stored as -1 and still matches.
      const bool same = dev && ino && static_cast<uint64_t>(*dev) == a.identity->first &&
                        static_cast<uint64_t>(*ino) == a.identity->second;
      // A row without an inode is accepted on the strength of the paired rename alone. If the old
      // path still leads to the file, it is a second link, and the search by identity goes on.
      if ((same || !ino) && !still_there(fs, *a.moved_from, *a.identity))
        return std::optional<MoveSource>(MoveSource{id, *a.moved_from, version, status});
    }
  }
  static const std::string kSql[2] = {same_identity_sql(false), same_identity_sql(true)};
  for (bool missing : {false, true}) {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(kSql[missing ? 1 : 0]));
    VX_TRY(st->bind_all(
        {a.managed_dir_id, static_cast<int64_t>(a.identity->first), static_cast<int64_t>(a.identity->second)}));
    // The rows are collected first, so the statement is finished and unbound before the loop below
    // goes to the disk for its candidates.
    std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, int64_t>> rows;
    for (;;) {
      VX_TRY_ASSIGN(bool more, st->step());
      if (!more) break;
      VX_TRY_ASSIGN(auto r,
                    (sql::read_columns<std::int64_t, std::string, std::int64_t, std::int64_t, std::int64_t>(*st)));
      rows.push_back(std::move(r));
    }
    st->reset();
    st->clear_bindings();
    for (auto& [id, path, version, size, modified] : rows) {
      // File systems hand a freed inode to new files, so the identity alone is not enough: size
      // and modification time must agree too. A file edited as well as moved therefore gets a new
      // row, unless its rename came paired.
      if (path == a.path || size != a.size || modified != a.modified_at) continue;
      if (still_there(fs, path, *a.identity)) continue;
      return std::optional<MoveSource>(MoveSource{id, std::move(path), version, missing ? "deleted" : "active"});
    }
  }
  return std::optional<MoveSource>();
}

// Gives the moved row the new path, its names and its managed folder (the row keeps its id, tags
// and links).
support::Status move_row(sql::Connection& conn, const MoveSource& from, const std::string& path, int64_t dir_id) {
  // Runs inside the caller's transaction. The names are derived again from the new path, because a
  // rename may change the extension and the pinyin sort texts as well as the folder.
  const std::string name = support::text::utf8_lossy(last_component(path));
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(kMoveRowSql));
  VX_TRY_ASSIGN(auto n, st->execute({from.id, path, name, scanner::to_pinyin_text(name), scanner::to_pinyin_text(path),
                                     extension_of(name), wfi::scoped_path_key(path), from.state_version, from.path,
                                     from.status, dir_id}));
  // Nothing matched the id, version, path and status read earlier: the row changed before the
  // transaction began. The error returns before the commit, so the admission has to be started
  // over.
  if (n == 0) return support::err("WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  // These items hold their own copy of the path, which would go on naming the old place if it were
  // not changed in the same transaction.
  VX_TRY(conn.execute("UPDATE smart_folder_items SET file_path = ?2 WHERE file_id = ?1", {from.id, path}));
  return {};
}

int64_t unix_now() {
  const auto t = std::time(nullptr);
  // `std::time` answers -1 on failure, which becomes 0 here.
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

}  // namespace

// A directory without a row gets a code of its own, so that callers can tell it from a database
// that failed to answer.
support::Result<WatchedDirectory> load_watched_directory(sql::Connection& conn, int64_t dir_id) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(kEnabledDirectorySql));
  auto row = read_enabled_directory(*st, dir_id);
  if (!row) {
    if (row.error_info().is_no_rows()) return support::err("WATCHER_MANAGED_DIRECTORY_NOT_FOUND");
    return support::err(row.error());
  }
  return WatchedDirectory{std::move(row->path), row->current_generation, row->active_scan_job_id};
}

// Starts no transaction itself: the caller must hold one, so that the checks, the row and its task
// belong together. The directory is read again here because its root, generation or scan job may
// have changed since the caller looked.
support::Result<WatchedFileAdmitted> write_watched_file_row(sql::Connection& conn, const WatchedFileAdmission& a,
                                                            const std::string& expected_root) {
  const std::string component = last_component(a.path);
  if (component.empty()) return support::err("WATCHER_FILE_NAME_MISSING");
  const std::string filename = support::text::utf8_lossy(component);
  const std::string extension = extension_of(filename);
  VX_TRY_ASSIGN(WatchedDirectory dir, load_watched_directory(conn, a.managed_dir_id));
  if (dir.path != expected_root) return support::err("WINDOWS_FILE_IDENTITY_RETRY: managed root changed");
  // A change seen under generation 4 is refused once the directory is at 5. An admission without a
  // generation skips this check.
  if (a.source_generation && *a.source_generation != dir.current_generation)
    return support::err("WATCHER_SOURCE_GENERATION_STALE");
  // While a scan job is active on the directory, or a running scoped job covers the path, that job
  // owns the rows. The job's id travels in the error text after "|job_id=".
  if (dir.active_scan_job_id)
    return support::err("ACTIVE_SCAN_JOB_BARRIER|job_id=" + std::to_string(*dir.active_scan_job_id));
  VX_TRY_ASSIGN(auto scoped, scan::running_scoped_jobs_for_dir(conn, a.managed_dir_id));
  if (auto job = scan::scoped_job_covering(scoped, a.path))
    return support::err("SCOPED_SCAN_BARRIER|job_id=" + std::to_string(*job));
  VX_TRY(db_ops::check_restore_allowed(conn, a.path));

  VX_TRY_ASSIGN(auto row_st, conn.prepare_cached(kFileRowByPathSql));
  auto found = read_file_row_by_path(*row_st, a.path);
  if (!found && !found.error_info().is_no_rows()) return support::err(found.error());
  WatchedFileAdmitted out;
  if (!found) {
    VX_TRY(conn.execute(kInsertSql, {a.path, filename, extension, a.size, a.created_at, a.modified_at, a.accessed_at,
                                     a.can_analyze, a.managed_dir_id, wfi::scoped_path_key(a.path),
                                     scanner::to_pinyin_text(filename), scanner::to_pinyin_text(a.path)}));
    // The id is taken straight after the insert, since a later insert on this connection would
    // replace it.
    out = WatchedFileAdmitted{conn.last_insert_rowid(), true, std::nullopt};
    // With the row's own commit; a tag that cannot be bound never holds the row back.
    const auto record = scanner::new_file_record(a.path, filename, extension, static_cast<uint64_t>(a.size),
                                                 static_cast<uint64_t>(a.created_at),
                                                 static_cast<uint64_t>(a.modified_at),
                                                 static_cast<uint64_t>(a.accessed_at), {});
    if (auto bound = db_ops::bind_file_type_tags(conn, {record}, {out.file_id}); !bound.ok())
      VX_WARN("tessaro_lib::scanner::watcher", "[SCANNER] Failed to bind file type tags dynamically: {}", bound.error());
  } else {
    const FileRowByPath& r = *found;
    // Nothing differs, so the version stays, and neither a task nor an identity is written.
    // `content_changed` overrides this for a file rewritten with the same size and time.
    if (!a.content_changed && r.size == a.size && r.modified_at == a.modified_at && r.can_analyze == a.can_analyze &&
        r.status == "active" && r.managed_dir_id == a.managed_dir_id)
      return WatchedFileAdmitted{r.id, false, std::nullopt};
    VX_TRY(conn.execute(kUpdateSql, {r.id, filename, extension, a.size, a.created_at, a.modified_at, a.accessed_at,
                                     a.can_analyze, a.managed_dir_id}));
    out = WatchedFileAdmitted{r.id, false, std::nullopt};
  }
  // Read after the write so that the task observes the version it is meant for: a row updated from
  // 6 is at 7, and a new one starts at 1.
  VX_TRY_ASSIGN(auto version_st, conn.prepare_cached(kFileStateVersionSql));
  auto version = read_file_state_version(*version_st, out.file_id);
  if (!version) return support::err(version.error());
  // The upsert overwrites the source, so the one already queued is read first and merged with this
  // change's.
  auto existing = sql::connection_query_row<std::optional<std::string>>(
      conn, "SELECT source FROM file_fts_tasks WHERE file_id = ?1", {out.file_id},
      [](sql::Statement& s) { return s.get_opt_text(0); });
  if (!existing.ok() && !existing.error_info().is_no_rows()) return std::move(existing).take_error();
  const std::string source = fts_queue::merge_task_source(existing.ok() ? *existing : std::nullopt,
                                                          a.content_changed ? "watcher_content_changed" : "watcher");
  // A file that cannot be analyzed gets a task that is already 'done', unless a worker is busy
  // with it; then the task is marked dirty instead.
  VX_TRY(conn.execute(kTaskSql, {out.file_id, a.managed_dir_id, a.can_analyze ? "pending" : "done", source, *version}));
  if (a.identity) {
    VX_TRY_ASSIGN(auto id_st, conn.prepare_cached(kWriteIdentitySql));
    VX_TRY(id_st->execute({out.file_id, static_cast<int64_t>(a.identity->first), static_cast<int64_t>(a.identity->second)}));
  }
  return out;
}

// The disk is consulted before the transaction begins, which keeps the time under the write lock
// short. What was found may be out of date by then, hence the checks repeated inside.
support::Result<WatchedFileAdmitted> admit_watched_file(sql::Connection& conn, platform::FileSystem& fs,
                                                        const WatchedFileAdmission& admission,
                                                        const std::function<void()>& retries_changed) {
  VX_TRY_ASSIGN(WatchedDirectory dir, load_watched_directory(conn, admission.managed_dir_id));
  VX_TRY_ASSIGN(wfi::CandidateSet set, wfi::load_candidates(conn, admission.managed_dir_id, {admission.path}));
  VX_TRY_ASSIGN(wfi::IdentityResolution resolved,
                wfi::resolve_candidates(fs, lookup_watched_path(set, admission.path), admission.path, dir.path));
  // With several stored rows matching the file, none can be picked as the one to update.
  if (resolved.matches.size() > 1) return support::err("WINDOWS_FILE_IDENTITY_DUPLICATE");
  WatchedFileAdmission a = admission;
  const bool identities_held = !resolved.identities.empty();
  if (identities_held) {
    // The identities were read from the disk: so are size and times, at the same moment.
    auto st = fs.stat_no_follow(a.path);
    // Uses the path as the event gave it, before the stored form replaces it below. A file that
    // vanished meanwhile ends in a retry error rather than a row with outdated figures.
    if (auto* e = std::get_if<platform::OsError>(&st)) return support::err("WINDOWS_FILE_IDENTITY_RETRY: " + e->message);
    const auto& s = std::get<platform::EntryStat>(st);
    const auto times = utils::path_utils::file_times_from(s.size, s.modified_sec, s.birth_sec, s.changed_sec, s.accessed_sec);
    a.size = static_cast<int64_t>(times.size);
    a.created_at = static_cast<int64_t>(times.created_at);
    a.modified_at = static_cast<int64_t>(times.modified_at);
    a.accessed_at = static_cast<int64_t>(times.accessed_at);
  }
  // Another written form of a stored file updates the stored row, which keeps its own form.
  if (resolved.matches.size() == 1) a.path = resolved.matches.front().path;
  // Nothing stored under the path: the file may be a known one moved here.
  std::optional<MoveSource> moved;
  if (resolved.matches.empty()) {
    // The status is not asked: a row marked deleted under this very path also rules out a move.
    VX_TRY_ASSIGN(bool stored, sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM files WHERE path = ?1)", {a.path}));
    if (!stored) {
      VX_TRY_ASSIGN(auto found, find_move_source(conn, fs, a));
      moved = std::move(found);
    }
  }
  VX_TRY_ASSIGN(auto tx, wfi::begin_immediate(conn, identities_held));
  VX_TRY(wfi::verify_candidates_unchanged(conn, set));
  // Has to come before the row is written. With row 12 moved from "/d/a.txt" to "/d/b.txt", the
  // writer finds 12 under the new path and keeps it; the other way round it would insert a second
  // row for the same file.
  if (moved) VX_TRY(move_row(conn, *moved, a.path, a.managed_dir_id));
  VX_TRY_ASSIGN(WatchedFileAdmitted written, write_watched_file_row(conn, a, dir.path));
  if (moved) written.moved_from = moved->path;
  // Part of the same transaction, so the path's waiting retries move forward only if the row is
  // really admitted.
  VX_TRY_ASSIGN(bool advanced,
                scoped_recovery::advance_scoped_retries_for_dir(conn, a.managed_dir_id, a.path, unix_now()));
  VX_TRY(tx.commit());
  // Called only once the commit is done, because other connections cannot see the advanced retries
  // before that. An empty callback is skipped.
  if (advanced && retries_changed) retries_changed();
  return written;
}

}  // namespace tessaro_lib::scanner::watcher_hot_path
