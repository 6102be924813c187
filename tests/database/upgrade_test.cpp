// Older database files are upgraded in place.
#include <fstream>

#include "db_fixture.h"

using namespace dbtest;

namespace {

// The layout an older build wrote: none of the columns the upgrade steps add.
constexpr const char* kOlderSchema = R"SQL(
CREATE TABLE scan_directories (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, dir_key TEXT,
    enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')), last_scan_at TEXT);
CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, filename TEXT NOT NULL,
    filename_pinyin TEXT NOT NULL DEFAULT '', path_pinyin TEXT NOT NULL DEFAULT '', extension TEXT,
    size INTEGER NOT NULL DEFAULT 0, file_hash TEXT NOT NULL, created_at INTEGER NOT NULL,
    modified_at INTEGER NOT NULL, icon_type TEXT DEFAULT 'file', status TEXT NOT NULL DEFAULT 'active',
    can_analyze INTEGER NOT NULL DEFAULT 1, summary TEXT, keywords TEXT,
    created_at_db TEXT NOT NULL DEFAULT (datetime('now')), modified_at_db TEXT NOT NULL DEFAULT (datetime('now')),
    dict_version INTEGER NOT NULL DEFAULT 0);
CREATE TABLE file_fts_tasks (file_id INTEGER PRIMARY KEY, dir_id INTEGER NOT NULL, hash TEXT NOT NULL,
    updated_at INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending', error TEXT,
    FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);
CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, type TEXT NOT NULL DEFAULT 'custom',
    tag_category TEXT NOT NULL DEFAULT 'custom', parent_id INTEGER REFERENCES tags(id), is_hidden INTEGER NOT NULL DEFAULT 0,
    is_pinned INTEGER NOT NULL DEFAULT 0, priority INTEGER NOT NULL DEFAULT 0, i18n_key TEXT, match_keywords TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE file_tags (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL, tag_id INTEGER NOT NULL,
    source TEXT NOT NULL DEFAULT 'ai', is_custom INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(file_id, tag_id));
CREATE TABLE smart_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, tag_ids TEXT NOT NULL,
    match_type TEXT NOT NULL DEFAULT 'all', last_used_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE smart_folder_items (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,
    file_id INTEGER NOT NULL DEFAULT 0, file_path TEXT NOT NULL, added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(folder_id, file_path));
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE scan_exclusions (id INTEGER PRIMARY KEY AUTOINCREMENT, pattern TEXT NOT NULL, type TEXT NOT NULL,
    is_default BOOLEAN NOT NULL DEFAULT 0, is_readonly BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE knowledge_entities (id INTEGER PRIMARY KEY AUTOINCREMENT, canonical_name TEXT NOT NULL UNIQUE,
    entity_scope TEXT NOT NULL DEFAULT 'TEMPORARY', status TEXT NOT NULL DEFAULT 'DISCOVERED',
    merged_into_entity_id INTEGER, nlp_score REAL NOT NULL DEFAULT 0, ui_score REAL NOT NULL DEFAULT 0,
    search_score REAL NOT NULL DEFAULT 0, engagement_score REAL NOT NULL DEFAULT 0,
    passive_penalty REAL NOT NULL DEFAULT 0, explicit_penalty REAL NOT NULL DEFAULT 0,
    first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE entity_aliases (alias TEXT PRIMARY KEY, display_alias TEXT NOT NULL, entity_id INTEGER NOT NULL,
    merge_confidence REAL DEFAULT 0.5, source TEXT, status TEXT NOT NULL DEFAULT 'ACTIVE',
    dict_version INTEGER NOT NULL DEFAULT 0);
CREATE TABLE auth_session (id INTEGER PRIMARY KEY CHECK (id = 1), account_status TEXT NOT NULL, user_id TEXT,
    email TEXT, access_token_expires_at INTEGER, last_login_at INTEGER, last_sync_at INTEGER);
CREATE TABLE ocr_documents (file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL, processing_version TEXT NOT NULL, status TEXT NOT NULL, native_empty INTEGER NOT NULL,
    retry_requested INTEGER NOT NULL DEFAULT 0, total_units INTEGER NOT NULL DEFAULT 0,
    search_epoch INTEGER NOT NULL DEFAULT -1, search_digest TEXT, staged_epoch INTEGER, staged_digest TEXT,
    projection_truncated INTEGER NOT NULL DEFAULT 0, error TEXT, native_state_json TEXT, projection_error TEXT);
CREATE TABLE ocr_work (file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    file_version INTEGER NOT NULL, processing_version TEXT NOT NULL, epoch INTEGER NOT NULL,
    recognize INTEGER NOT NULL, projection INTEGER NOT NULL);

INSERT INTO scan_directories (path) VALUES ('/home/u/docs');
INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at)
    VALUES ('/home/u/docs/a.txt', 'a.txt', 'txt', 'h', 1, 2);
INSERT INTO file_fts_tasks VALUES (1, 1, 'h', 0, 'done', NULL);
INSERT INTO tags (name) VALUES ('user-tag');
INSERT INTO file_tags (file_id, tag_id) VALUES (1, 1);
INSERT INTO smart_folders (name, tag_ids) VALUES ('Folder', '[1]');
INSERT INTO smart_folder_items (folder_id, file_id, file_path) VALUES (1, 1, '/home/u/docs/a.txt');
INSERT INTO settings VALUES ('config.close_to_tray', 'false'), ('user.key', 'kept');
INSERT INTO scan_exclusions (pattern, type, is_default, is_readonly) VALUES
    ('D:/Temp', 'path', 0, 0), ('.TMP', 'ext', 0, 0), ('Thumbs.db', 'name', 0, 0),
    ('node_modules', 'name', 1, 0), ('.git', 'name', 1, 1);
INSERT INTO auth_session (id, account_status) VALUES (1, 'signed_out');
)SQL";

// Builds the starting file for the upgrade tests under root, at data/vornix.db, from the older
// schema and its seed rows. db_schema decides which upgrade path start meets: a number, such as 2,
// is stored as the recorded version, while std::nullopt leaves out the version table altogether.
// The failures are EXPECTs, so a broken schema is reported but the path is still returned and the
// calling test goes on.
fs::path make_older_file(const fs::path& root, std::optional<int> db_schema) {
  // The data directory has to exist first, because SQLite creates a missing database file but not
  // the directories above it.
  fs::create_directories(root / "data");
  auto path = root / "data" / "vornix.db";
  auto c = sql::Connection::open(path.string(), sql::kOpenPooled);
  EXPECT_TRUE(c->execute_batch(kOlderSchema).ok());
  // Without a value, sys_schema_versions is not created at all, so the file differs from a
  // versioned one by a missing table and not just by a missing row.
  if (db_schema) {
    EXPECT_TRUE(c->execute_batch("CREATE TABLE sys_schema_versions (key TEXT PRIMARY KEY, version INTEGER NOT NULL, "
                                 "updated_at INTEGER NOT NULL);")
                    .ok());
    // Two anchors are written: db_schema takes the bound value and score_strategy is fixed at 1. A
    // test that counts the rows afterwards has to start from these two.
    EXPECT_TRUE(c->execute("INSERT INTO sys_schema_versions VALUES ('db_schema', ?1, 0), ('score_strategy', 1, 0)",
                           {*db_schema})
                    .ok());
  }
  return path;
}

bool has_column(sql::Connection& c, const std::string& table, const std::string& col) {
  return count(c, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2", {table, col}) == 1;
}

}  // namespace

// Starts from a file recorded at version 2 and checks three things in turn: what the reset
// empties, what it leaves alone, and that a second start on the same file does not reset again.
TEST(DatabaseUpgrade, OlderAnchorGetsCleanResetOnce) {
  // Declared first so that it is destroyed last: the connection and the pool below are gone before
  // the temporary directory is.
  TempRoot root;
  make_older_file(root.path(), 2);
  // The nested seg directory makes the index non-empty, so removing fts has to be recursive to
  // pass.
  fs::create_directories(root.path() / "data" / "fts" / "seg");
  auto opts = options_for(root.path());
  opts.clear_fts_dir = {};  // the real clearing of data/fts
  {
    // The pool and its connection live only in this inner scope. Both are gone before the second
    // start further down, which therefore opens the file afresh.
    auto pool = start(opts);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    auto& c = conn->get();
    EXPECT_FALSE(fs::exists(root.path() / "data" / "fts"));
    // The older file holds one row in each of these tables, so a zero proves the reset. In the
    // older schema file_tags and smart_folder_items have no foreign key to files, so deleting the
    // files rows would not by itself empty them.
    for (auto t : {"files", "file_fts_tasks", "file_tags", "smart_folder_items"})
      EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    // What the user set up is kept, unlike the per-file rows: the scanned directory, the tag, the
    // settings and the smart folder.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_directories"), 1);
    // Looked up by name because start may add tags of its own, such as ft_plain_text, which would
    // upset a plain count.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE name='user-tag'"), 1);
    EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='user.key'"), "kept");
    EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='config.close_to_tray'"), "false");
    // Neither column exists in the older table. In SQL, joining with NULL gives NULL, so a match
    // shows that both were filled in for the existing row.
    EXPECT_EQ(text(c, "SELECT folder_type || '/' || status FROM smart_folders"), "static/active");
    EXPECT_EQ(count(c, "SELECT version FROM sys_schema_versions WHERE key='db_schema'"), 3);
    // Two anchors came with the older file, db_schema and score_strategy, so the upgrade adds a
    // third.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sys_schema_versions"), 3);
    // Only the first element spells out std::pair: the list's element type is deduced from it, and
    // the bare braces after it convert to that type. None of these columns is in the older schema,
    // so each one found was added by the upgrade.
    for (auto [t, col] : {std::pair{"scan_directories", "active_scan_job_id"}, {"knowledge_entities", "dir_count"},
                          {"entity_aliases", "confidence"}, {"auth_session", "server_base_url"},
                          {"ocr_work", "assessed_class"}, {"ocr_documents", "source_class"},
                          {"scan_exclusions", "updated_at"}})
      EXPECT_TRUE(has_column(c, t, col)) << t << "." << col;
    // The reset files table is the current one.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name='accessed_at' AND type='INTEGER'"), 1);
    // This row is the marker for the second start. The table was just shown to be empty, so a
    // later count of 1 means the row survived, and 0 would mean another reset.
    ASSERT_TRUE(c.execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at) VALUES "
                          "('/x', 'x', 'h', 0, 0, 0)")
                    .ok());
  }
  auto pool = start(opts);
  auto conn = pool->get();
  EXPECT_EQ(count(conn->get(), "SELECT COUNT(*) FROM files"), 1);  // no second reset
}

// The database file deleted, the index kept: the new rows would take the ids the index's
// documents name. An index beside a database that is kept stays.
TEST(DatabaseUpgrade, ANewDatabaseClearsTheIndexOfAnEarlierOne) {
  TempRoot root;
  const fs::path fts = root.path() / "data" / "fts";
  auto opts = options_for(root.path());
  opts.clear_fts_dir = {};  // the real clearing of data/fts
  (void)start(opts);        // the first start: no index yet
  // Created only after the first start, so the second start meets an index and a database that
  // already exist together.
  fs::create_directories(fts);
  // The stream is a temporary that closes at the end of this statement, so the file is written out
  // before the next start looks at the directory.
  std::ofstream(fts / "meta.json") << "{}";
  (void)start(opts);
  EXPECT_TRUE(fs::exists(fts / "meta.json"));  // the database is the index's own
  // Only the database file goes. The index directory stays behind, which is the state the last
  // start has to recognise.
  fs::remove(root.path() / "data" / "vornix.db");
  auto pool = start(opts);
  ASSERT_TRUE(pool);
  EXPECT_FALSE(fs::exists(fts));
}

// Older rules carry just a pattern, a type and two flags. The upgrade has to derive scope, match
// kind, match pattern and source from them, and the five seeded rules cover the path, ext and name
// types with different flags.
TEST(DatabaseUpgrade, LegacyExclusionRulesAreBackfilled) {
  TempRoot root;
  make_older_file(root.path(), 2);
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto& c = conn->get();
  // One seeded rule and the derived columns expected for it, joined with bars so that a single
  // string comparison checks all six.
  struct Case {
    const char* pattern;
    const char* expected;  // scope|match_kind|match_pattern|normalized_pattern|source|enabled
  };
  // Traced from the seed rows: D:/Temp has its slash turned into a backslash, and .TMP loses its
  // dot but keeps its capitals. node_modules, with is_default 1 and is_readonly 0, becomes
  // default, while .git, with both flags 1, becomes protected.
  const Case cases[] = {
      {"D:/Temp", "path|absolute_path|D:\\Temp|D:\\Temp|custom|1"},
      {".TMP", "file|extension|TMP|TMP|custom|1"},
      // A mandatory name: the user's rule becomes the protected one.
      {"Thumbs.db", "file|exact|Thumbs.db|Thumbs.db|protected|1"},
      {"node_modules", "directory|exact|node_modules|node_modules|default|1"},
      {".git", "directory|exact|.git|.git|protected|1"},
  };
  // Rows are found by their old pattern, so the test also relies on the upgrade leaving that
  // column as it was. A derived column left NULL would make the whole joined text NULL and fail
  // the comparison.
  for (const auto& k : cases)
    EXPECT_EQ(text(c,
                   "SELECT scope||'|'||match_kind||'|'||match_pattern||'|'||normalized_pattern||'|'||source||'|'||"
                   "enabled FROM scan_exclusions WHERE pattern=?1",
                   {k.pattern}),
              k.expected)
        << k.pattern;
  // The legacy default directory group was not empty, so it is not refilled.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE source='default' AND scope='directory'"), 1);
}

// The same older file but with no version table. It is brought to the current version by adding to
// its tables, so its rows must still be there afterwards, in contrast to the file recorded at
// version 2.
TEST(DatabaseUpgrade, FileWithoutAnchorsIsMigratedWithoutReset) {
  TempRoot root;
  make_older_file(root.path(), std::nullopt);
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto& c = conn->get();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM files"), 1);
  // The user's link stays and the file joins its file-type tag.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_tags WHERE source='ai'"), 1);
  // The seed links a.txt to user-tag only, so this second link comes from the upgrade, which files
  // the txt extension under ft_plain_text.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id=ft.tag_id WHERE t.name='ft_plain_text'"), 1);
  EXPECT_EQ(count(c, "SELECT version FROM sys_schema_versions WHERE key='db_schema'"), 3);
  // Upgraded files carry accessed_at as text and the path key as the last column.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name='accessed_at' AND type='TEXT'"), 1);
  // cid is the column's position, so descending order with LIMIT 1 picks the last column of the
  // table.
  EXPECT_EQ(text(c, "SELECT name FROM pragma_table_info('files') ORDER BY cid DESC LIMIT 1"), "accessed_at");
  EXPECT_TRUE(has_column(c, "file_fts_tasks", "dirty"));
  // The older task row has no source column, so the value was supplied by the upgrade. The row
  // itself is the seeded one, as nothing was reset.
  EXPECT_EQ(text(c, "SELECT source FROM file_fts_tasks"), "initial");
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='config.close_to_tray'"), "false");
  // An older file gets the Git-ignore switch off, the others on.
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='scan.filter.respect_gitignore'"), "false");
  // Neither scan.filter key is in the seeded settings, so both values were written by start.
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='scan.filter.ignore_hidden_dirs'"), "true");
}

// A database of an earlier version looks a moved file's row up per managed folder: its identity
// indexes give way to the ones over every folder.
TEST(DatabaseUpgrade, PerFolderIdentityIndexesAreReplaced) {
  TempRoot root;
  auto opts = options_for(root.path());
  {
    // A first start builds the current schema, which the statements below then turn back to the
    // per-folder indexes. The scope ends before the next start, so that one works on a file
    // already on disk.
    auto pool = start(opts);
    auto conn = pool->get();
    // DROP INDEX without IF EXISTS fails when the index is missing, so this assertion also shows
    // that a new database has both inode indexes to begin with.
    ASSERT_TRUE(conn->get()
                    .execute_batch("DROP INDEX idx_files_active_inode; DROP INDEX idx_files_missing_inode;"
                                   "CREATE INDEX idx_files_active_identity ON files(managed_dir_id, "
                                   "volume_serial_number, file_index) WHERE status = 'active' AND file_index IS NOT NULL;"
                                   "CREATE INDEX idx_files_missing_identity ON files(managed_dir_id, "
                                   "volume_serial_number, file_index) WHERE status = 'deleted' AND file_index IS NOT NULL")
                    .ok());
  }
  auto pool = start(opts);
  auto conn = pool->get();
  // The pattern takes in both naming styles, so the expected text proves two things at once: the
  // inode indexes are back and the identity ones are gone. Had an old one stayed,
  // idx_files_active_identity would sort first and lead the list.
  EXPECT_EQ(text(conn->get(), "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                              "AND (name LIKE '%identity' OR name LIKE '%inode') ORDER BY name)"),
            "idx_files_active_inode,idx_files_missing_inode");
}
