/*
 * Builds the OCR part of the SQLite schema, in which most of the queue logic lives in triggers
 * that C++ only assembles as text. A change to a full-text task or an OCR result fires a trigger
 * that upserts the file's row in ocr_work, and writes to that table move the revision in
 * ocr_schedule. Tables come first: create_projections must precede create_schedule, whose indexes
 * and triggers name ocr_documents, ocr_settings and ocr_assessments. create_schedule then migrates
 * ocr_work and replaces outdated triggers in a fixed order, filling in what older rows missed.
 * bump_processing_version needs the row that create_schedule inserts, and restarts registration
 * when the recognizer's version string changes.
 */
#include "ocr/schema.h"

#include "records/ocr.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "support/log.h"

namespace tessaro_lib::ocr::schema {

using sql::Connection;
using sql::SqlStatus;

namespace {

constexpr const char* kTarget = "tessaro_lib::ocr";

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return false;
  for (;;) {
    auto r = st->step();
    // End of rows and a failed step both give false, so a caller would go on to its ALTER TABLE,
    // which SQLite rejects if the column is there after all.
    if (!r || !*r) return false;
    // Column 1 of a table_info row holds the column's name; column 0 is its position.
    auto name = st->get_text(1);
    if (name && *name == column) return true;
  }
}

// A failed query counts as "not there", which makes the callers run their one-time follow-up again
// rather than skip it.
bool trigger_exists(Connection& conn, std::string_view name) {
  auto r = sql::query_bool(conn, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='trigger' AND name=?1",
                           {std::string(name)});
  return r.ok() && *r;
}

// A list of three or more constants after IN is built into a temporary b-tree at every run of
// the statement, and a trigger body runs once per changed row: compare one by one instead.
std::string any_of(std::string_view expr, std::initializer_list<std::string_view> values) {
  // The outer parentheses let the result be joined with AND or NOT: any_of("t.status", {"a","b"})
  // gives (t.status='a' OR t.status='b'). Values are pasted without escaping, so they must hold no
  // quotes, and an empty list would give "()", which is not valid SQL.
  std::string out = "(";
  for (auto v : values) {
    // Only the opening parenthesis is present before the first value, so a size above 1 means that
    // a comparison has already been written.
    if (out.size() > 1) out += " OR ";
    out += std::string(expr) + "='" + std::string(v) + "'";
  }
  return out + ")";
}

// The extensions OCR reads; lower() is taken once.
std::string ocr_extension(std::string_view column) {
  // A NULL extension matches no WHEN, falls to ELSE 0 and gives false rather than NULL. Extensions
  // are compared without a dot, so "PDF" matches and ".pdf" does not.
  std::string out = "CASE lower(" + std::string(column) + ")";
  for (auto e : {"png", "jpg", "jpeg", "bmp", "webp", "tif", "tiff", "gif", "pdf", "docx", "pptx", "xlsx"})
    out += std::string(" WHEN '") + e + "' THEN 1";
  return out + " ELSE 0 END=1";
}

// activity_insert spells out the same four states in its own IN list; a state added here has to be
// added there too, or the first fill and the triggers would disagree.
std::string in_flight(std::string_view status) {
  return any_of(status, {"processing", "committing", "pending_delete", "processing_delete"});
}

// The task conditions of the registration statement, read from the task row itself, and its
// file conditions in one look-up: most settled tasks are of files OCR never reads, and the
// registration body costs five look-ups and an upsert even when it registers nothing.
std::string registration_guard() {
  // This only filters before registration_statement, which tests the conditions again and also
  // checks native_state_json. A guard looser than the statement costs time, but a stricter one
  // would lose registrations. A pending task passes only when its metadata is visible for the
  // observed version and the file has can_analyze=0; a NULL visible version makes that comparison
  // NULL, so the trigger does not fire.
  return "NEW.source<>'ocr_projection' AND NEW.observed_file_state_version IS NOT NULL "
         "AND (NEW.status='done' OR NEW.status='failed' OR (NEW.status='pending' "
         "AND NEW.metadata_visible_state_version=NEW.observed_file_state_version)) "
         "AND EXISTS(SELECT 1 FROM files f WHERE f.id=NEW.file_id AND f.status='active' "
         "AND f.state_version=NEW.observed_file_state_version AND (NEW.status<>'pending' OR f.can_analyze=0) AND " +
         ocr_extension("f.extension") + ")";
}

// Whether the task row NEW belongs in ocr_fts_activity: the activity insert's condition with the
// task read from NEW.
std::string task_activity() {
  // A done task stays in the activity table until both metadata columns are set. For example,
  // status 'done' with metadata_visible_at NULL belongs, and setting the second of the two columns
  // makes it leave.
  const std::string unseen = "(NEW.metadata_visible_at IS NULL OR NEW.metadata_visible_state_version IS NULL)";
  // The CASE tests the task's own columns first, so files is looked up only for states that could
  // belong; a failed task ends at ELSE 0 without a look-up. An in-flight task needs only an
  // existing file, while a pending one needs an active file as well.
  return "(NEW.source<>'ocr_projection' AND CASE WHEN " + in_flight("NEW.status") + " OR (NEW.status='done' AND " +
         unseen + ") THEN EXISTS(SELECT 1 FROM files f WHERE f.id=NEW.file_id) WHEN NEW.status='pending' THEN "
         "EXISTS(SELECT 1 FROM files f WHERE f.id=NEW.file_id AND f.status='active' AND (f.can_analyze=1 OR " +
         unseen + ")) ELSE 0 END)";
}

// The same for the task of the file row NEW.
std::string file_activity() {
  const std::string unseen = "(t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL)";
  // Here the trigger fires on files, so status and can_analyze come from NEW and the task is
  // looked up instead. The condition has to stay equivalent to task_activity(), since both
  // maintain the same row.
  return "EXISTS(SELECT 1 FROM file_fts_tasks t WHERE t.file_id=NEW.id AND t.source<>'ocr_projection' AND (" +
         in_flight("t.status") + " OR (t.status='done' AND " + unseen +
         ") OR (t.status='pending' AND NEW.status='active' AND (NEW.can_analyze=1 OR " + unseen + "))))";
}

// Sets the activity row of `id` to `belongs`, writing only when it changes: a claim or a commit
// keeps the row, and a delete and insert of it would cost two b-tree writes per task. No OR
// IGNORE: inside a trigger the firing statement's conflict policy replaces it.
std::string set_activity(std::string_view id, const std::string& belongs) {
  const std::string i(id);
  // `belongs` is placed straight after NOT, so it must be a single parenthesized or EXISTS term; a
  // bare "a AND b" would have only its first half negated. At most one of the two statements
  // changes anything: a file that stops belonging is deleted and the insert selects nothing, while
  // one that still belongs passes through both untouched.
  return "DELETE FROM ocr_fts_activity WHERE file_id=" + i + " AND NOT " + belongs +
         "; INSERT INTO ocr_fts_activity(file_id) SELECT " + i +
         " WHERE NOT EXISTS(SELECT 1 FROM ocr_fts_activity WHERE file_id=" + i + ") AND " + belongs + ";";
}

// `rest` is also compared with the text SQLite has stored, so even a change of spacing makes the
// trigger stale and causes the whole set to be made again at the next start.
struct TriggerDef {
  const char* name;
  std::string rest;  // everything after the name
};

// The triggers on file_fts_tasks and files, in the order they are created: SQLite runs the
// triggers of one event newest first, and that order decides how often the schedule revision
// moves.
std::vector<TriggerDef> task_triggers() {
  // Shared by the two native triggers and the handoff. The handoff must clear native_state_json
  // before running it, because the statement skips files whose document still holds that state.
  // Clearing projection_error there also fires ocr_result_update, which may keep projection at 2;
  // that is why the handoff sets projection to 0 afterwards, and registration then has the last
  // word if the file qualifies.
  const std::string reg = registration_statement("NEW.file_id");
  const std::string task_body = "BEGIN " + set_activity("NEW.file_id", task_activity()) + " END";
  // The handoff covers tasks that were not projections, or were still pending ones, and that now
  // have another source. ocr_class_native_settled requires a non-projection source both before and
  // after, so a projection finishing does not reset assessed_class.
  return {
      {"ocr_native_insert", "AFTER INSERT ON file_fts_tasks WHEN " + registration_guard() + " BEGIN " + reg + "; END"},
      {"ocr_native_update",
       "AFTER UPDATE OF status,observed_file_state_version,metadata_visible_state_version,source ON file_fts_tasks "
       "WHEN " + registration_guard() + " BEGIN " + reg + "; END"},
      {"ocr_superseded_projection_handoff",
       "AFTER UPDATE OF status,source ON file_fts_tasks "
       "WHEN NEW.source<>'ocr_projection' AND NEW.status NOT IN ('processing','committing') "
       "AND (OLD.source<>'ocr_projection' OR OLD.status='pending') "
       "AND EXISTS(SELECT 1 FROM ocr_documents WHERE file_id=NEW.file_id AND native_state_json IS NOT NULL) BEGIN "
       "UPDATE ocr_documents SET native_state_json=NULL, staged_epoch=NULL, staged_digest=NULL, projection_error=NULL "
       "WHERE file_id=NEW.file_id; "
       "UPDATE ocr_work SET projection=0 WHERE file_id=NEW.file_id; " + reg + "; END"},
      {"ocr_activity_task_insert", "AFTER INSERT ON file_fts_tasks " + task_body},
      {"ocr_activity_task_update",
       "AFTER UPDATE OF status,source,metadata_visible_at,metadata_visible_state_version ON file_fts_tasks " +
           task_body},
      {"ocr_activity_file_update",
       "AFTER UPDATE OF status,can_analyze ON files BEGIN " + set_activity("NEW.id", file_activity()) + " END"},
      {"ocr_activity_task_delete",
       "AFTER DELETE ON file_fts_tasks BEGIN DELETE FROM ocr_fts_activity WHERE file_id=OLD.file_id; END"},
      {"ocr_class_native_settled",
       "AFTER UPDATE OF status,observed_file_state_version ON file_fts_tasks "
       "WHEN OLD.source<>'ocr_projection' AND NEW.source<>'ocr_projection' AND NEW.status IN ('done','failed') BEGIN "
       "UPDATE ocr_work SET assessed_class=0 WHERE file_id=NEW.file_id; END"},
  };
}

// Looks the definition up by exact name and returns an empty string for an unknown one, which
// would add nothing to the batch and raise no error.
std::string create_trigger(std::string_view name) {
  for (auto& d : task_triggers())
    if (name == d.name) return "CREATE TRIGGER IF NOT EXISTS " + std::string(d.name) + " " + d.rest + ";\n";
  return {};
}

// A false flag means that rows written earlier never fired that trigger, so create_schedule has to
// bring them up to date itself.
struct Existing {
  bool handoff = false;
  bool activity = false;
};

// A database written by an earlier build keeps triggers of an older form: all of the set are
// dropped and made again in their order, so that one event's triggers keep running in the same
// order. Tells which of the triggers with a one-time follow-up existed before.
support::Result<Existing> drop_stale_task_triggers(Connection& conn) {
  // Read before anything is dropped, since afterwards both look-ups would say false.
  // migrate_work_class runs earlier and drops the handoff trigger, so its follow-up runs again
  // after that migration.
  Existing before{trigger_exists(conn, "ocr_superseded_projection_handoff"),
                  trigger_exists(conn, "ocr_activity_task_insert")};
  bool stale = false;
  const auto defs = task_triggers();
  for (const auto& d : defs) {
    auto stored = sql::query_text(conn, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1",
                                  {std::string(d.name)});
    // SQLite stores the text without IF NOT EXISTS and without the final semicolon, hence the
    // different prefix from create_trigger. A trigger whose text cannot be read does not count as
    // stale; the later CREATE TRIGGER IF NOT EXISTS supplies it if it is missing.
    if (stored.ok() && *stored != "CREATE TRIGGER " + std::string(d.name) + " " + d.rest) stale = true;
  }
  if (!stale) return before;
  VX_INFO(kTarget, "Replacing the OCR triggers of the full-text queue with their current form");
  std::string drop;
  for (const auto& d : defs) drop += "DROP TRIGGER IF EXISTS " + std::string(d.name) + ";\n";
  VX_TRY(conn.execute_batch(drop));
  return before;
}

// The set-based form of task_activity(), used to fill the table from tasks that already exist. The
// selector is wrapped in parentheses, so one containing OR cannot bypass the other conditions. OR
// IGNORE works here because the statement runs outside a trigger.
std::string activity_insert(std::string_view selector) {
  return "INSERT OR IGNORE INTO ocr_fts_activity(file_id) "
         "SELECT t.file_id FROM file_fts_tasks t JOIN files f ON f.id=t.file_id WHERE (" +
         std::string(selector) +
         ") AND t.source<>'ocr_projection' AND ("
         "t.status IN ('processing','committing','pending_delete','processing_delete') "
         "OR (f.status='active' AND t.status='pending' AND (f.can_analyze=1 OR t.metadata_visible_at IS NULL "
         "OR t.metadata_visible_state_version IS NULL)) "
         "OR (t.status='done' AND (t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL)))";
}

// Run by the triggers on ocr_documents, with NEW as the document. With epoch 4, a successful
// document at search_epoch 3 gets projection 1, and one at search_epoch 4 gets 0. An existing 2
// survives while the epoch is unchanged, the search epoch lags and there is no error; otherwise
// the new value wins. IS NOT makes a missing files row count as a different version. On conflict
// file_version, processing_version and assessed_class keep their old values. The WHERE must stay,
// because without it SQLite would parse ON CONFLICT as a join condition.
constexpr const char* kResultUpsert = R"SQL(
INSERT INTO ocr_work (file_id, file_version, processing_version, epoch, recognize, projection)
SELECT NEW.file_id, NEW.file_version, s.processing_version, k.epoch,
       CASE WHEN NEW.status='not_started' OR NEW.retry_requested=1
                 OR NEW.processing_version<>s.processing_version
                 OR NEW.file_version IS NOT (SELECT state_version FROM files WHERE id=NEW.file_id)
            THEN 1 ELSE 0 END,
       CASE WHEN NEW.projection_error IS NOT NULL THEN 3
            WHEN NEW.search_epoch=k.epoch THEN 0
            WHEN NEW.status='not_started' THEN 0
            ELSE 1 END
FROM ocr_schedule s, ocr_settings k WHERE s.id=1 AND k.id=1
ON CONFLICT(file_id) DO UPDATE SET
    recognize=excluded.recognize,
    epoch=excluded.epoch,
    projection=CASE WHEN ocr_work.projection=2 AND ocr_work.epoch=excluded.epoch
                         AND NEW.search_epoch<>excluded.epoch AND NEW.projection_error IS NULL
                    THEN 2 ELSE excluded.projection END;
)SQL";

}  // namespace

// The selector is spliced in as SQL, not as a value. A file without a document gets recognize=1
// and projection=0, since the LEFT JOIN leaves o.file_id NULL. At state_version 5, a document made
// for version 4 gives recognize=1 and projection=1; one that is current but has an old
// search_epoch gives 0 and 1. Registering again overwrites any earlier projection value, including
// 2 and 3. assessed_class is not set here: ocr_class_file_version clears it when file_version
// changes.
std::string registration_statement(std::string_view sel) {
  std::string s(sel);
  return "INSERT INTO ocr_work (file_id, file_version, processing_version, epoch, recognize, projection) "
         "SELECT f.id, f.state_version, s.processing_version, k.epoch, "
         "CASE WHEN o.file_id IS NOT NULL AND o.file_version=f.state_version "
         "AND o.processing_version=s.processing_version AND o.status<>'not_started' AND o.retry_requested=0 "
         "THEN 0 ELSE 1 END, "
         "CASE WHEN o.file_id IS NOT NULL AND (o.file_version<>f.state_version "
         "OR o.processing_version<>s.processing_version OR o.search_epoch<>k.epoch) THEN 1 ELSE 0 END "
         "FROM files f JOIN file_fts_tasks t ON t.file_id=f.id "
         "JOIN ocr_schedule s ON s.id=1 JOIN ocr_settings k ON k.id=1 "
         "LEFT JOIN ocr_documents o ON o.file_id=f.id "
         "WHERE f.id=" + s + " AND f.status='active' "
         "AND t.observed_file_state_version=f.state_version "
         "AND (t.status IN ('done','failed') OR (t.status='pending' AND f.can_analyze=0 "
         "AND t.metadata_visible_state_version=f.state_version)) "
         "AND t.source<>'ocr_projection' "
         "AND o.native_state_json IS NULL "
         "AND " + ocr_extension("f.extension") + " "
         "ON CONFLICT(file_id) DO UPDATE SET file_version=excluded.file_version, "
         "processing_version=excluded.processing_version, epoch=excluded.epoch, "
         "recognize=excluded.recognize, projection=excluded.projection";
}

// ocr_settings holds a single row, kept so by CHECK(id=1), and OR IGNORE preserves its values on
// later starts. The search_epoch default of -1 differs from the initial epoch 0, so a finished
// document that has not set it still counts as unprojected.
SqlStatus create_projections(Connection& conn) {
  auto r = conn.execute_batch(R"SQL(
CREATE TABLE IF NOT EXISTS ocr_projections (
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL,
    projected_sha256 TEXT NOT NULL,
    map_json TEXT NOT NULL,
    PRIMARY KEY (file_id, projected_sha256)
);
CREATE TABLE IF NOT EXISTS ocr_settings (
    id INTEGER PRIMARY KEY CHECK(id=1),
    enabled INTEGER NOT NULL CHECK(enabled IN (0,1)),
    epoch INTEGER NOT NULL
);
INSERT OR IGNORE INTO ocr_settings (id, enabled, epoch) VALUES (1, 0, 0);
CREATE TABLE IF NOT EXISTS ocr_documents (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL,
    processing_version TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('not_started','success','partial','failed')),
    native_empty INTEGER NOT NULL,
    retry_requested INTEGER NOT NULL DEFAULT 0,
    total_units INTEGER NOT NULL DEFAULT 0,
    search_epoch INTEGER NOT NULL DEFAULT -1,
    search_digest TEXT,
    staged_epoch INTEGER,
    staged_digest TEXT,
    projection_truncated INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    native_state_json TEXT,
    projection_error TEXT
);
CREATE TABLE IF NOT EXISTS ocr_units (
    file_id INTEGER NOT NULL REFERENCES ocr_documents(file_id) ON DELETE CASCADE,
    source_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    location TEXT NOT NULL,
    anchor INTEGER NOT NULL,
    blocks_json TEXT NOT NULL,
    error TEXT,
    PRIMARY KEY (file_id, source_id)
);
)SQL");
  if (!r) return r;
  // Runs after the batch because it alters ocr_documents, which must exist by then.
  return create_assessments(conn);
}

SqlStatus create_assessments(Connection& conn) {
  auto r = conn.execute_batch(R"SQL(
CREATE TABLE IF NOT EXISTS ocr_assessments (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL,
    native_digest TEXT NOT NULL,
    rule_version INTEGER NOT NULL,
    class INTEGER NOT NULL,
    characters INTEGER NOT NULL,
    effective_characters INTEGER NOT NULL,
    pages INTEGER,
    error TEXT
);
)SQL");
  if (!r) return r;
  // The CREATE TABLE text for ocr_documents does not list source_class, so a new database gets the
  // column here as well. ADD COLUMN has no IF NOT EXISTS form, which makes the check necessary,
  // and NOT NULL requires the default for existing rows.
  if (!has_column(conn, "ocr_documents", "source_class")) {
    VX_INFO(kTarget, "Migrating ocr_documents: adding source_class column");
    return conn.execute_batch("ALTER TABLE ocr_documents ADD COLUMN source_class INTEGER NOT NULL DEFAULT 0;");
  }
  return {};
}

// Needs ocr_work to exist, and leaves the dropped triggers absent until create_schedule makes them
// again. ocr_result_insert and ocr_result_update are not in task_triggers(), so
// drop_stale_task_triggers does not compare them; this drop is what replaces their older bodies. A
// new database already has the column and returns at once.
SqlStatus migrate_work_class(Connection& conn) {
  if (has_column(conn, "ocr_work", "assessed_class")) return {};
  VX_INFO(kTarget, "Migrating ocr_work: adding assessed_class column");
  return conn.execute_batch(R"SQL(
ALTER TABLE ocr_work ADD COLUMN assessed_class INTEGER NOT NULL DEFAULT 0;
DROP TRIGGER IF EXISTS ocr_native_insert;
DROP TRIGGER IF EXISTS ocr_native_update;
DROP TRIGGER IF EXISTS ocr_result_insert;
DROP TRIGGER IF EXISTS ocr_result_update;
DROP TRIGGER IF EXISTS ocr_superseded_projection_handoff;
)SQL");
}

namespace {

// `existed_before` is for a caller that may have dropped the trigger itself; without it the schema
// is asked. The transaction keeps the triggers and the first fill together, so no task can change
// between them.
SqlStatus create_fts_activity(Connection& conn, std::optional<bool> existed_before) {
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  auto body = [&]() -> SqlStatus {
    // Must be read before the DDL below, which creates that very trigger.
    const bool existed = existed_before ? *existed_before : trigger_exists(conn, "ocr_activity_task_insert");
    std::string ddl =
        "CREATE TABLE IF NOT EXISTS ocr_fts_activity (file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE "
        "CASCADE);\n";
    // Same order as in task_triggers(), so that a set made again fires in the same sequence.
    for (auto name : {"ocr_activity_task_insert", "ocr_activity_task_update", "ocr_activity_file_update",
                      "ocr_activity_task_delete"})
      ddl += create_trigger(name);
    auto r = conn.execute_batch(ddl);
    if (!r) return r;
    // Tasks written before the triggers existed have no activity rows, so the table is emptied and
    // filled once from the queue. On later starts the triggers have kept it current and the scan
    // is skipped.
    if (!existed) {
      r = conn.execute_batch("DELETE FROM ocr_fts_activity; " + activity_insert("1=1") + ";");
      if (!r) return r;
    }
    return {};
  };
  VX_TRY(body());
  // `tx` is empty when a caller's transaction is already open; the commit is then left to that
  // caller.
  return tx ? tx->commit() : SqlStatus();
}

}  // namespace

SqlStatus create_fts_activity(Connection& conn) { return create_fts_activity(conn, std::nullopt); }

// The literal 1 in the last UPDATE is the value of kAssessmentRuleVersion and has to change with
// it. That UPDATE runs at each start and clears classes assessed under another rule version;
// testing assessed_class<>0 avoids rewriting cleared rows, each of which would move the revision.
// ocr_class_file_version watches only file_version, so its own update of assessed_class does not
// fire it again.
SqlStatus create_class_indexes(Connection& conn) {
  return conn.execute_batch(std::string(R"SQL(
CREATE INDEX IF NOT EXISTS ocr_work_class_pending ON ocr_work(assessed_class, file_id) WHERE recognize=1 AND projection=0;
CREATE INDEX IF NOT EXISTS ocr_work_assess ON ocr_work(file_id) WHERE assessed_class=0;
CREATE INDEX IF NOT EXISTS ocr_work_class ON ocr_work(assessed_class, file_id);
CREATE TRIGGER IF NOT EXISTS ocr_class_file_version AFTER UPDATE OF file_version ON ocr_work
WHEN NEW.file_version<>OLD.file_version BEGIN
    UPDATE ocr_work SET assessed_class=0 WHERE file_id=NEW.file_id;
END;
)SQL") + create_trigger("ocr_class_native_settled") + R"SQL(
UPDATE ocr_work SET assessed_class=0 WHERE assessed_class<>0
    AND file_id IN (SELECT file_id FROM ocr_assessments WHERE rule_version<>1);
)SQL");
}

// An upsert into ocr_work fires either the insert or the update trigger, so the revision moves
// once per row written, even if the values stay the same. A new epoch in ocr_settings restarts the
// projection pass but leaves the registration cursor alone.
SqlStatus create_schedule(Connection& conn) {
  auto r = conn.execute_batch(R"SQL(
CREATE TABLE IF NOT EXISTS ocr_schedule (
    id INTEGER PRIMARY KEY CHECK(id=1),
    processing_version TEXT NOT NULL DEFAULT '',
    registration_cursor INTEGER NOT NULL DEFAULT 0,
    registration_complete INTEGER NOT NULL DEFAULT 0,
    projection_cursor INTEGER NOT NULL DEFAULT 0,
    projection_complete INTEGER NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO ocr_schedule (id) VALUES (1);
CREATE TABLE IF NOT EXISTS ocr_work (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL,
    processing_version TEXT NOT NULL,
    epoch INTEGER NOT NULL,
    recognize INTEGER NOT NULL,
    projection INTEGER NOT NULL,
    assessed_class INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ocr_work_recognize ON ocr_work(file_id) WHERE recognize=1 AND projection=0;
CREATE INDEX IF NOT EXISTS ocr_work_projection ON ocr_work(projection, file_id);
CREATE INDEX IF NOT EXISTS ocr_staged ON ocr_documents(file_id) WHERE staged_digest IS NOT NULL;
DROP INDEX IF EXISTS ocr_ordinary_pending;
CREATE TRIGGER IF NOT EXISTS ocr_settings_schedule AFTER UPDATE OF epoch ON ocr_settings
WHEN NEW.epoch<>OLD.epoch BEGIN
    UPDATE ocr_schedule SET projection_cursor=0, projection_complete=0, revision=revision+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS ocr_work_revision_insert AFTER INSERT ON ocr_work BEGIN
    UPDATE ocr_schedule SET revision=revision+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS ocr_work_revision_update AFTER UPDATE ON ocr_work BEGIN
    UPDATE ocr_schedule SET revision=revision+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS ocr_work_revision_delete AFTER DELETE ON ocr_work BEGIN
    UPDATE ocr_schedule SET revision=revision+1 WHERE id=1;
END;
)SQL");
  if (!r) return r;
  // CREATE TABLE IF NOT EXISTS leaves an older ocr_work without assessed_class, and the indexes
  // made by create_class_indexes need that column.
  r = migrate_work_class(conn);
  if (!r) return r;

  // The old triggers are dropped and the new ones made in one transaction.
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  auto triggers = [&]() -> SqlStatus {
    VX_TRY_ASSIGN(auto existing, drop_stale_task_triggers(conn));
    // From here on the creation calls follow the order of task_triggers(): native, handoff,
    // activity, class. Moving one would change the firing order within an event.
    r = conn.execute_batch(create_trigger("ocr_native_insert") + create_trigger("ocr_native_update"));
    if (!r) return r;
    // UPDATE OF fires when a listed column is named in SET, whether or not its value changes.
    // Writes that touch only staged_epoch, staged_digest or native_state_json therefore leave
    // ocr_work alone.
    r = conn.execute_batch(std::string("CREATE TRIGGER IF NOT EXISTS ocr_result_insert AFTER INSERT ON ocr_documents BEGIN ") +
                           kResultUpsert + " END;\n" +
                           "CREATE TRIGGER IF NOT EXISTS ocr_result_update AFTER UPDATE OF "
                           "status,retry_requested,file_version,processing_version,search_epoch,projection_error "
                           "ON ocr_documents BEGIN " + kResultUpsert + " END;\n");
    if (!r) return r;
    r = conn.execute_batch(create_trigger("ocr_superseded_projection_handoff"));
    if (!r) return r;
    // Setting status to itself changes no data but fires the new handoff trigger for tasks that
    // took over from a projection before it existed. The selection repeats the trigger's own
    // conditions.
    if (!existing.handoff) {
      r = conn.execute_batch(
          "UPDATE file_fts_tasks SET status=status WHERE file_id IN (SELECT o.file_id FROM ocr_documents o JOIN "
          "file_fts_tasks t ON t.file_id=o.file_id WHERE o.native_state_json IS NOT NULL AND "
          "t.source<>'ocr_projection' AND t.status NOT IN ('processing','committing'))");
      if (!r) return r;
    }
    // Passes the flag taken before the drop; a fresh look-up could find the trigger just removed
    // and refill the table needlessly.
    r = create_fts_activity(conn, existing.activity);
    if (!r) return r;
    // Comes last because ocr_class_native_settled is the final trigger of the set.
    return create_class_indexes(conn);
  };
  VX_TRY(triggers());
  return tx ? tx->commit() : SqlStatus();
}

SqlStatus bump_processing_version(Connection& conn, std::string_view version) {
  VX_TRY_ASSIGN(auto stored, sql::query_text(conn, "SELECT processing_version FROM ocr_schedule"));
  // The usual start ends here, without taking a write lock.
  if (stored == version) return {};
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(conn, sql::TxBehavior::Immediate));
  auto body = [&]() -> SqlStatus {
    // The version is compared again under the write lock, because another connection may have
    // stored it since the read above; n is then 0 and the epoch stays.
    VX_TRY_ASSIGN(
        auto n,
        conn.execute("UPDATE ocr_schedule SET processing_version=?1,registration_cursor=0,registration_complete=0,"
                     "revision=revision+1 WHERE processing_version<>?1",
                     {std::string(version)}));
    // An empty stored version means the first start, when the epoch has no earlier version to move
    // on from. Otherwise, going from "A" to "B" raises the epoch by one, which fires
    // ocr_settings_schedule: the projection cursor returns to 0 and the revision moves a second
    // time.
    if (n > 0 && !stored.empty()) {
      VX_TRY(conn.execute("UPDATE ocr_settings SET epoch=epoch+1"));
    }
    return {};
  };
  VX_TRY(body());
  return tx ? tx->commit() : SqlStatus();
}

}  // namespace tessaro_lib::ocr::schema

namespace tessaro_lib::ocr {

support::sqlite::SqlResult<std::string> processing_version_from_manifest(std::string_view text) {
  using support::sqlite::DbError;
  // With exceptions turned off, malformed text gives a discarded value, so it ends in the same
  // Conversion error as a missing or non-string package_version. The type tests must come before
  // the j["package_version"] access.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("package_version") || !j["package_version"].is_string())
    return DbError::of(DbError::Kind::Conversion, "invalid OCR model manifest");
  // {"package_version":"2.1"} gives "paddle-onnx-1:2.1:params-6". Editing either fixed part also
  // counts as a new version: once stored, documents made under the old string no longer match and
  // are registered with recognize=1.
  return "paddle-onnx-1:" + j["package_version"].get<std::string>() + ":params-6";
}

// Returns the version string derived from the built-in manifest, not the manifest's JSON text.
support::sqlite::SqlResult<std::string> model_manifest_json() {
  return processing_version_from_manifest(records::builtin_model_manifest_json());
}

}  // namespace tessaro_lib::ocr
