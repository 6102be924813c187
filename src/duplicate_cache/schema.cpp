// The cache file, its schema, connections, the start-up reset, the counters and the one-row reads.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "config/runtime_paths.h"
#include "database/locations.h"
#include "database/repair.h"
#include "duplicate_cache/duplicate_cache.h"
#include "ext_registry.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::duplicate_cache {

namespace fs = std::filesystem;

namespace {

// Every statement can run again on an existing file: IF NOT EXISTS keeps the tables, and OR IGNORE
// keeps the counters at their current values. The partial unique indexes allow one active and one
// building run. Deleting a run cascades to groups, then files, then selections, provided the
// connection has foreign_keys on. The hash cache has no link to runs, so it outlives them. The
// file_stamp columns are not here; make_schema adds them to new and old files alike.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS duplicate_meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO duplicate_meta(key, value) VALUES ('revision', 0), ('selection_revision', 0);
CREATE TABLE IF NOT EXISTS duplicate_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  status TEXT NOT NULL CHECK(status IN ('building','active','failed')),
  started_at INTEGER NOT NULL,
  completed_at INTEGER,
  group_count INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  reclaimable_size INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_duplicate_single_active ON duplicate_runs(status) WHERE status='active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_duplicate_single_building ON duplicate_runs(status) WHERE status='building';
CREATE TABLE IF NOT EXISTS duplicate_groups (
  run_id INTEGER NOT NULL,
  hash TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  reclaimable_size INTEGER NOT NULL,
  icon_type TEXT NOT NULL,
  PRIMARY KEY(run_id, hash),
  FOREIGN KEY(run_id) REFERENCES duplicate_runs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_duplicate_groups_page ON duplicate_groups(run_id, reclaimable_size DESC, hash);
CREATE TABLE IF NOT EXISTS duplicate_files (
  run_id INTEGER NOT NULL,
  group_hash TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  path TEXT NOT NULL,
  filename TEXT NOT NULL,
  extension TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  icon_type TEXT NOT NULL,
  state_version INTEGER NOT NULL,
  PRIMARY KEY(run_id, file_id),
  FOREIGN KEY(run_id, group_hash) REFERENCES duplicate_groups(run_id, hash) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_duplicate_files_group ON duplicate_files(run_id, group_hash, ordinal, file_id);
CREATE TABLE IF NOT EXISTS duplicate_hash_cache (
  file_id INTEGER PRIMARY KEY,
  state_version INTEGER NOT NULL,
  fast_hash TEXT,
  full_hash TEXT
);
CREATE TABLE IF NOT EXISTS duplicate_selections (
  run_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  PRIMARY KEY(run_id, file_id),
  FOREIGN KEY(run_id, file_id) REFERENCES duplicate_files(run_id, file_id) ON DELETE CASCADE
);
)sql";

// How long a connection waits for another one's lock before SQLite reports the database as busy.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);
// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, the largest file that still gets the quick
// check.
constexpr std::uintmax_t kCheckedBelow = 64u << 20;

// Guards both ensured_paths and repair_note, so neither may be touched without holding it.
std::mutex& schema_lock() {
  static std::mutex m;
  return m;
}
// Paths whose schema this process has ensured (one in the program; tests use several roots).
std::set<std::string>& ensured_paths() {
  static std::set<std::string> s;
  return s;
}

constexpr const char* kTarget = "tessaro_lib::duplicate_cache";

// Set by ensure_schema_at after a repair and emptied by take_repair_note. A second repair before
// it is taken replaces the text.
std::optional<std::string>& repair_note() {
  static std::optional<std::string> note;
  return note;
}

// The schema in the file at `path`, made or brought up to date.
Status make_schema(const fs::path& path) {
  VX_TRY_ASSIGN(auto conn, sql::Connection::open(path.string(), sql::kOpenPooled));
  VX_TRY(conn.busy_timeout(kBusyTimeout));
  // WAL mode is stored in the file itself, while synchronous and foreign_keys hold for one
  // connection. That is why open_write_connection sets those two again but not the journal mode.
  VX_TRY(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
  VX_TRY(conn.execute_batch(kSchema));
  // Columns that older files lack: member rows of a result built before state versions were
  // recorded carry -1; rows written before stamps were taken have none.
  struct Added {
    const char* table;
    const char* column;
    const char* declaration;
  };
  // SQLite adds a NOT NULL column to an existing table only with a non-NULL default, so
  // state_version needs its -1. The stamps may be NULL and need none.
  for (const Added& a : {Added{"duplicate_files", "state_version", "INTEGER NOT NULL DEFAULT -1"},
                         Added{"duplicate_files", "file_stamp", "INTEGER"},
                         Added{"duplicate_hash_cache", "file_stamp", "INTEGER"}}) {
    // ADD COLUMN fails if the column exists, so the present names are read first; the name is the
    // second column of table_info.
    VX_TRY_ASSIGN(auto columns, sql::query_all<std::string>(conn, std::string("PRAGMA table_info(") + a.table + ")", {},
                                                            [](sql::Statement& s) { return s.get_text(1); }));
    if (std::find(columns.begin(), columns.end(), a.column) == columns.end())
      VX_TRY(conn.execute_batch(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.declaration));
  }
  // Damage the schema step does not meet (a page of a table) would fail every later read. The
  // check reads the whole file, at every start: a large cache is left to the open's own check.
  std::error_code ec;
  // If the size cannot be read, the check is skipped too and the schema step counts as successful.
  if (fs::file_size(path, ec) > kCheckedBelow || ec) return {};
  VX_TRY_ASSIGN(auto check, sql::query_all<std::string>(conn, "PRAGMA quick_check", {},
                                                        [](sql::Statement& s) { return s.get_text(0); }));
  // A sound database answers with the single row "ok"; anything else lists problems. The result is
  // reported as SQLITE_CORRUPT, so ensure_schema_at can put it to the same damage test as an error
  // met while opening.
  if (check.size() != 1 || check[0] != "ok")
    return sql::DbError::sqlite(SQLITE_CORRUPT,
                                "duplicate cache check: " + (check.empty() ? std::string("no answer") : check[0]));
  return {};
}

Status ensure_schema_at(const fs::path& path) {
  // The lock is held through creation and repair, so two threads cannot build or move aside the
  // same file at once. Other callers wait here and then find the path in the set.
  std::lock_guard lk(schema_lock());
  // After the first success, later calls for the same path in this process do no file work at all.
  if (ensured_paths().count(path.string())) return {};
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return support::err(ec.message());
  }
  auto made = make_schema(path);
  // Only errors classed as damage lead to a repair. Others, such as a lock that outlasts the busy
  // timeout, fall through to the check below and are returned with the file left in place.
  if (!made.ok() && database::is_database_damage(made.error_info())) {
    // Only results and hashes that can be worked out again live here: a damaged file is moved
    // aside and what it still holds salvaged into a new one, rather than failing every search
    // for duplicates until someone deletes it.
    auto repaired = database::repair_database(
        path, made.error(), database::CheckOptions{}, [&] { return make_schema(path); },
        [&]() -> Result<sql::Connection> { return sql::Connection::open(path.string(), sql::kOpenPooled); });
    if (!repaired.ok()) return support::err(repaired.error());
    repair_note() =
        fmt::format("{} ({}); moved aside to {}, {}", path.string(), made.error(), repaired->damaged.string(),
                    repaired->salvaged ? "what it held salvaged" : "nothing salvaged: " + repaired->salvage_error);
    VX_WARN(kTarget, "[DUPLICATES] Duplicate cache damaged: {}", *repair_note());
    made = support::ok_status();  // the repair made the new file with the schema
  }
  VX_TRY(made);
  // The path is recorded on success alone, so a call that failed is tried again the next time.
  ensured_paths().insert(path.string());
  return {};
}

// SQL NULL passes through as NULL and text is lowered, while numbers and blobs raise an SQL error
// that fails the calling query.
void extension_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL: sqlite3_result_null(ctx); return;
    case SQLITE_TEXT: break;
    default: sqlite3_result_error(ctx, "Invalid function parameter type", -1); return;
  }
  // The text must be fetched before its byte count, because the first call may convert the value
  // to UTF-8 and the count must describe the converted form. SQLite can return a null pointer when
  // memory runs out, which becomes an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  // SQLite does not enforce valid UTF-8 in TEXT values, so this is checked before the text reaches
  // unicode_lower.
  if (!support::text::is_valid_utf8(text)) {
    sqlite3_result_error(ctx, "Invalid function parameter type: text is not UTF-8", -1);
    return;
  }
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string out;
  // Pure ASCII is lowered byte by byte, "JPG" to "jpg", without the Unicode routine. A single byte
  // of 0x80 or above sends the whole text to unicode_lower.
  if (ascii) {
    out.assign(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    out = ext_registry::unicode_lower(text);
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because out is destroyed on
  // return.
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

DuplicateSelectionState selection_state(std::int64_t run_id, const RevisionState& s) {
  return DuplicateSelectionState{run_id, s.revision, s.selection_revision, s.selected_count, s.fully_selected_groups};
}

}  // namespace

// The four columns are read by position in revision_state_row, so their order must stay the same.
// A group counts as fully selected when its stored file_count equals its number of selected
// members: with three files, two selected do not count and three do. ?1 is the run id throughout.
const char* const kRevisionStateRowSql =
    "SELECT CAST((SELECT value FROM duplicate_meta WHERE key='revision') AS INTEGER),"
    "CAST((SELECT value FROM duplicate_meta WHERE key='selection_revision') AS INTEGER),"
    "(SELECT COUNT(*) FROM duplicate_selections WHERE run_id=?1),"
    "(SELECT COUNT(*) FROM duplicate_groups g WHERE g.run_id=?1 AND g.file_count=("
    "SELECT COUNT(*) FROM duplicate_files f JOIN duplicate_selections s ON s.run_id=f.run_id AND s.file_id=f.file_id "
    "WHERE f.run_id=g.run_id AND f.group_hash=g.hash))";

Result<fs::path> db_path() {
  fs::path data = database::current_locations().data_dir;
  // A configured data directory wins; otherwise the file goes into "data" below the runtime root,
  // and failing to find that root is returned as an error.
  if (data.empty()) {
    VX_TRY_ASSIGN(auto root, config::try_runtime_root());
    data = root / "data";
  }
  return data / "duplicate-cache.db";
}

std::optional<std::string> take_repair_note() {
  std::lock_guard lk(schema_lock());
  // The note is handed out once: the exchange leaves nothing behind, so the next call returns
  // empty until another repair happens.
  return std::exchange(repair_note(), std::nullopt);
}

Status ensure_schema() {
  VX_TRY_ASSIGN(auto path, db_path());
  return ensure_schema_at(path);
}

Result<sql::Connection> open_write_connection() {
  VX_TRY_ASSIGN(auto path, db_path());
  // The schema must be in place before the working connection opens, because a damaged file may be
  // replaced during this step.
  VX_TRY(ensure_schema_at(path));
  VX_TRY_ASSIGN(auto conn, sql::Connection::open(path.string(), sql::kOpenPooled));
  VX_TRY(conn.busy_timeout(kBusyTimeout));
  // Foreign keys are off by default in SQLite builds and are set per connection. Without this,
  // deleting a run would leave its groups, files and selections behind.
  VX_TRY(conn.execute_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"));
  return conn;
}

Result<sql::Connection> open_read_connection() {
  VX_TRY_ASSIGN(auto path, db_path());
  // A read-only connection can neither create the file nor add tables, so even the read path goes
  // through the schema step first, and that step may write.
  VX_TRY(ensure_schema_at(path));
  VX_TRY_ASSIGN(auto conn, sql::Connection::open(path.string(), sql::kOpenReadOnly));
  VX_TRY(conn.busy_timeout(kBusyTimeout));
  // query_only makes SQLite refuse changes through SQL on this connection as well.
  VX_TRY(conn.execute_batch("PRAGMA query_only=ON; PRAGMA foreign_keys=ON;"));
  return conn;
}

namespace {
// Statements run in one deferred transaction on a fresh write connection.
Status run_in_transaction(std::initializer_list<const char*> statements, bool bump_result) {
  VX_TRY_ASSIGN(auto conn, open_write_connection());
  // The write lock is taken at the start, and the statements and the counter update commit
  // together, so a failure part-way is not committed.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (const char* q : statements) VX_TRY(conn.execute(q));
  // Replacing the result invalidates both counters; dropping selections alone moves just the
  // second one.
  if (bump_result) VX_TRY(bump_revisions(conn));
  else VX_TRY(conn.execute("UPDATE duplicate_meta SET value=value+1 WHERE key='selection_revision'"));
  return tx.commit();
}
}  // namespace

Status reset_duplicate_runtime_state() {
  // The active result and the hash cache survive this reset. Only selections and an unfinished
  // build are removed, so the result revision stays the same.
  return run_in_transaction({"DELETE FROM duplicate_selections", "DELETE FROM duplicate_runs WHERE status='building'"},
                            false);
}

Status reset_all() {
  // Cached hashes are cleared along with the results, so files have to be hashed again before they
  // can be found here.
  return run_in_transaction(
      {"DELETE FROM duplicate_selections", "DELETE FROM duplicate_runs", "DELETE FROM duplicate_hash_cache"}, true);
}

// Two separate updates, so the caller supplies the transaction that keeps them together, as
// activate_run and run_in_transaction do.
Status bump_revisions(sql::Connection& conn) {
  VX_TRY(conn.execute("UPDATE duplicate_meta SET value=value+1 WHERE key='revision'"));
  VX_TRY(conn.execute("UPDATE duplicate_meta SET value=value+1 WHERE key='selection_revision'"));
  return {};
}

Status register_extension_lower(sql::Connection& conn) {
  // The function belongs to one connection, and registering it again just replaces the earlier
  // entry, so callers can do this on every request. The argument count of 1 is what lets
  // extension_lower read argv[0] without checking. The deterministic flag tells SQLite that equal
  // input gives equal output.
  const int rc = sqlite3_create_function_v2(conn.raw(), "vornix_extension_lower", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, extension_lower, nullptr,
                                            nullptr, nullptr);
  if (rc != SQLITE_OK) return conn.last_error();
  return {};
}

// ---- single-row reads ----

Result<ActiveRunRow> active_run_row(sql::Statement& st) {
  // Having no active run shows up as a no-rows error, which read_active_run treats as a normal
  // state. The completion time is optional because its column may be NULL.
  return sql::statement_query_row<ActiveRunRow>(st, {}, [](sql::Statement& s) {
    return sql::read_row<ActiveRunRow, std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t,
                         std::int64_t>(s);
  });
}

Result<RevisionPair> revision_pair(sql::Statement& st) {
  return sql::statement_query_row<RevisionPair>(
      st, {}, [](sql::Statement& s) { return sql::read_row<RevisionPair, std::int64_t, std::int64_t>(s); });
}

namespace {
Result<GroupTotals> read_totals(sql::Statement& st, const sql::Params& params) {
  return sql::statement_query_row<GroupTotals>(st, params, [](sql::Statement& s) {
    return sql::read_row<GroupTotals, std::int64_t, std::int64_t, std::int64_t>(s);
  });
}
}  // namespace

Result<GroupTotals> run_group_totals(sql::Statement& st, std::int64_t run_id) { return read_totals(st, {run_id}); }

std::string filtered_group_totals_sql(std::string_view filter_clause) {
  // The clause passed in must use alias g and ?2, as filtered_group_totals binds the run first and
  // the filter second. SUM over no rows is NULL, so COALESCE turns it into the 0 that the integer
  // read expects.
  return "SELECT COUNT(*),COALESCE(SUM(g.file_count),0),COALESCE(SUM(g.reclaimable_size),0) FROM duplicate_groups g "
         "WHERE g.run_id=?1 AND " +
         std::string(filter_clause);
}

Result<GroupTotals> filtered_group_totals(sql::Statement& st, std::int64_t run_id, const sql::Value& filter) {
  return read_totals(st, {run_id, filter});
}

Result<RevisionState> revision_state_row(sql::Statement& st, std::int64_t run_id) {
  return sql::statement_query_row<RevisionState>(st, {run_id}, [](sql::Statement& s) {
    return sql::read_row<RevisionState, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(s);
  });
}

Result<bool> group_has_file(sql::Statement& st, std::int64_t run_id, std::string_view group_hash,
                            std::int64_t file_id) {
  return sql::statement_query_row<bool>(st, {run_id, group_hash, file_id},
                                        [](sql::Statement& s) { return s.get_bool(0); });
}

Result<std::int64_t> active_run_id(sql::Statement& st) {
  return sql::statement_query_row<std::int64_t>(st, {}, [](sql::Statement& s) { return s.get_i64(0); });
}

// ---- the active result and the counters ----

Status require_active_run(sql::Connection& conn, std::int64_t result_id) {
  // A missing active run and a different one give the same stale answer: with run 8 active, a
  // request for result 7 is refused. Other database errors are passed on unchanged. The check
  // holds only as long as the caller's transaction, so it belongs inside one.
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(kActiveRunIdSql));
  auto id = active_run_id(*st);
  if (!id.ok()) {
    if (id.error_info().is_no_rows()) return support::err(kResultStale);
    return std::move(id).take_error();
  }
  if (*id != result_id) return support::err(kResultStale);
  return {};
}

Result<DuplicateSelectionState> read_revision_state(sql::Connection& conn, std::int64_t run_id) {
  // The run is not checked for existence; an unknown id gives the current counters with zero
  // counts.
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(kRevisionStateRowSql));
  VX_TRY_ASSIGN(auto row, revision_state_row(*st, run_id));
  return selection_state(run_id, row);
}

Result<DuplicateResultSummary> read_active_run(sql::Connection& conn) {
  // Several queries must agree with one another, so they share a transaction. Inside a caller's
  // transaction no new one is begun, and tx is then empty.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn));
  DuplicateResultSummary out;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(kRevisionPairSql));
    VX_TRY_ASSIGN(auto pair, revision_pair(*st));
    out.revision = pair.revision;
    out.selection_revision = pair.selection_revision;
  }
  // Without an active run the summary still carries both revisions, while the remaining fields
  // keep their initial values.
  std::optional<ActiveRunRow> run;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(kActiveRunRowSql));
    auto row = active_run_row(*st);
    if (row.ok()) run = *row;
    else if (!row.error_info().is_no_rows()) return std::move(row).take_error();
  }
  if (run) {
    VX_TRY_ASSIGN(auto state, read_revision_state(conn, run->id));
    out.result_id = run->id;
    out.completed_at = run->completed_at;
    out.group_count = run->group_count;
    out.file_count = run->file_count;
    out.reclaimable_size = run->reclaimable_size;
    out.selected_count = state.selected_count;
    out.fully_selected_group_count = state.fully_selected_group_count;
  }
  // A transaction that belongs to the caller is left for the caller to finish.
  if (tx) VX_TRY(tx->commit());
  return out;
}

Result<DuplicateSelectionState> bump_selection_revision(sql::Connection& conn, std::int64_t run_id) {
  // The update comes before the read, so the returned state carries the new number: from 4, the
  // caller gets 5. The caller must already hold the transaction, as edit_selection does, or
  // another edit could slip in between.
  VX_TRY(conn.execute("UPDATE duplicate_meta SET value=value+1 WHERE key='selection_revision'"));
  return read_revision_state(conn, run_id);
}

}  // namespace tessaro_lib::duplicate_cache
