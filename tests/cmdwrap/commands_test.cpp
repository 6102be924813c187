// Bound bodies against a real database: interface settings, configuration, exclusions, managed
// directories and the processing listings.
#include <algorithm>
#include <thread>

#include "database/database.h"
#include "db_ops/directories.h"
#include "processing_status/processing.h"
#include "fixture.h"
#include "settings/settings.h"

using namespace cmdtest;

namespace {

using Commands = Bound;

// Reads the settings row directly, past the commands, so a test can see under which full key a
// value was really stored. An absent row gives nullopt.
std::optional<std::string> stored(std::string_view key) {
  auto c = database::get_connection();
  EXPECT_TRUE(c.ok());
  auto v = settings::get_value(c.value().get(), key);
  EXPECT_TRUE(bool(v));
  return v ? *v : std::nullopt;
}

TEST_F(Commands, UiSettingsRoundTripUnderTheirOwnNamespace) {
  // A key that was never stored answers an empty string, not null and not an error.
  EXPECT_EQ(answer(shell->call("get_ui_setting", R"({"key":"workbench_layout"})")), json(""));
  // The value is JSON text with a space at both ends. It must come back byte for byte, so it may
  // be neither parsed nor trimmed on the way.
  EXPECT_TRUE(answer(shell->call("set_ui_setting", R"({"key":"workbench_layout","value":" {\"a\":1} "})")).is_null());
  EXPECT_EQ(answer(shell->call("get_ui_setting", R"({"key":"workbench_layout"})")), json(" {\"a\":1} "));
  EXPECT_EQ(stored("ui.workbench_layout"), " {\"a\":1} ");
  // The row lies under the ui. prefix alone; the bare key stays free, which keeps interface
  // settings from meeting those of other subsystems.
  EXPECT_EQ(stored("workbench_layout"), std::nullopt);
}

TEST_F(Commands, UiSettingsRefuseKeysOfOtherSubsystems) {
  for (const char* key : {"config.auto_start", "auth.session", "mobile_access.grant", "storage_maintenance.state",
                          "scan.filter.respect_gitignore", "internal.x", "device.computer_name", ""}) {
    json args = {{"key", key}, {"value", "x"}};
    EXPECT_EQ(rejection(shell->call("set_ui_setting", args.dump())), "UI_SETTING_KEY_INVALID") << key;
    EXPECT_EQ(rejection(shell->call("get_ui_setting", args.dump())), "UI_SETTING_KEY_INVALID") << key;
    // A refused write must leave nothing behind, not even under the prefixed key. For the empty
    // key this looks up plain "ui.".
    EXPECT_EQ(stored(std::string("ui.") + key), std::nullopt) << key;
  }
  // Keys merely containing those words are the interface's own.
  EXPECT_TRUE(answer(shell->call("set_ui_setting", R"({"key":"my.config.view","value":"1"})")).is_null());
}

TEST_F(Commands, GetConfigAnswersTheWholeRecord) {
  json c = answer(shell->call("get_config"));
  // The number of members is part of what the front end sees, so adding or removing a field of the
  // record changes this count.
  EXPECT_EQ(c.size(), 24u);
  EXPECT_EQ(c["global_wake_shortcut"], "Alt+C");
  EXPECT_TRUE(c["knowledge"].is_object());
}

TEST_F(Commands, ExclusionRulesAddRemoveAndReset) {
  // The answer is the new rule's id; it is kept for the end of the test, where it shows that the
  // rule lived through the resets.
  json id = answer(shell->call("add_scan_exclusion", R"({"pattern":"cmdwrap_tmp","exclusionType":"name"})"));
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_EQ(rejection(shell->call("add_scan_exclusion", R"({"pattern":"cmdwrap_tmp","exclusionType":"name"})")),
            "ERROR_DUPLICATE_EXCLUSION_RULE");
  EXPECT_EQ(rejection(shell->call("add_scan_exclusion", R"({"pattern":"x","exclusionType":"bogus"})")),
            "ERROR_INVALID_EXCLUSION_KIND");

  // Resets keep custom rules.
  for (const char* args : {"{}", R"({"resetType":"dir"})", R"({"resetType":"ext"})", R"({"resetType":null})"})
    EXPECT_TRUE(answer(shell->call("reset_scan_exclusions", args)).is_null()) << args;

  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  // The resets above leave default rules in the table; the one with the lowest id stands for them,
  // and it cannot be removed.
  auto default_id = support::sqlite::query_i64(c.value().get(), "SELECT min(id) FROM scan_exclusions WHERE is_default=1");
  ASSERT_TRUE(bool(default_id));
  EXPECT_EQ(rejection(shell->call("remove_scan_exclusion", json{{"id", *default_id}}.dump())),
            "ERROR_PROTECTED_EXCLUSION_RULE");

  // The first removal succeeds only because the four resets kept the custom rule. The second finds
  // no such id and says so instead of succeeding quietly.
  json args = {{"id", id}};
  EXPECT_TRUE(answer(shell->call("remove_scan_exclusion", args.dump())).is_null());
  EXPECT_EQ(rejection(shell->call("remove_scan_exclusion", args.dump())), "ERROR_EXCLUSION_RULE_NOT_FOUND");
}

TEST_F(Commands, ScanDirectoriesCarryTheirVerdict) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  // Other tests use the same table, and the exact sizes checked below need it empty.
  ASSERT_TRUE(c.value().get().execute_batch("DELETE FROM scan_directories;"));
  EXPECT_EQ(answer(shell->call("get_scan_directories")), json::array());

  auto dir = fs::temp_directory_path() / ("vx_cmdwrap_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto added = db_ops::add_scan_directory(dir.string());
  ASSERT_TRUE(added.ok()) << added.error();
  json dirs = answer(shell->call("get_scan_directories"));
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["id"], added.value());
  // The verdict travels inside each directory's own record, next to its id.
  EXPECT_EQ(dirs[0]["scan_decision"]["allowed"], true);
  EXPECT_TRUE(answer(shell->call("get_directory_file_counts")).is_array());
  fs::remove_all(dir);
}

TEST_F(Commands, ProcessingFilesAndHealth) {
  // A negative page and an unknown sort name are tolerated here and give an empty page, not a
  // rejection. The stage is given in its object form, {"ocr":null}, which is accepted like the
  // plain name "ocr".
  json page = answer(shell->call("get_processing_files",
                                 R"({"stage":{"ocr":null},"outcome":"failed","page":-3,"pageSize":10,"sortBy":"nope"})"));
  // The answer is a pair: the rows of the page, then the total.
  EXPECT_EQ(page, json::parse("[[],0]"));

  // One reason is raised with each value of the flag, so the answer has to merge both groups into
  // a single list.
  processing_status::raise_worker_bit(false, processing_status::FILE_STATE_WORKER_UNAVAILABLE);
  processing_status::raise_worker_bit(true, processing_status::WATCHER_MANAGER_UNAVAILABLE);
  EXPECT_EQ(answer(shell->call("get_runtime_health")),
            json::parse(R"({"level":"critical","reasonCodes":["FILE_STATE_WORKER_UNAVAILABLE","WATCHER_MANAGER_UNAVAILABLE"]})"));
  // The bits belong to the process, not to this test; left set, they would keep the health
  // critical for tests that run later. Each is cleared with the flag it was raised with.
  processing_status::clear_worker_bit(false, processing_status::FILE_STATE_WORKER_UNAVAILABLE);
  processing_status::clear_worker_bit(true, processing_status::WATCHER_MANAGER_UNAVAILABLE);
  EXPECT_EQ(answer(shell->call("get_runtime_health"))["level"], "healthy");
}

}  // namespace

namespace {

TEST_F(Commands, ProgramAndFileTypeReads) {
  json env = answer(shell->call("get_app_env_info"));
  EXPECT_NE(env["executable_path"].get<std::string>().find("test_cmdwrap"), std::string::npos) << env;
  // install_dir is derived from the running program: it is the folder that holds the executable.
  EXPECT_EQ(fs::path(env["executable_path"].get<std::string>()).parent_path().string(), env["install_dir"]);
  EXPECT_EQ(answer(shell->call("is_daemon_mode")), json(false));

  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  // A row on its way out is not one of the library's files: the status bar and the processing
  // status count the same files.
  ASSERT_TRUE(c.value().get().execute_batch("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                                    "status) VALUES ('/gone/x.txt', 'x.txt', 'h', 0, 0, 0, 'deleted');"));
  // Counted after the deleted row went in. If get_db_status counted that row too, its number would
  // be one higher than this one.
  auto n = support::sqlite::query_i64(c.value().get(), "SELECT count(*) FROM files WHERE status='active'");
  ASSERT_TRUE(bool(n));
  EXPECT_EQ(answer(shell->call("get_db_status")), json("File count: " + std::to_string(*n)));
  ASSERT_TRUE(c.value().get().execute_batch("DELETE FROM files WHERE path = '/gone/x.txt';"));

  // Grouped by semantic tag; every seeded row shows up once.
  json mapping = answer(shell->call("get_extension_mapping"));
  auto rows = support::sqlite::query_i64(c.value().get(), "SELECT count(*) FROM extension_registry");
  ASSERT_TRUE(bool(rows));
  ASSERT_GT(*rows, 0);
  // The list sizes over every tag must add up to the row count: a lost extension makes the sum too
  // small, one listed twice makes it too large.
  size_t total = 0;
  for (auto& [tag, exts] : mapping.items()) total += exts.size();
  EXPECT_EQ(total, static_cast<size_t>(*rows));
  auto pdf_tag = support::sqlite::query_text(c.value().get(), "SELECT semantic_tag FROM extension_registry WHERE ext='pdf'");
  // The pdf check is made only when the lookup yields a tag.
  if (pdf_tag) {
    auto& exts = mapping[*pdf_tag];
    EXPECT_NE(std::find(exts.begin(), exts.end(), "pdf"), exts.end());
  }
}

}  // namespace

namespace {

TEST_F(Commands, ClearAiResultsEmptiesSummariesAndTasks) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto& db = c.value().get();
  // One row is active and one is marked deleted, and both carry a summary, keywords and a task, so
  // clearing has to reach rows that are on their way out as well.
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, status, summary, keywords) "
      "VALUES ('/cmdwrap/a.txt', 'a.txt', 'h1', 1, 1, 1, 'active', 's', 'k'),"
      "       ('/cmdwrap/b.txt', 'b.txt', 'h2', 1, 1, 1, 'deleted', 's', 'k');"
      "INSERT INTO ai_tasks (file_id) SELECT id FROM files WHERE path LIKE '/cmdwrap/%';"));
  EXPECT_TRUE(answer(shell->call("clear_ai_results")).is_null());
  // Both counts are added and run over the whole tables, so 0 means that no summary, no keywords
  // and no task is left anywhere.
  auto left = support::sqlite::query_i64(
      db, "SELECT (SELECT count(*) FROM files WHERE summary IS NOT NULL OR keywords IS NOT NULL) + "
          "(SELECT count(*) FROM ai_tasks)");
  ASSERT_TRUE(bool(left));
  EXPECT_EQ(*left, 0);
  // Nothing to clear is still a success.
  EXPECT_TRUE(answer(shell->call("clear_ai_results")).is_null());
  ASSERT_TRUE(db.execute_batch("DELETE FROM files WHERE path LIKE '/cmdwrap/%';"));
}

}  // namespace

#include "commands/covered_dirs.h"

namespace {

TEST_F(Commands, CoveredDirectoriesResolveTheCandidate) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value().get().execute_batch("DELETE FROM scan_directories;"));
  auto base = fs::temp_directory_path() / ("vx_cmdwrap_cover_" + std::to_string(::getpid()));
  fs::create_directories(base / "real" / "inner");
  // base/link points to base/real, while the managed folder is stored as base/real/inner.
  // Comparing the link's own spelling with the stored path would find nothing.
  fs::create_directory_symlink(base / "real", base / "link");
  auto added = db_ops::add_scan_directory((base / "real" / "inner").string());
  ASSERT_TRUE(added.ok()) << added.error();

  // Through the link: resolved to the real directory first.
  auto covered = commands::covered_managed_directories((base / "link").string());
  ASSERT_TRUE(covered.ok()) << covered.error();
  // The answer gives the stored path, not one spelled through the link.
  EXPECT_EQ(covered.value(), std::vector<std::string>{(base / "real" / "inner").string()});
  // A candidate that does not exist covers nothing and is no error.
  auto missing = commands::covered_managed_directories((base / "absent").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());

  // The managed folder is about to be deleted from disk, so its row goes first and later tests do
  // not meet it.
  ASSERT_TRUE(c.value().get().execute_batch("DELETE FROM scan_directories;"));
  fs::remove_all(base);
}

}  // namespace
