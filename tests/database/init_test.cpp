/*
 * Starts databases in temporary roots and checks what creation, restart and repeated schema passes
 * leave behind. Most tests prepare a state, run the start or the schema pass, then query the
 * result; restart tests close the first pool in an inner block before opening the second on the
 * same root. The name lists and snapshot_master serve the schema checks, while counts pin the
 * seeded rows. Together the tests fix which data a restart keeps, which it refills and which it
 * builds anew.
 */
#include <set>

#include "database/schema.h"
#include "database/seed.h"
#include "db_fixture.h"
#include "database/exclusion_patterns.h"

using namespace dbtest;

namespace {

// Returns the names of one object type. If the query fails, the failure is recorded and an empty
// set comes back, so the caller goes on and reports each name it misses.
std::set<std::string> names_of(sql::Connection& c, const std::string& type) {
  auto r = sql::query_all<std::string>(c, "SELECT name FROM sqlite_master WHERE type = ?1", {type},
                                       [](sql::Statement& s) { return s.get_text(0); });
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{};
}

// Describes a table as one string in column order, each column written as name:type:notnull and a
// comma, for example "accessed_at:INTEGER:1,". The quotes around notnull are needed because
// NOTNULL is an SQLite keyword.
std::string column_list(sql::Connection& c, const std::string& table) {
  auto r = sql::query_all<std::string>(c, "SELECT name || ':' || type || ':' || \"notnull\" FROM pragma_table_info(?1)",
                                       {table}, [](sql::Statement& s) { return s.get_text(0); });
  std::string out;
  for (auto& n : r.value()) out += n + ",";
  return out;
}

// These lists are checked one way: each name must exist, while further objects pass. SQLite adds
// objects of its own, such as automatic indexes for unique columns, so an exact match would be
// brittle.
const char* kTables[] = {
    "scan_directories", "scan_jobs", "scan_incomplete_ranges", "file_state_tasks", "files", "incoming_files",
    "default_tags", "default_extension_registry", "tags", "file_tags", "smart_folders", "smart_folder_items",
    "ai_tasks", "settings", "auth_session", "common_extensions", "sys_schema_versions", "extension_registry",
    "scan_exclusions", "file_fts_tasks", "knowledge_entities", "entity_aliases", "entity_contexts",
    "knowledge_context_registry", "knowledge_reindex_tasks", "entity_daily_stats", "knowledge_session_events",
    "relation_aggregation_state", "knowledge_packages", "knowledge_package_files", "static_relation_features",
    "static_relation_evidence", "knowledge_document_chains", "knowledge_document_chain_items",
    "behavior_relation_features", "behavior_package_features", "behavior_file_features", "file_event_log",
    "recent_events", "recent_summary", "search_history", "ocr_settings", "ocr_projections", "ocr_documents",
    "ocr_units", "ocr_assessments", "ocr_schedule", "ocr_work", "ocr_fts_activity"};

const char* kIndexes[] = {
    "idx_scan_jobs_status_next", "idx_scan_jobs_kind_dir", "idx_scan_jobs_scoped_retry_dir",
    "idx_scan_jobs_pending_scoped_ranges", "idx_scan_jobs_dedupe_history", "idx_scan_jobs_active_dedupe",
    "idx_scan_jobs_parent_sequence", "idx_scan_jobs_one_running_child", "idx_file_state_tasks_status_next",
    "idx_file_state_tasks_type_status_next", "idx_file_state_tasks_file_status", "idx_file_state_tasks_dir_status",
    "idx_file_state_tasks_active_dedupe", "idx_files_modified_at", "idx_files_filename_pinyin",
    "idx_files_dict_version", "idx_files_managed_seen_cleanup", "idx_incoming_files_processed", "idx_tags_parent",
    "idx_tags_category", "idx_file_tags_tag", "idx_file_fts_status", "idx_file_fts_pending_order",
    "idx_file_fts_expired_order", "idx_entities_scope_status", "idx_entities_score", "idx_aliases_entity",
    "idx_aliases_status_version",
    "idx_knowledge_reindex_status_reason", "idx_knowledge_reindex_context", "idx_daily_date", "idx_k_session_events",
    "idx_file_event", "idx_file_event_timestamp", "idx_recent_events_path", "idx_recent_events_time",
    "idx_recent_events_unique", "idx_recent_summary_score", "idx_file_event_segment", "idx_file_event_search",
    "idx_search_history_query", "idx_search_history_time", "idx_files_managed_status", "idx_files_active_path_key",
    "idx_files_active_scoped_path", "idx_files_last_seen_scan", "idx_files_availability",
    "idx_scan_directories_active_job", "idx_file_fts_metadata_order", "idx_file_fts_claim", "idx_file_fts_lease",
    "idx_files_deleted_scoped_path", "idx_scan_exclusions_scope_kind_pattern", "idx_scan_exclusions_managed_key",
    "idx_unique_active_folder_name", "idx_file_fts_missing_metadata", "idx_file_fts_visible_ocr",
    "idx_file_fts_visible_content", "idx_files_active_analyzable", "ocr_work_recognize", "ocr_work_projection",
    "ocr_staged", "ocr_work_class_pending", "ocr_work_assess", "ocr_work_class"};

const char* kTriggers[] = {"files_invalidate_scoped_path_key", "ocr_settings_schedule", "ocr_work_revision_insert",
                           "ocr_work_revision_update", "ocr_work_revision_delete", "ocr_native_insert",
                           "ocr_native_update", "ocr_result_insert", "ocr_result_update",
                           "ocr_superseded_projection_handoff", "ocr_class_file_version", "ocr_class_native_settled",
                           "ocr_activity_task_insert", "ocr_activity_task_update", "ocr_activity_file_update",
                           "ocr_activity_task_delete"};

// Turns the whole schema into text so that two states can be compared. Sorting by name keeps
// creation order out of the result. IFNULL is needed because automatic indexes have no SQL, and
// joining a NULL would make the entire line NULL. An object dropped and created again with the
// same text does not show up as a difference.
std::string snapshot_master(sql::Connection& c) {
  auto r = sql::query_all<std::string>(c, "SELECT type || ' ' || name || ' ' || IFNULL(sql,'') FROM sqlite_master ORDER BY name",
                                       {}, [](sql::Statement& s) { return s.get_text(0); });
  std::string out;
  for (auto& s : r.value()) out += s + "\n";
  return out;
}

}  // namespace

TEST(DatabaseInit, FirstStartCreatesTheWholeDatabase) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(fs::exists(root.path() / "data" / "vornix.db"));
  auto conn = pool->get();
  ASSERT_TRUE(conn.ok());
  auto& c = conn->get();
  // The journal mode is stored in the database file, but foreign key enforcement belongs to each
  // connection, so the second check speaks for the connection the pool handed out.
  EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);

  auto tables = names_of(c, "table");
  for (auto t : kTables) EXPECT_TRUE(tables.count(t)) << t;
  auto indexes = names_of(c, "index");
  for (auto i : kIndexes) EXPECT_TRUE(indexes.count(i)) << i;
  auto triggers = names_of(c, "trigger");
  for (auto t : kTriggers) EXPECT_TRUE(triggers.count(t)) << t;

  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sys_schema_versions"), 3);
  EXPECT_EQ(count(c, "SELECT version FROM sys_schema_versions WHERE key='db_schema'"), 3);
  EXPECT_EQ(count(c, "SELECT version FROM sys_schema_versions WHERE key='score_strategy'"), 1);
  EXPECT_EQ(count(c, "SELECT version FROM sys_schema_versions WHERE key='evidence_model'"), 1);
  // A Unix time in seconds has ten digits and would fail this bound, so the value must be at least
  // as fine as milliseconds.
  EXPECT_GT(count(c, "SELECT updated_at FROM sys_schema_versions WHERE key='db_schema'"), 1'000'000'000'000);

  for (auto key : {"scan.filter.respect_gitignore", "config.auto_start", "internal.autostart_initial_registration_pending",
                   "config.minimize_to_tray", "config.close_to_tray", "scan.filter.ignore_hidden_dirs",
                   "scan.filter.ignore_hidden_files", "scan.filter.ignore_system_files",
                   "scan.filter.ignore_removable_volumes", "scan.filter.ignore_network_paths"})
    EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key=?1", {key}), "true") << key;

  // Seeded rows.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM default_tags"), 20);
  // The 20 tags are one root, four groups and 15 leaves; the join further down counts the leaves
  // on their own.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE tag_category='file_type'"), 20);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE tag_category='time_filter'"), 17);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE type='type' AND tag_category='custom'"), 10);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM default_extension_registry"), 111);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM extension_registry"), 111);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM common_extensions"), 592);
  // The Windows set and lost+found.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='protected' AND managed_key IS NULL"), 23);
  // Rows with a NULL managed_key match neither LIKE pattern, so the 23 rows above, these 2 and the
  // next 6 are counted without overlap.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key LIKE 'protected.system%'"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key LIKE 'protected.%' AND managed_key NOT "
                     "LIKE 'protected.system%'"),
            6);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='default' AND scope='directory'"), 24);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='default' AND scope='file'"), 16);
  // The three-level file-type tree: leaves hang below the four groups below the root.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags c JOIN tags p ON c.parent_id=p.id JOIN tags r ON p.parent_id=r.id "
                     "WHERE r.name='ft_root' AND c.tag_category='file_type'"),
            15);
  // Created-time periods carry the zero-width space and hang under their own node.
  EXPECT_EQ(text(c, "SELECT p.name FROM tags t JOIN tags p ON t.parent_id=p.id WHERE t.name=?1",
                 {std::string("近3天\xE2\x80\x8B")}),
            "创建时间");
  // The same visible name without the zero-width space is a different tag under the
  // modification-time node. The invisible suffix is what keeps the two names apart, so it must
  // survive any edit or trimming of the seeds.
  EXPECT_EQ(text(c, "SELECT p.name FROM tags t JOIN tags p ON t.parent_id=p.id WHERE t.name='近3天'"), "修改时间");

  // A fresh files table ends with the path key and the file identity, and keeps accessed_at an integer.
  auto cols = column_list(c, "files");
  EXPECT_NE(cols.find("accessed_at:INTEGER:1"), std::string::npos) << cols;
  // Column order is part of the check: the three names must be the last ones in the table. A
  // column added after them has to be added to this string too.
  const std::string tail = "scoped_path_key:TEXT:0,volume_serial_number:INTEGER:0,file_index:INTEGER:0,";
  EXPECT_EQ(cols.substr(cols.size() - tail.size()), tail);
  EXPECT_EQ(text(c, "SELECT processing_version FROM ocr_schedule"), "paddle-onnx-1:ppocrv4-ch-mobile-1.4.2-int8-1:params-6");
  // OCR begins switched off and at epoch 0.
  EXPECT_EQ(count(c, "SELECT epoch FROM ocr_settings WHERE id=1 AND enabled=0"), 0);
  EXPECT_TRUE(search::is_common_extension("accountpicture-ms"));
  EXPECT_FALSE(search::is_common_extension("PDF"));
}

TEST(DatabaseInit, SecondStartKeepsWhatTheUserChanged) {
  TempRoot root;
  auto opts = options_for(root.path());
  std::int64_t ft_root_id = 0, time_root_id = 0;
  std::string before;
  {
    // Pool and connection live only in this block. The second start below must open the file
    // afresh, not share a running pool.
    auto pool = start(opts);
    auto conn = pool->get();
    auto& c = conn->get();
    ASSERT_TRUE(c.execute("UPDATE settings SET value='false' WHERE key='config.close_to_tray'").ok());
    ASSERT_TRUE(c.execute("DELETE FROM scan_exclusions WHERE source='default' AND pattern='db'").ok());
    ASSERT_TRUE(c.execute("INSERT INTO tags (name) VALUES ('mine')").ok());
    ASSERT_TRUE(c.execute("UPDATE extension_registry SET semantic_tag='ft_pdf' WHERE ext='txt'").ok());
    // Ids are remembered because names alone cannot tell a kept row from one that was deleted and
    // inserted again.
    ft_root_id = count(c, "SELECT id FROM tags WHERE name='ft_root'");
    time_root_id = count(c, "SELECT id FROM tags WHERE name='时间类型'");
    // sqlite_master describes objects, not rows, so the edits above do not influence this
    // snapshot.
    before = snapshot_master(c);
  }
  auto pool = start(opts);
  auto conn = pool->get();
  auto& c = conn->get();
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='config.close_to_tray'"), "false");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE pattern='db'"), 0);
  // One of the 16 default file patterns was deleted and 15 remain: a group that still has rows is
  // not topped up, so the user's deletion lasts.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='default' AND scope='file'"), 15);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE name='mine'"), 1);
  EXPECT_EQ(text(c, "SELECT semantic_tag FROM extension_registry WHERE ext='txt'"), "ft_pdf");
  // File-type tags survive the restart with their ids, so references to them stay valid.
  EXPECT_EQ(count(c, "SELECT id FROM tags WHERE name='ft_root'"), ft_root_id);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE tag_category='time_filter'"), 17);
  // The time tags are built anew on each start: still 17 rows, but under new ids. Nothing should
  // hold on to the id of a time tag across a restart.
  EXPECT_NE(count(c, "SELECT id FROM tags WHERE name='时间类型'"), time_root_id);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE type='type'"), 10);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sys_schema_versions"), 3);
  EXPECT_EQ(snapshot_master(c), before);  // the schema pass changed no object
}

TEST(DatabaseInit, RestartsRefillEmptiedGroupsOnly) {
  TempRoot root;
  auto opts = options_for(root.path());
  {
    auto pool = start(opts);
    auto conn = pool->get();
    auto& c = conn->get();
    // Only the file scope is emptied here. Each group is judged by itself, so the default
    // directory patterns being present does not stop the refill.
    ASSERT_TRUE(c.execute("DELETE FROM scan_exclusions WHERE source='default' AND scope='file'").ok());
    ASSERT_TRUE(c.execute("DELETE FROM tags WHERE tag_category='file_type'").ok());
    ASSERT_TRUE(c.execute("DELETE FROM common_extensions").ok());
    // Both files are stored while no file-type tag exists. The links checked at the end can
    // therefore only come from the restart, which tags files already in the table.
    ASSERT_TRUE(c.execute("INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at, "
                          "accessed_at) VALUES ('/d/a.pdf', 'a.pdf', 'pdf', 'h', 0, 0, 0), "
                          "('/d/b.PDF', 'b.PDF', 'PDF', 'h', 0, 0, 0)")
                    .ok());
  }
  auto pool = start(opts);
  auto conn = pool->get();
  auto& c = conn->get();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='default' AND scope='file'"), 16);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE tag_category='file_type'"), 20);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM common_extensions"), 592);
  // Only the lower-case extension is registered.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id=ft.tag_id WHERE t.name='ft_pdf' AND "
                     "ft.source='system'"),
            1);
}

TEST(DatabaseInit, FailedCreationLeavesNothingBehind) {
  TempRoot root;
  auto opts = options_for(root.path());
  // SQLite creates a missing database file but not a missing directory.
  fs::create_directories(root.path() / "data");
  {
    // A view is not a table, so the file still counts as empty; the anchor insert then fails.
    auto c = sql::Connection::open((root.path() / "data" / "vornix.db").string(), sql::kOpenPooled);
    // The view takes the name of the version table and offers the same columns, but SQLite refuses
    // inserts into a view without an INSTEAD OF trigger. That makes creation fail late, after
    // other tables could have been made.
    ASSERT_TRUE(c->execute_batch("CREATE VIEW sys_schema_versions AS SELECT 1 AS key, 1 AS version, 1 AS updated_at;").ok());
  }
  auto r = database::init_database(opts);
  ASSERT_FALSE(r.ok());
  // Opened read-only so that the check itself cannot create or alter anything.
  auto c = sql::Connection::open((root.path() / "data" / "vornix.db").string(), sql::kOpenReadOnly);
  // No table may remain, otherwise the next start would take the half-made file for an existing
  // database. The view is still there, but its type is 'view' and it is not counted.
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 0);
}

TEST(DatabaseInit, FileWithOnlyInternalTablesCountsAsEmpty) {
  TempRoot root;
  auto opts = options_for(root.path());
  fs::create_directories(root.path() / "data");
  {
    auto c = sql::Connection::open((root.path() / "data" / "vornix.db").string(), sql::kOpenPooled);
    // Leaves sqlite_sequence behind after the user table is dropped.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE x (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO x DEFAULT "
                                 "VALUES; DROP TABLE x;")
                    .ok());
    // SQLite creates sqlite_sequence for the first AUTOINCREMENT table and keeps it when that
    // table is dropped. Without it the file would be plainly empty and the test would prove
    // nothing.
    ASSERT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_sequence'"), 1);
  }
  auto pool = start(opts);
  auto conn = pool->get();
  // A seeded setting is present, so the start took the road of a new database.
  EXPECT_EQ(text(conn->get(), "SELECT value FROM settings WHERE key='config.close_to_tray'"), "true");
}

TEST(DatabaseSchema, PassesAreIdempotentAndCleanUp) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto& c = conn->get();
  // Puts back several things the schema pass must clear: duplicate events, which can only be
  // inserted once the unique index is gone, a files_fts table with its trigger, and a setting that
  // should no longer exist.
  ASSERT_TRUE(c.execute_batch(
                   "DROP INDEX idx_recent_events_unique;"
                   "INSERT INTO recent_events (file_path, timestamp, source, action_type) VALUES "
                   "('/a', 5, 's', 'open'), ('/a', 5, 's', 'edit'), ('/b', 5, 's', 'open');"
                   "CREATE TABLE files_fts (x); CREATE TRIGGER files_fts_insert AFTER INSERT ON files BEGIN SELECT 1; "
                   "END;"
                   "INSERT INTO settings VALUES ('config.send_analytics', 'true');")
                  .ok());
  ASSERT_TRUE(database::create_schema(c).ok());
  // The two '/a' rows share path, time and source, so they shrink to one and the earlier row,
  // 'open', wins; '/b' is untouched. This has to happen before the index is created, since SQLite
  // will not build a unique index over duplicates.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM recent_events"), 2);
  EXPECT_EQ(text(c, "SELECT action_type FROM recent_events WHERE file_path='/a'"), "open");
  // Fails only if the unique index is back. A different action_type does not make the event
  // distinct.
  EXPECT_FALSE(c.execute("INSERT INTO recent_events (file_path, timestamp, source, action_type) VALUES ('/a', 5, 's', 'x')").ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('files_fts', 'files_fts_insert')"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM settings WHERE key='config.send_analytics'"), 0);
  // The first pass had work to do; the second runs on a finished schema and must leave each
  // definition as it is.
  const auto before = snapshot_master(c);
  ASSERT_TRUE(database::create_schema(c).ok());
  EXPECT_EQ(snapshot_master(c), before);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE type='type'"), 10);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sys_schema_versions"), 3);
}

TEST(DatabaseSchema, PathChangeWithoutNewKeyClearsTheKey) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto& c = conn->get();
  ASSERT_TRUE(c.execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                        "scoped_path_key) VALUES ('/d/a', 'a', 'h', 0, 0, 0, '/d/a')")
                  .ok());
  // Writing the path alone would leave the key naming the old path, so a trigger sets it to NULL.
  // NULL means the key has to be computed again, as opposed to a key that is wrong.
  ASSERT_TRUE(c.execute("UPDATE files SET path='/d/b'").ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM files WHERE scoped_path_key IS NULL"), 1);
  // A statement that supplies path and key together keeps its key; the trigger must not wipe a
  // value written on purpose.
  ASSERT_TRUE(c.execute("UPDATE files SET path='/d/c', scoped_path_key='/d/c'").ok());
  EXPECT_EQ(text(c, "SELECT scoped_path_key FROM files"), "/d/c");
  // Unique indexes are part of the format.
  ASSERT_TRUE(c.execute("INSERT INTO scan_jobs (run_id, kind, dedupe_key) VALUES ('r1', 'k', 'same')").ok());
  // The run ids differ but the dedupe key is the same, so the second job is refused. The primary
  // result code is compared, which covers the different kinds of constraint failure.
  EXPECT_EQ(
      c.execute("INSERT INTO scan_jobs (run_id, kind, dedupe_key) VALUES ('r2', 'k', 'same')").error_info().primary,
      sql::kConstraint);
}

TEST(DatabaseSchema, PathKeyBackfillCommitsBatchesOf500) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto& c = conn->get();
  // The first directory in a new database gets id 1, the id used below as managed_dir_id and
  // passed to the backfill.
  ASSERT_TRUE(c.execute("INSERT INTO scan_directories (path) VALUES ('/d')").ok());
  ASSERT_TRUE(c.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1234) "
                              "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                              "managed_dir_id) SELECT '/d/f' || i, 'f' || i, 'h', 0, 0, 0, 1 FROM n;")
                  .ok());
  int batches = 0;
  ASSERT_TRUE(db_ops::backfill_scoped_path_keys(c, 1, db_ops::kActivePathKeyBatch, &batches).ok());
  // 1234 rows in batches of 500 are 500 + 500 + 234, thus three; no extra empty batch is counted
  // at the end.
  EXPECT_EQ(batches, 3);
  // The inserts gave no key, so each of the 1234 keys was written by the backfill.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM files WHERE scoped_path_key = path"), 1234);
}
