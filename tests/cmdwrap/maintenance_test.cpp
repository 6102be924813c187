// Directory removal, exclusion clean-up, the index rebuild and the data resets through the
// dispatch, with a real coordinator holding the system busy and scan-all flags.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplicate_cache/duplicate_cache.h"
#include "duplicate_gate/duplicate_gate.h"
#include "commands/maintenance_cmds.h"
#include "commands/scanner_cmds.h"
#include "config/config.h"
#include "coordinator/coordinator.h"
#include "platform/fake/fake_autostart.h"
#include "coordinator/install.h"
#include "database/schema.h"
#include "db_ops/directories.h"
#include "fts_engine/engine.h"
#include "reset/reset.h"
#include "scanner/busy_writes.h"
#include "scanner/indexer/documents.h"
#include "scanner/scan/rebuild.h"
#include "scanner/tokenizer/analyzer.h"
#include "settings/settings.h"
#include "support/sqlite.h"
#include "tests/cmdwrap/fixture.h"

namespace {

using namespace tessaro_lib;
using cmdtest::answer;
using cmdtest::json;
using cmdtest::rejection;
namespace fs = std::filesystem;
namespace sql = support::sqlite;
namespace C = coordinator;

struct Maintenance : ::testing::Test {
  static void SetUpTestSuite() {
    cmdtest::start_database_once();
    commands::clear_bindings();
    ASSERT_TRUE(commands::bind_all().ok());
  }
  void SetUp() override {
    exec("DELETE FROM file_tags; DELETE FROM smart_folder_items; DELETE FROM smart_folders; DELETE FROM "
         "file_fts_tasks; DELETE FROM files; DELETE FROM scan_jobs; DELETE FROM scan_directories;");
    C::CoordinatorDeps d;
    d.connection = C::pooled_connections();
    d.progress = std::make_shared<C::ScanProgressPublisher>(
        [](const std::string&, const std::string&) { return support::Status(); }, nullptr);
    d.scheduler = std::make_shared<deadline_scheduler::DeadlineScheduler>();
    d.handoff = std::make_shared<scanner::ScopedFtsHandoff>();
    d.incidents = std::make_shared<C::IncidentTable>();
    coord = C::Coordinator::create(std::move(d));
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    b.manage(commands::kAppStateKind, std::make_shared<int>(1));
    b.manage(commands::kCoordinatorStateKind, coord);
    scanner::BusyWritesDeps writes;
    writes.quiesce.drain_and_request = [this] { return drain ? drain() : support::Status(); };
    b.manage(scanner::BusyWrites::kManagedKind, std::make_shared<scanner::BusyWrites>(std::move(writes)));
    shell = std::make_unique<cmdtest::FakeShell>(std::move(b));
    root = fs::temp_directory_path() / ("vx_maint_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "lib");
    root = fs::canonical(root);
  }
  void TearDown() override {
    fs::remove_all(root);
  }
  static void exec(const std::string& q, const sql::Params& params = {}) {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    if (params.empty()) {
      auto r = c->get().execute_batch(q);
      ASSERT_TRUE(r.ok()) << q << ": " << r.error();
    } else {
      auto r = c->get().execute(q, params);
      ASSERT_TRUE(r.ok()) << q << ": " << r.error();
    }
  }
  static int64_t count(const std::string& q, const sql::Params& params = {}) {
    auto c = database::get_connection();
    auto r = sql::query_i64(c->get(), q, params);
    EXPECT_TRUE(r.ok()) << q;
    return r.ok() ? *r : -1;
  }
  static std::optional<std::string> setting(const std::string& key) {
    auto c = database::get_connection();
    auto v = settings::get_value(c->get(), key);
    return v.ok() ? *v : std::nullopt;
  }
  int64_t managed(const std::string& rel = "lib") {
    auto id = db_ops::add_scan_directory((root / rel).string());
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : 0;
  }
  void file(const std::string& rel, int64_t dir) {
    const std::string path = (root / rel).string();
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "scoped_path_key) VALUES (?1, ?2, 'h', 0, 0, 0, ?3, ?1)",
         {path, fs::path(path).filename().string(), dir});
  }
  // The managed directories "lib" (with a.txt) and "other" (with c.txt).
  std::pair<int64_t, int64_t> two_directories() {
    const int64_t a = managed("lib");
    fs::create_directories(root / "other");
    const int64_t b = managed("other");
    file("lib/a.txt", a);
    file("other/c.txt", b);
    return {a, b};
  }
  size_t events(const std::string& name, const std::string& payload) const {
    size_t n = 0;
    for (const auto& [e, p] : shell->delivered()) n += e == name && json::parse(p) == json::parse(payload);
    return n;
  }
  std::shared_ptr<C::Coordinator> coord;
  // The full-text drain the removal and the rebuild wait for (none: nothing to drain).
  std::function<support::Status()> drain;
  std::unique_ptr<cmdtest::FakeShell> shell;
  fs::path root;
};

TEST_F(Maintenance, RemovingADirectoryTakesTheBusyFlagAndAnnouncesTheChange) {
  const int64_t id = managed();
  file("lib/a.txt", id);
  const std::string args = json{{"id", id}}.dump();
  {
    auto held = coord->try_hold_system_busy();  // a scan worker or a rebuild
    ASSERT_TRUE(held);
    EXPECT_EQ(rejection(shell->call("remove_scan_directory", args)), "ERROR_SYSTEM_BUSY_NO_FTS");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1);
  }
  EXPECT_TRUE(answer(shell->call("remove_scan_directory", args)).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 0);
  EXPECT_EQ(events("directory-changed", "null"), 1u);
  EXPECT_FALSE(coord->system_busy());
  EXPECT_EQ(scanner::sqlite_retry::fts_daemon_pause_depth(), 0u);
}

TEST_F(Maintenance, RemovalFailuresAnswerOneOfTwoCodesAndFreeTheFlag) {
  const int64_t id = managed();
  struct Case {
    std::string error, answer;
  };
  const std::vector<Case> cases = {
      {"database is locked", "ERROR_SYSTEM_BUSY"},
      {"FTS_HANDOFF_DRAIN_TIMEOUT|waited_ms=300000", "ERROR_SYSTEM_BUSY"},
      {"DIRECTORY_REMOVE_REQUIRES_FTS_QUIESCENCE", "ERROR_SYSTEM_BUSY"},
      {"FTS_HANDOFF_DRAIN", "DIRECTORY_REMOVE_FAILED"},
      {"disk I/O error", "DIRECTORY_REMOVE_FAILED"},
  };
  for (const auto& c : cases) {
    drain = [e = c.error]() -> support::Status { return support::err(e); };
    EXPECT_EQ(rejection(shell->call("remove_scan_directory", json{{"id", id}}.dump())), c.answer) << c.error;
    EXPECT_FALSE(coord->system_busy()) << c.error;
    EXPECT_EQ(scanner::sqlite_retry::fts_daemon_pause_depth(), 0u) << "write slots released on the error path";
    EXPECT_EQ(scanner::sqlite_retry::index_write_freeze_count(), 0u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1) << "nothing removed";
  EXPECT_EQ(events("directory-changed", "null"), 0u);
}

TEST_F(Maintenance, CleaningExcludedFilesMarksThemAndTellsTheFrontEnd) {
  const int64_t id = managed();
  file("lib/a.txt", id);
  file("lib/.secret.txt", id);
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.ignore_hidden_files', 'true')", {});
  {
    auto held = coord->try_hold_system_busy();
    EXPECT_EQ(rejection(shell->call("clean_excluded_files")), "ERROR_SYSTEM_BUSY_NO_FTS");
  }
  EXPECT_EQ(answer(shell->call("clean_excluded_files")), json(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'deleted' AND path LIKE '%.secret.txt'"), 1);
  EXPECT_EQ(answer(shell->call("clean_excluded_files")), json(0));
  EXPECT_EQ(events("file-change", R"({"kind":"removed_by_exclusion","path":"*"})"), 1u) << "none for 0";
  EXPECT_FALSE(coord->system_busy());
}

TEST_F(Maintenance, RebuildingTheIndexMarksItCurrentOnlyWhenEveryDirectoryQueued) {
  const auto [a, b] = two_directories();
  file("lib/b.txt", a);
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('internal.engine_schema_version', '')", {});
  {
    auto held = coord->try_hold_system_busy();
    EXPECT_EQ(rejection(shell->call("rebuild_search_index")), "ERROR_SYSTEM_BUSY_NO_FTS");
    EXPECT_EQ(setting("internal.engine_schema_version"), "");
  }
  EXPECT_EQ(answer(shell->call("rebuild_search_index")), json::array({3, 0}));
  EXPECT_EQ(setting("internal.engine_schema_version"), "INDEX_SCHEMA_V7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_fts_tasks WHERE source = 'manual_rebuild' AND status = 'pending'"), 3);

  // One directory's tasks cannot be written: the totals say so and the marker stays outdated.
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('internal.engine_schema_version', '')", {});
  exec("CREATE TRIGGER refuse_other BEFORE UPDATE ON file_fts_tasks WHEN NEW.dir_id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The refused directory's batch is rolled back, and the directory counts nothing.
  EXPECT_EQ(answer(shell->call("rebuild_search_index")), json::array({2, 0}));
  exec("DROP TRIGGER refuse_other;");
  EXPECT_EQ(setting("internal.engine_schema_version"), "");
  EXPECT_FALSE(coord->system_busy());
  EXPECT_EQ(scanner::sqlite_retry::fts_daemon_pause_depth(), 0u);

  // A drain that fails ends the rebuild with its text and queues nothing.
  drain = [] { return support::Status(support::err("FTS_ENGINE_NOT_INITIALIZED")); };
  EXPECT_EQ(rejection(shell->call("rebuild_search_index")), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(setting("internal.engine_schema_version"), "");
}

TEST_F(Maintenance, WithoutTheBusyWritersTheGatedCommandsAreNotAvailable) {
  const int64_t id = managed();
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(commands::kAppStateKind, std::make_shared<int>(1));
  b.manage(commands::kCoordinatorStateKind, coord);
  cmdtest::FakeShell bare(std::move(b));
  for (const char* name : {"remove_scan_directory", "rebuild_search_index", "clear_file_index"}) {
    const std::string args = name == std::string("remove_scan_directory") ? json{{"id", id}}.dump() : "{}";
    EXPECT_EQ(rejection(bare.call(name, args)), std::string("COMMAND_NOT_AVAILABLE|name=") + name);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1) << "nothing removed";
  EXPECT_FALSE(coord->system_busy());
}

TEST_F(Maintenance, RebuildingOneDirectoryRequeuesItsFilesAndLeavesDeletesAlone) {
  const int64_t a = managed("lib");
  for (const char* f : {"lib/a.txt", "lib/n.bin", "lib/p.txt", "lib/m.txt", "lib/panic.txt", "lib/del.txt",
                        "lib/中文.txt"})
    file(f, a);
  file("lib/orphan.txt", 0);   // no directory id, but inside the root
  file("libx/z.txt", 0);       // shares only the prefix of the root's text
  exec("UPDATE files SET managed_dir_id = NULL WHERE managed_dir_id = 0");
  exec("UPDATE files SET can_analyze = 0 WHERE filename = 'n.bin'");
  exec("UPDATE files SET filename_pinyin = 'kept' WHERE filename <> '中文.txt'");
  auto task = [&](const char* name, const char* status, const char* source, const char* failure) {
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, failure_code, claim_id) "
         "SELECT id, ?2, '', 0, ?3, ?4, ?5, CASE WHEN ?3 = 'processing' THEN 'c1' END FROM files WHERE filename = ?1",
         {std::string(name), a, std::string(status), std::string(source),
          failure ? sql::Value(std::string(failure)) : sql::Value(nullptr)});
  };
  task("p.txt", "processing", "manual_reanalysis", nullptr);
  task("m.txt", "processing", "scan_modified", nullptr);
  task("panic.txt", "failed", "scan", "FTS_EXTRACTION_PANIC");
  task("del.txt", "pending_delete", "scan_orphan_cleanup", nullptr);
  {
    auto held = coord->try_hold_system_busy();
    EXPECT_EQ(rejection(shell->call("rebuild_directory_index", json{{"dirId", a}}.dump())), "ERROR_SYSTEM_BUSY_NO_FTS");
  }
  EXPECT_EQ(answer(shell->call("rebuild_directory_index", json{{"dirId", a}}.dump())), json::array({7, 0, 6}));
  EXPECT_FALSE(coord->system_busy());
  auto row = [](const char* name) {
    auto c = database::get_connection();
    auto t = sql::query_text(c->get(),
                             "SELECT t.status || '|' || t.source || '|' || t.dirty || '|' || COALESCE(t.failure_code, '-') "
                             "|| '|' || COALESCE(t.claim_id, '-') FROM file_fts_tasks t JOIN files f ON f.id = t.file_id "
                             "WHERE f.filename = ?1",
                             {std::string(name)});
    return t.ok() ? *t : std::string("none");
  };
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {{"a.txt", "pending|manual_rebuild|0|-|-"},
               {"n.bin", "done|manual_rebuild|0|-|-"},
               {"p.txt", "processing|manual_rebuild_retry|1|-|c1"},  // its owner keeps it, marked dirty
               {"m.txt", "processing|scan_modified|1|-|c1"},         // a content change is never replaced
               {"panic.txt", "pending|manual_rebuild_retry|0|-|-"},
               {"del.txt", "pending_delete|scan_orphan_cleanup|0|-|-"},
               {"orphan.txt", "pending|manual_rebuild|0|-|-"},
               {"z.txt", "none"}};
  for (const auto& c : cases) EXPECT_EQ(row(c.name), c.want) << c.name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename = '中文.txt' AND filename_pinyin LIKE 'zhong%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename_pinyin = 'kept'"), 8);

  // A stored path of blanks is refused before anything is written; the flag is free again.
  exec("INSERT INTO scan_directories (path) VALUES ('   ')", {});
  const int64_t blank = count("SELECT MAX(id) FROM scan_directories");
  EXPECT_EQ(rejection(shell->call("rebuild_directory_index", json{{"dirId", blank}}.dump())),
            "Directory path cannot be empty for dir_id=" + std::to_string(blank));
  EXPECT_FALSE(coord->system_busy());
}

TEST_F(Maintenance, TheFullResetKeepsOnlyTheIdentityAndTheFileIndexResetKeepsTheLibrary) {
  const int64_t id = managed();
  file("lib/a.txt", id);
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('work', '[]');"
       "INSERT INTO smart_folder_items (folder_id, file_path) VALUES (last_insert_rowid(), 'x');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('auth.device_fingerprint', 'fp-1');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('config.display_language', 'zh-CN');");
  const fs::path fts = database::current_locations().fts_index_dir;
  fs::create_directories(fts / "seg");
  std::ofstream(fts / "meta.json") << "{}";

  EXPECT_TRUE(answer(shell->call("clear_file_index")).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folder_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folders"), 1);
  EXPECT_EQ(setting("config.display_language"), "zh-CN");
  EXPECT_TRUE(fs::is_empty(fts));

  {
    auto held = coord->try_hold_scan_all_flag();  // a scan of all directories
    ASSERT_TRUE(held);
    EXPECT_EQ(rejection(shell->call("clear_all_data")), "ERROR_SYSTEM_BUSY_NO_FTS");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1);
  }
  {
    // A selection edit inside the duplicate finder's gate keeps the reset out, and the flag free.
    auto edit = duplicate_gate::begin_shared(duplicate_gate::process_gate());
    ASSERT_TRUE(edit.ok());
    EXPECT_EQ(rejection(shell->call("clear_all_data")), "DUPLICATE_WRITE_BUSY");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1);
    EXPECT_TRUE(coord->try_hold_scan_all_flag());
  }
  {
    // The reset empties the duplicate cache first.
    auto cache = duplicate_cache::open_write_connection();
    ASSERT_TRUE(cache.ok()) << cache.error();
    ASSERT_TRUE(cache->execute("INSERT INTO duplicate_hash_cache(file_id,state_version,fast_hash) VALUES(1,1,'h')").ok());
  }
  EXPECT_TRUE(answer(shell->call("clear_all_data")).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key NOT IN ('auth.device_fingerprint', "
                  "'internal.engine_schema_version')"),
            0);
  EXPECT_EQ(setting("auth.device_fingerprint"), "fp-1");
  EXPECT_EQ(setting("internal.engine_schema_version"), "INDEX_SCHEMA_V7");
  {
    auto cache = duplicate_cache::open_read_connection();
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(*support::sqlite::query_i64(*cache, "SELECT COUNT(*) FROM duplicate_hash_cache"), 0);
  }
  EXPECT_TRUE(coord->try_hold_scan_all_flag()) << "the flag is free again";
  EXPECT_EQ(scanner::sqlite_retry::fts_daemon_pause_depth(), 0u);
}

TEST_F(Maintenance, AfterTheFullResetTheRunningProgramUsesTheDefaultsItsSettingsShow) {
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('config.close_to_tray', 'true'),"
       "('config.behavior_tracking_level', '0'), ('config.display_language', 'zh-CN'),"
       "('config.ocr_acceleration', 'cpu')");
  auto chosen = config::AppConfig::defaults();
  chosen.close_to_tray = true;
  chosen.behavior_tracking_level = 0;
  chosen.display_language = "zh-CN";
  chosen.ocr_acceleration = config::OcrAcceleration::Cpu;
  chosen.auto_start = false;  // the start-at-log-in entry is off; the reset leaves it alone
  config::store_current_config(chosen);

  // The file-index reset keeps the settings, so the running choices stay.
  EXPECT_TRUE(answer(shell->call("clear_file_index")).is_null());
  EXPECT_TRUE(config::current_config().close_to_tray);

  EXPECT_TRUE(answer(shell->call("clear_all_data")).is_null());
  const auto now = config::current_config();
  const auto d = config::AppConfig::defaults();
  EXPECT_EQ(now.close_to_tray, d.close_to_tray);
  EXPECT_EQ(now.behavior_tracking_level, d.behavior_tracking_level);
  EXPECT_EQ(now.display_language, d.display_language);
  EXPECT_EQ(now.ocr_acceleration, d.ocr_acceleration);
  EXPECT_FALSE(now.auto_start);
  config::store_current_config(d);
}

TEST_F(Maintenance, TheFullResetEmptiesARunningIndexThroughItsEngine) {
  auto engine = std::make_shared<fts_engine::FtsEngineHandle>();
  fts_engine::EngineOptions o;
  o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) { scanner::tokenizer::register_main_analyzers(m); };
  o.actor.sleep = [](std::chrono::milliseconds) {};
  ASSERT_TRUE(engine->open_engine(root / "fts", o).ok());
  ASSERT_TRUE(scanner::indexer::upsert_content(*engine, 1, 7, "a.txt", (root / "lib/a.txt").string(), 0, 8,
                                               "zanzibar", std::nullopt)
                  .ok());
  ASSERT_TRUE(engine->send_commit(false).ok());
  ASSERT_EQ(engine->searcher()->num_docs(), 1u);
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(commands::kAppStateKind, std::make_shared<int>(1));
  b.manage(commands::kCoordinatorStateKind, coord);
  b.manage(fts_engine::FtsEngineHandle::kManagedKind, engine);
  b.manage(scanner::BusyWrites::kManagedKind, std::make_shared<scanner::BusyWrites>(scanner::BusyWritesDeps{}));
  cmdtest::FakeShell with_engine(std::move(b));
  EXPECT_TRUE(answer(with_engine.call("clear_all_data")).is_null());
  // The open index answers empty at once and stays whole for its next writes.
  EXPECT_EQ(engine->searcher()->num_docs(), 0u);
  ASSERT_TRUE(scanner::indexer::upsert_content(*engine, 1, 8, "b.txt", (root / "lib/b.txt").string(), 0, 8,
                                               "zanzibar", std::nullopt)
                  .ok());
  ASSERT_TRUE(engine->send_commit(false).ok());
  EXPECT_EQ(engine->searcher()->num_docs(), 1u);
}

TEST_F(Maintenance, AnIndexOfAnEarlierSchemaIsRebuiltOnceTheBusyFlagIsFree) {
  const int64_t b = two_directories().second;
  auto marker = [&](const char* v) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('internal.engine_schema_version', ?1)", {std::string(v)});
  };
  auto queued = [&] {
    return count("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending' AND source = 'manual_rebuild'");
  };
  const auto writes = shell->service<scanner::BusyWrites>();
  std::atomic<int> woken{0};
  auto wake = [&] { ++woken; };
  marker("INDEX_SCHEMA_V3");
  auto held = coord->try_hold_system_busy();  // the start-up scans
  std::thread rebuild([&] { scanner_cmds::rebuild_outdated_index(coord, writes, wake, std::chrono::milliseconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(queued(), 0) << "nothing while the scans hold the flag";
  held.reset();
  rebuild.join();
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(setting("internal.engine_schema_version"), "INDEX_SCHEMA_V7");
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(coord->system_busy());

  // A directory that cannot queue its rows leaves the marker as it was: the next start tries again.
  marker("INDEX_SCHEMA_V3");
  exec("CREATE TRIGGER refuse_other BEFORE UPDATE ON file_fts_tasks WHEN NEW.dir_id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  scanner_cmds::rebuild_outdated_index(coord, writes, wake, std::chrono::milliseconds(5));
  exec("DROP TRIGGER refuse_other;");
  EXPECT_EQ(setting("internal.engine_schema_version"), "INDEX_SCHEMA_V3");

  // A program that has stopped meanwhile rebuilds nothing.
  scanner_cmds::rebuild_outdated_index(std::weak_ptr<C::Coordinator>(), writes, wake, std::chrono::milliseconds(5));
  EXPECT_EQ(woken.load(), 2);
}

TEST_F(Maintenance, ALargeDirectoryIsQueuedInBatchesThatAStopEndsBetween) {
  const int64_t a = managed("lib");
  const int64_t n = 2 * static_cast<int64_t>(scanner::scan::kRebuildBatch) + 5;
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
       "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "scoped_path_key) SELECT ?3 || '/f' || i || '.txt', 'f' || i || '.txt', 'h', 0, 0, 0, ?1, ?3 || '/f' || i "
       "|| '.txt' FROM k",
       {a, n, (root / "lib").string()});
  auto queued = [&] { return count("SELECT COUNT(*) FROM file_fts_tasks WHERE source = 'manual_rebuild'"); };
  auto conn = database::get_connection();
  ASSERT_TRUE(conn.ok());
  // Asked before each batch: the second answer stops it after the first batch was committed.
  int asked = 0;
  auto stopped = scanner::scan::queue_directory_rebuild(conn->get(), a, [&] { return ++asked > 1; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), scanner::scan::kRebuildStopped);
  EXPECT_EQ(queued(), static_cast<int64_t>(scanner::scan::kRebuildBatch));

  auto whole = scanner::scan::queue_directory_rebuild(conn->get(), a);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->marked, n);
  EXPECT_EQ(queued(), n);

  // A program that began to stop does not start the rebuild of an outdated index, nor wake the daemon.
  exec("DELETE FROM file_fts_tasks");
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('internal.engine_schema_version', 'INDEX_SCHEMA_V3')");
  int woken = 0;
  coord->begin_shutdown();
  scanner_cmds::rebuild_outdated_index(coord, shell->service<scanner::BusyWrites>(), [&] { ++woken; },
                                       std::chrono::milliseconds(5));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(setting("internal.engine_schema_version"), "INDEX_SCHEMA_V3");
}

TEST_F(Maintenance, AResetThatFailsAfterTheIndexKeepsEveryRowAndAsksForARebuild) {
  const int64_t id = managed();
  file("lib/a.txt", id);
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('work', '[]');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('config.display_language', 'zh-CN');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('internal.engine_schema_version', 'INDEX_SCHEMA_V7');"
       "CREATE TRIGGER keep_folders BEFORE DELETE ON smart_folders BEGIN SELECT RAISE(ABORT, 'folders are kept'); END;");
  const std::string failed = rejection(shell->call("clear_all_data"));
  exec("DROP TRIGGER keep_folders");
  EXPECT_NE(failed.find("folders are kept"), std::string::npos) << failed;
  // The deletes before the failing one are undone with it, and so is the settings step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_directories"), 1);
  EXPECT_EQ(setting("config.display_language"), "zh-CN");
  EXPECT_EQ(setting("internal.engine_schema_version"), std::nullopt) << "the emptied index is rebuilt";
}

TEST_F(Maintenance, ResettingTheConfigurationTurnsTheSwitchesOnAndResyncsOnce) {
  auto fake = std::make_shared<platform::fake::FakeAutostart>();
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).autostart_backend(platform::fake::backend_factory(fake));
  b.manage(commands::kCoordinatorStateKind, coord);
  cmdtest::FakeShell with_autostart(std::move(b));
  const int64_t a = managed("lib");
  fs::create_directories(root / "other");
  const int64_t other = managed("other");
  exec("UPDATE scan_jobs SET status = 'completed';"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'false');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.ignore_hidden_dirs', 'false');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('config.close_to_tray', 'false');"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('config.display_language', 'zh-CN');");
  const std::string open_jobs = "SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1 AND status = 'queued'";

  EXPECT_TRUE(answer(with_autostart.call("reset_config")).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'scan.filter.%' AND value = 'true'"), 6);
  EXPECT_EQ(count(open_jobs, {a}), 1);
  EXPECT_EQ(count(open_jobs, {other}), 1);
  EXPECT_EQ(setting("config.close_to_tray"), "true");
  EXPECT_EQ(setting("config.behavior_tracking_blacklist"), "keepass,1password,wechat");
  EXPECT_EQ(setting("config.display_language"), "zh-CN") << "keys outside the reset stay";
  EXPECT_TRUE(config::current_config().close_to_tray);
  EXPECT_TRUE(fake->read_state()->enabled());

  // Already on: no further resync. Start at log-in refused: the settings stay reset.
  exec("UPDATE scan_jobs SET status = 'completed';"
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('config.close_to_tray', 'false');");
  fake->run_value.reset();
  fake->fail_write = true;
  EXPECT_EQ(rejection(with_autostart.call("reset_config")), "CONFIG_AUTOSTART_FAILED");
  EXPECT_EQ(count(open_jobs, {a}), 0);
  EXPECT_EQ(setting("config.close_to_tray"), "true");
}

TEST(LibraryTables, AFailingTableStopsTheClearingThere) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(database::create_schema(*c).ok());
  ASSERT_TRUE(c->execute_batch(
                   "INSERT INTO scan_directories (path, enabled, dir_key) VALUES ('/a', 1, '/a');"
                   "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at) "
                   "VALUES ('/a/x', 'x', 'h', 0, 0, 0);"
                   "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (1, 1, '', 0, 'pending');"
                   "CREATE TRIGGER keep_files BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'files are kept'); END;")
                  .ok());
  auto st = reset::clear_library_tables(*c, true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("files are kept"), std::string::npos) << st.error();
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM file_fts_tasks"), 0);
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM scan_directories"), 1) << "later tables untouched";
}

}  // namespace

namespace {

TEST(DictionaryVersion, ReadsASignedDecimalAndZeroForAnythingElse) {
  auto c = tessaro_lib::support::sqlite::Connection::open_memory();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, value)").ok());
  EXPECT_TRUE(tessaro_lib::scanner_cmds::read_current_dict_version(*c).error_info().is_no_rows());
  struct Case {
    const char* value;
    int64_t read;
  };
  for (const Case& k : std::vector<Case>{{"12", 12},
                                         {"+7", 7},
                                         {"-3", -3},
                                         {"x12", 0},
                                         {"", 0},
                                         {"12 ", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 0},
                                         {"-9223372036854775808", INT64_MIN}}) {
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings VALUES ('current_dict_version', ?1)", {k.value}).ok());
    EXPECT_EQ(tessaro_lib::scanner_cmds::read_current_dict_version(*c).value(), k.read) << k.value;
  }
  ASSERT_TRUE(c->execute_batch("UPDATE settings SET value = 5").ok());
  EXPECT_FALSE(tessaro_lib::scanner_cmds::read_current_dict_version(*c).ok()) << "an integer is not text";
}

}  // namespace

namespace {

TEST_F(Maintenance, APathIsEvaluatedWithTheFilterOfItsScanRoot) {
  const int64_t id = managed();
  ASSERT_GT(id, 0);
  fs::create_directories(root / "lib" / ".git");
  std::ofstream(root / "lib" / "notes") << "a file, not a directory";
  std::ofstream(root / "lib" / ".gitignore") << "*.log\nnotes/\n";
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')", {});
  auto allowed = [&](const std::string& rel, std::optional<std::string> kind) {
    return scanner_cmds::evaluate_scan_path((root / rel).string(), kind).allowed;
  };
  // A file that is not there, of unknown kind, is decided like the scan of its directory would.
  EXPECT_FALSE(allowed("lib/missing.log", std::nullopt));
  EXPECT_FALSE(allowed("lib/missing.log", "file"));
  EXPECT_TRUE(allowed("lib/missing.txt", std::nullopt));
  // "Directory" is not "directory": the kind is read from the disk, where "notes" is a file and
  // the directory-only rule does not apply.
  EXPECT_TRUE(allowed("lib/notes", "Directory"));
  EXPECT_TRUE(allowed("lib/notes", std::nullopt));
  EXPECT_FALSE(allowed("lib/notes", "directory"));
}

}  // namespace
