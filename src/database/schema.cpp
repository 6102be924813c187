/*
 * Brings a database to the current layout by looking at what it already holds, not by replaying
 * numbered steps. create_schema is the driver: it creates tables, adds missing columns, builds the
 * indexes that need those columns, repairs exclusion rules, then runs older migrations and
 * clean-ups, and returns at the first checked failure. Columns are looked up in two ways, a strict
 * one that reports read errors and a lenient one that treats them as missing columns.
 * needs_clean_reset and clean_reset form a separate pair that drops the file tables outright;
 * after it, create_schema has to run to bring them back.
 */
#include "database/schema.h"

#include <set>
#include <vector>

#include "ocr/schema.h"
#include "database/exclusion_patterns.h"
#include "support/log.h"

namespace tessaro_lib::database {

using sql::Connection;
using sql::SqlStatus;

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

// The included file is pasted in as the initializer, so it must hold string literals only, with no
// semicolon. The script runs before any column is added, and CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is. An index over a column from the lists below would therefore fail here
// on an older database; such indexes belong in kSecondIndexBatch or later.
constexpr const char* kMainScript =
#include "database/schema_sql.inc"
    ;

// After the column upgrades: indexes over upgraded columns and the path-key trigger.
constexpr const char* kSecondIndexBatch = R"SQL(
CREATE INDEX IF NOT EXISTS idx_files_managed_status ON files(managed_dir_id, status);
CREATE INDEX IF NOT EXISTS idx_files_active_path_key ON files(scoped_path_key, id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_files_active_scoped_path ON files(managed_dir_id, scoped_path_key, id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_files_managed_seen_cleanup ON files(managed_dir_id, status, last_seen_scan_job_id, id);
CREATE INDEX IF NOT EXISTS idx_files_last_seen_scan ON files(last_seen_scan_job_id);
-- A moved file's row is looked for in every managed folder: one seek per (device, inode), however
-- many folders there are. They replace the per-folder indexes of earlier versions.
DROP INDEX IF EXISTS idx_files_active_identity;
DROP INDEX IF EXISTS idx_files_missing_identity;
CREATE INDEX IF NOT EXISTS idx_files_active_inode ON files(volume_serial_number, file_index)
    WHERE status = 'active' AND file_index IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_missing_inode ON files(volume_serial_number, file_index)
    WHERE status = 'deleted' AND file_index IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_availability ON files(availability_status, availability_checked_at);
CREATE INDEX IF NOT EXISTS idx_scan_directories_active_job ON scan_directories(active_scan_job_id);
CREATE INDEX IF NOT EXISTS idx_file_fts_metadata_order ON file_fts_tasks(status, updated_at, file_id)
    WHERE metadata_visible_at IS NULL OR metadata_visible_state_version IS NULL;
CREATE INDEX IF NOT EXISTS idx_file_fts_claim ON file_fts_tasks(claim_id, attempt_id);
CREATE INDEX IF NOT EXISTS idx_file_fts_lease ON file_fts_tasks(status, lease_expires_at);
CREATE INDEX IF NOT EXISTS idx_file_fts_pending_order ON file_fts_tasks(status, updated_at, file_id);
CREATE INDEX IF NOT EXISTS idx_file_fts_expired_order ON file_fts_tasks(status, lease_expires_at, updated_at, file_id);
CREATE TRIGGER IF NOT EXISTS files_invalidate_scoped_path_key
AFTER UPDATE OF path ON files
WHEN NEW.path IS NOT OLD.path AND NEW.scoped_path_key IS OLD.scoped_path_key AND NEW.scoped_path_key IS NOT NULL
BEGIN
    UPDATE files SET scoped_path_key = NULL WHERE id = NEW.id;
END;
)SQL";

struct ColumnDef {
  const char* name;
  const char* definition;
};

// SQLite refuses to add a NOT NULL column without a non-null default, which is why such entries in
// these lists carry one. Existing rows read that default, or NULL for the nullable columns.
constexpr ColumnDef kScanDirectoryColumns[] = {
    {"current_generation", "current_generation INTEGER NOT NULL DEFAULT 0"},
    {"active_scan_job_id", "active_scan_job_id INTEGER"},
};
// Existing rows start with a NULL scoped_path_key, and the trigger in the batch above returns a
// key to NULL when it goes stale. An update that changes path but leaves the key as it was clears
// the key; one that writes both keeps the new key. The trigger's own update does not touch path,
// so it does not fire the trigger again.
constexpr ColumnDef kFileColumns[] = {
    {"managed_dir_id", "managed_dir_id INTEGER"},
    {"last_seen_scan_job_id", "last_seen_scan_job_id INTEGER"},
    {"last_seen_at", "last_seen_at INTEGER"},
    {"availability_status", "availability_status TEXT NOT NULL DEFAULT 'unknown'"},
    {"availability_checked_at", "availability_checked_at INTEGER"},
    {"state_version", "state_version INTEGER NOT NULL DEFAULT 0"},
    {"deleted_reason", "deleted_reason TEXT"},
    {"scoped_path_key", "scoped_path_key TEXT COLLATE BINARY"},
    {"volume_serial_number", "volume_serial_number INTEGER"},
    {"file_index", "file_index INTEGER"},
};
// The columns source and dirty are not in this list; migrate_fts_tasks adds them. Its indexes
// combine source with the metadata_visible columns from here, so this list has to be applied
// first.
constexpr ColumnDef kFtsTaskColumns[] = {
    {"observed_file_state_version", "observed_file_state_version INTEGER"},
    {"claim_id", "claim_id TEXT"},
    {"attempt_id", "attempt_id INTEGER NOT NULL DEFAULT 0"},
    {"lease_owner", "lease_owner TEXT"},
    {"lease_expires_at", "lease_expires_at INTEGER"},
    {"lease_heartbeat_at", "lease_heartbeat_at INTEGER"},
    {"actor_dead_failures", "actor_dead_failures INTEGER NOT NULL DEFAULT 0"},
    {"metadata_visible_at", "metadata_visible_at INTEGER"},
    {"metadata_visible_state_version", "metadata_visible_state_version INTEGER"},
    {"metadata_visible_requested_at", "metadata_visible_requested_at INTEGER"},
    {"scan_run_id", "scan_run_id INTEGER"},
    {"failure_code", "failure_code TEXT"},
    {"failure_state_version", "failure_state_version INTEGER"},
    {"failure_incident_id", "failure_incident_id TEXT"},
};
// The empty defaults of match_pattern and normalized_pattern double as a marker:
// backfill_scan_exclusion_rules picks up rows where either is still empty. The time columns
// default to a plain empty text because SQLite does not accept CURRENT_TIMESTAMP as the default of
// an added column.
constexpr ColumnDef kScanExclusionColumns[] = {
    {"managed_key", "managed_key TEXT"},
    {"scope", "scope TEXT NOT NULL DEFAULT 'directory'"},
    {"match_kind", "match_kind TEXT NOT NULL DEFAULT 'exact'"},
    {"normalized_pattern", "normalized_pattern TEXT NOT NULL DEFAULT ''"},
    {"match_pattern", "match_pattern TEXT NOT NULL DEFAULT ''"},
    {"source", "source TEXT NOT NULL DEFAULT 'custom'"},
    {"enabled", "enabled BOOLEAN NOT NULL DEFAULT 1"},
    {"readonly", "readonly BOOLEAN NOT NULL DEFAULT 0"},
    {"title", "title TEXT"},
    {"description", "description TEXT"},
    {"created_at", "created_at TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "updated_at TEXT NOT NULL DEFAULT ''"},
};

// Column names of a table; a PRAGMA that cannot be prepared counts as "no columns" and
// unreadable rows are skipped (the legacy migrations' rule).
std::set<std::string> lenient_columns(Connection& conn, std::string_view table) {
  std::set<std::string> out;
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  // An empty set makes the callers try to add their columns, so a lasting problem with the table
  // still comes out as an error from the ALTER.
  if (!st) return out;
  for (;;) {
    // A read error ends the loop just as the last row does, and the names gathered so far are
    // returned.
    auto r = st->step();
    if (!r || !*r) break;
    // Column 1 of a table_info row is the column's name; column 0 is its position.
    auto name = st->get_text(1);
    if (name) out.insert(std::move(name).value());
  }
  return out;
}

SqlStatus alter(Connection& conn, const std::string& stmt) { return conn.execute_batch(stmt); }

SqlStatus migrate_smart_folders(Connection& conn) {
  auto cols = lenient_columns(conn, "smart_folders");
  if (!cols.count("folder_type")) {
    VX_INFO(kTarget, "Migrating smart_folders: adding folder_type column");
    VX_TRY(alter(conn, "ALTER TABLE smart_folders ADD COLUMN folder_type TEXT NOT NULL DEFAULT 'static'"));
  }
  if (!cols.count("status")) {
    VX_INFO(kTarget, "Migrating smart_folders: adding status column");
    VX_TRY(alter(conn, "ALTER TABLE smart_folders ADD COLUMN status TEXT NOT NULL DEFAULT 'active'"));
  }
  // The index filters on status, so it can only be built once that column is there. Uniqueness
  // covers active folders alone: a folder with another status may share its name with an active
  // one.
  return conn.execute_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_unique_active_folder_name ON smart_folders(name) WHERE status = 'active';");
}

// Both checks use one reading of the columns, which is enough because neither addition affects the
// other. The metadata_visible columns must already exist, so create_schema calls this after
// applying kFtsTaskColumns.
SqlStatus migrate_fts_tasks(Connection& conn) {
  auto cols = lenient_columns(conn, "file_fts_tasks");
  if (!cols.count("source")) {
    VX_INFO(kTarget, "Migrating file_fts_tasks: adding source column");
    VX_TRY(alter(conn, "ALTER TABLE file_fts_tasks ADD COLUMN source TEXT NOT NULL DEFAULT 'initial'"));
  }
  if (!cols.count("dirty")) {
    VX_INFO(kTarget, "Migrating file_fts_tasks: adding dirty column");
    VX_TRY(alter(conn, "ALTER TABLE file_fts_tasks ADD COLUMN dirty INTEGER NOT NULL DEFAULT 0"));
  }
  // SQLite uses a partial index only when the query's own conditions imply the index's WHERE, so a
  // query and its index must be changed together. The two visible indexes split the pending tasks
  // whose metadata columns are both set: source 'ocr_projection' goes to one, 'initial' and the
  // rest to the other. A pending task with either metadata column NULL is in neither and falls
  // under idx_file_fts_missing_metadata.
  return conn.execute_batch(R"SQL(
CREATE INDEX IF NOT EXISTS idx_file_fts_missing_metadata ON file_fts_tasks(status, file_id)
    WHERE status IN ('pending', 'done') AND (metadata_visible_at IS NULL OR metadata_visible_state_version IS NULL);
CREATE INDEX IF NOT EXISTS idx_file_fts_visible_ocr ON file_fts_tasks(file_id)
    WHERE status = 'pending' AND metadata_visible_at IS NOT NULL AND metadata_visible_state_version IS NOT NULL
      AND source = 'ocr_projection';
CREATE INDEX IF NOT EXISTS idx_file_fts_visible_content ON file_fts_tasks(file_id)
    WHERE status = 'pending' AND metadata_visible_at IS NOT NULL AND metadata_visible_state_version IS NOT NULL
      AND source IS NOT 'ocr_projection';
CREATE INDEX IF NOT EXISTS idx_files_active_analyzable ON files(id) WHERE status = 'active' AND can_analyze = 1;
-- The claim's priority stage looks for these few sources among every pending task; without an
-- index of their own it walked the whole queue at every claim.
CREATE INDEX IF NOT EXISTS idx_file_fts_priority_order ON file_fts_tasks(status, updated_at, file_id)
    WHERE source IN ('ocr_projection', 'manual_rebuild');
)SQL");
}

// One column stands for its whole group: when entity_type exists, the other four are taken as
// present too, and normalized_alias vouches for confidence in the same way. A column added to
// these lists later would not reach a database that already has the marker, so it needs a check of
// its own.
SqlStatus migrate_knowledge(Connection& conn) {
  if (!lenient_columns(conn, "knowledge_entities").count("entity_type")) {
    VX_INFO(kTarget, "Migrating knowledge_entities: adding V1.5 columns");
    for (const char* s : {"ALTER TABLE knowledge_entities ADD COLUMN entity_type TEXT",
                          "ALTER TABLE knowledge_entities ADD COLUMN evidence_json TEXT",
                          "ALTER TABLE knowledge_entities ADD COLUMN freq INTEGER NOT NULL DEFAULT 0",
                          "ALTER TABLE knowledge_entities ADD COLUMN doc_count INTEGER NOT NULL DEFAULT 0",
                          "ALTER TABLE knowledge_entities ADD COLUMN dir_count INTEGER NOT NULL DEFAULT 0"})
      VX_TRY(alter(conn, s));
  }
  if (!lenient_columns(conn, "entity_aliases").count("normalized_alias")) {
    VX_INFO(kTarget, "Migrating entity_aliases: adding V1.5 columns");
    for (const char* s : {"ALTER TABLE entity_aliases ADD COLUMN normalized_alias TEXT",
                          "ALTER TABLE entity_aliases ADD COLUMN confidence REAL DEFAULT 1.0"})
      VX_TRY(alter(conn, s));
  }
  return {};
}

SqlStatus migrate_files_and_auth(Connection& conn) {
  if (!lenient_columns(conn, "files").count("accessed_at")) {
    VX_INFO(kTarget, "Migrating files: adding accessed_at column");
    VX_TRY(alter(conn, "ALTER TABLE files ADD COLUMN accessed_at TEXT NOT NULL DEFAULT ''"));
  }
  auto cols = lenient_columns(conn, "auth_session");
  // Each column is checked by itself, so a table that has some of them gets only the rest. They
  // are nullable, and existing sessions read NULL until a value is written.
  for (const char* col : {"device_id", "refresh_token", "server_base_url"}) {
    if (cols.count(col)) continue;
    VX_INFO(kTarget, "Migrating auth_session: adding {} column", col);
    VX_TRY(alter(conn, std::string("ALTER TABLE auth_session ADD COLUMN ") + col + " TEXT"));
  }
  return {};
}

// Takes a pointer and a count because the lists differ in length. It stops at the first failure; a
// later run passes over the columns that are already there and goes on with the others.
SqlStatus ensure_columns_of(Connection& conn, std::string_view table, const ColumnDef* defs, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) VX_TRY(ensure_column(conn, table, defs[i].name, defs[i].definition));
  return {};
}

}  // namespace

// The strict counterpart of lenient_columns: a failed read is returned and no ALTER is attempted.
// Table and definition go into the SQL as text, because SQLite cannot bind identifiers, so they
// have to be fixed names and not data.
SqlStatus ensure_column(Connection& conn, std::string_view table, std::string_view column, std::string_view definition) {
  VX_TRY_ASSIGN(auto st, conn.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) break;
    VX_TRY_ASSIGN(auto name, st.get_text(1));
    // The comparison is exact, including case, although SQLite itself ignores case in column
    // names. The spelling in the lists must match the stored one.
    if (name == column) return {};
  }
  VX_INFO(kTarget, "Migrating {}: adding {} column", table, column);
  return conn.execute_batch("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition));
}

// Works like ensure_column for one fixed table, but without logging the addition.
SqlStatus ensure_scan_exclusion_column(Connection& conn, std::string_view column, std::string_view definition) {
  VX_TRY_ASSIGN(auto st, conn.prepare("PRAGMA table_info(scan_exclusions)"));
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) break;
    VX_TRY_ASSIGN(auto name, st.get_text(1));
    if (name == column) return {};
  }
  return conn.execute_batch("ALTER TABLE scan_exclusions ADD COLUMN " + std::string(definition));
}

// Reads all matching rows into memory first and only then updates them, so no cursor is open on
// the table while it changes. A filled row no longer meets the condition, which makes repeated
// runs cheap; a row whose pattern normalises to an empty text is picked again each time.
SqlStatus backfill_scan_exclusion_rules(Connection& conn) {
  struct Legacy {
    std::int64_t id;
    std::string pattern, type;
    bool is_default, is_readonly;
  };
  VX_TRY_ASSIGN(auto rows,
                sql::query_all<Legacy>(
                    conn,
                    "SELECT id, pattern, type, is_default, is_readonly\n"
                    "             FROM scan_exclusions\n"
                    "             WHERE match_pattern = '' OR normalized_pattern = '' OR scope = '' OR match_kind = ''",
                    {}, [](sql::Statement& s) -> sql::SqlResult<Legacy> {
                      Legacy l;
                      VX_TRY_ASSIGN(auto id, s.get_i64(0));
                      VX_TRY_ASSIGN(auto p, s.get_text(1));
                      VX_TRY_ASSIGN(auto t, s.get_text(2));
                      VX_TRY_ASSIGN(auto d, s.get_bool(3));
                      VX_TRY_ASSIGN(auto ro, s.get_bool(4));
                      l.id = id;
                      l.pattern = std::move(p);
                      l.type = std::move(t);
                      l.is_default = d;
                      l.is_readonly = ro;
                      return l;
                    }));
  for (const auto& r : rows) {
    auto target = db_ops::legacy_exclusion_target(r.pattern, r.type);
    auto normalized = db_ops::normalize_exclusion_pattern(r.pattern, r.type);
    // Read-only wins over default: a row with both flags set becomes 'protected', one with
    // is_default alone 'default', and one with neither 'custom'.
    const char* source = r.is_readonly ? "protected" : r.is_default ? "default" : "custom";
    // The same value ?3 fills match_pattern and normalized_pattern. A repaired rule is also
    // switched on, whatever enabled held before.
    VX_TRY(
        conn.execute("UPDATE scan_exclusions\n             SET scope = ?1,\n                 match_kind = ?2,\n"
                     "                 match_pattern = ?3,\n                 normalized_pattern = ?3,\n"
                     "                 source = ?4,\n                 enabled = 1,\n                 readonly = ?5,\n"
                     "                 updated_at = datetime('now')\n             WHERE id = ?6",
                     {target.scope, target.match_kind, normalized, source, r.is_readonly ? 1 : 0, r.id}));
  }
  return {};
}

// The order of the steps is what makes this work on both new and older databases: tables before
// columns, columns before the indexes and trigger that name them, and filled patterns before the
// unique index over them.
SqlStatus create_schema(Connection& conn) {
  // 1. Main script.
  VX_TRY(conn.execute_batch(kMainScript));
  // 2. Missing columns of older files.
  VX_TRY(ensure_columns_of(conn, "scan_directories", kScanDirectoryColumns, std::size(kScanDirectoryColumns)));
  VX_TRY(ensure_columns_of(conn, "files", kFileColumns, std::size(kFileColumns)));
  VX_TRY(ensure_columns_of(conn, "file_fts_tasks", kFtsTaskColumns, std::size(kFtsTaskColumns)));
  // 3, 4. Indexes over the upgraded columns and the path-key trigger.
  VX_TRY(conn.execute_batch(kSecondIndexBatch));
  // Covers rows on their way out as well as deleted ones. It uses managed_dir_id and
  // scoped_path_key, which an older table has only after step 2.
  VX_TRY(conn.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_files_deleted_scoped_path ON files(managed_dir_id, scoped_path_key, id) "
      "WHERE status IN ('deleted', 'pending_delete');"));
  // 5. Scoped exclusion columns, their backfill, then the unique indexes.
  for (const auto& c : kScanExclusionColumns) VX_TRY(ensure_scan_exclusion_column(conn, c.name, c.definition));
  // Must run before the unique index. Rules that have just gained the new columns share the
  // defaults 'directory', 'exact' and an empty pattern, so two of them would already collide.
  VX_TRY(backfill_scan_exclusion_rules(conn));
  // The first index is also the conflict target that the exclusion seeding names in its ON
  // CONFLICT clauses; without it those statements would not prepare. The second allows one row per
  // managed key within a source and leaves out rules that have no key.
  VX_TRY(conn.execute_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_exclusions_scope_kind_pattern ON scan_exclusions(scope, "
      "match_kind, match_pattern);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_exclusions_managed_key ON scan_exclusions(source, managed_key) "
      "WHERE managed_key IS NOT NULL;"));
  // 6-9. Legacy column migrations.
  VX_TRY(migrate_smart_folders(conn));
  VX_TRY(migrate_fts_tasks(conn));
  VX_TRY(migrate_knowledge(conn));
  VX_TRY(migrate_files_and_auth(conn));
  // 10. OCR store.
  VX_TRY(ocr::schema::create_projections(conn));
  VX_TRY(ocr::schema::create_schedule(conn));
  {
    // The manifest's JSON text itself serves as the version. If it cannot be obtained, the
    // function ends here and the clean-ups below do not run.
    VX_TRY_ASSIGN(auto version, ocr::model_manifest_json());
    VX_TRY(ocr::schema::bump_processing_version(conn, version));
  }
  // 11, 12. Clean-ups.
  VX_TRY(conn.execute_batch("DELETE FROM settings WHERE key = 'config.send_analytics'"));
  // The triggers go before the table, because a trigger left behind that writes to a dropped table
  // makes the statement that fires it fail. A failure here is returned, while the results of the
  // two drops that follow are ignored.
  VX_TRY(conn.execute_batch(
      "DROP TRIGGER IF EXISTS files_fts_insert;\nDROP TRIGGER IF EXISTS files_fts_update;\n"
      "DROP TRIGGER IF EXISTS files_fts_delete;\nDROP TABLE IF EXISTS files_fts;"));
  (void)conn.execute_batch("DROP TABLE IF EXISTS signal_relations");
  (void)conn.execute_batch("DROP TABLE IF EXISTS signal_relation_evidence");
  VX_DEBUG(kTarget, "Database tables created successfully");
  return {};
}

bool needs_clean_reset(Connection& conn) {
  // The table is looked up first, so a database without it answers false before its version is
  // asked for.
  auto has = sql::query_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='sys_schema_versions'");
  if (!has || *has <= 0) return false;
  auto v = sql::query_i64(conn, "SELECT version FROM sys_schema_versions WHERE key = 'db_schema'");
  // With kDbSchemaVersion at 3, a stored 2 asks for a reset, while 3 or a higher number does not.
  return v.ok() && *v < kDbSchemaVersion;
}

SqlStatus clean_reset(Connection& conn, const std::function<support::Result<std::string>()>& clear_fts_dir) {
  VX_INFO(kTarget, "[DB] Schema version updated to 3. Performing Clean Reset (Plan B) on files table...");
  // An empty function skips the directory step. When the step does run and fails, the return comes
  // before any table is dropped, so the old anchor row stays and needs_clean_reset still answers
  // true next time.
  if (clear_fts_dir) {
    auto outcome = clear_fts_dir();
    // The callback's text is wrapped as a can't-open database error so that callers deal with one
    // error type.
    if (!outcome.ok()) return sql::DbError::sqlite(sql::kCantOpen, outcome.error());
    VX_WARN(kTarget, "[DB] Clean Reset cleared runtime FTS dir before engine init: {}", outcome.value());
  }
  // The anchor row goes last. Once it is gone needs_clean_reset answers false, so the reset is not
  // repeated at the next start.
  for (const char* s : {"DROP TABLE IF EXISTS file_fts_tasks", "DROP TABLE IF EXISTS file_tags",
                        "DROP TABLE IF EXISTS smart_folder_items", "DROP TABLE IF EXISTS files",
                        "DELETE FROM sys_schema_versions WHERE key = 'db_schema'"})
    (void)conn.execute_batch(s);
  return {};
}

}  // namespace tessaro_lib::database
