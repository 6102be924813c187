// The processing view's listings that read only the database: managed directories by outcome and
// the page of scoped scan retries, through their commands.
#include <fmt/format.h>

#include <fstream>

#include "processing_status/processing.h"
#include "fixture.h"
#include "processing_status/results.h"

using namespace cmdtest;
namespace ps = tessaro_lib::processing_status;

namespace {

// Both tables are emptied before and after each test, so tests can reuse fixed ids and check exact
// totals. Jobs go before the directories they name through dir_id.
struct ProcessingLists : Bound {
  void SetUp() override {
    Bound::SetUp();
    exec("DELETE FROM scan_jobs; DELETE FROM scan_directories;");
  }
  void TearDown() override { exec("DELETE FROM scan_jobs; DELETE FROM scan_directories;"); }

  // A failed ASSERT here returns only from exec, not from the test that called it, so the test
  // runs on with the failure recorded.
  static void exec(const std::string& sql) {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = c.value().get().execute_batch(sql);
    ASSERT_TRUE(bool(r)) << r.error();
  }
  // The counter lives as long as the process and is not reset with the tables, so each job row
  // gets a run_id of its own across tests.
  static int next_run() {
    static int n = 0;
    return ++n;
  }
  // A managed directory and, when `status` is given, its directory scan job.
  static void directory(int id, bool enabled, const char* status, const char* last_scan_at = nullptr) {
    // The quotes belong to the last_scan_at value and not to the template, so the same placeholder
    // can take a date or a bare NULL.
    exec(fmt::format("INSERT INTO scan_directories (id, path, enabled, last_scan_at) VALUES ({}, '/lib/d{}', {}, {})", id,
                     id, enabled ? 1 : 0, last_scan_at ? fmt::format("'{}'", last_scan_at) : "NULL"));
    if (status)
      exec(fmt::format("INSERT INTO scan_jobs (run_id, kind, dir_id, status) VALUES ('run-{}', 'directory_scan', {}, '{}')",
                       next_run(), id, status));
  }
  // `scope` goes into the SQL as it stands, so the caller brings the quotes: "'file'" or "NULL".
  // `last_error` and `payload` are quoted here and must hold no single quote. The due time and
  // retry count follow from the id: job 10 gets 1000 + 10 = 1010 and 10 % 4 = 2.
  static void retry_job(int id, int dir, const char* status, const char* last_error, const char* payload = "{}",
                        const char* scope = "'file'") {
    exec(fmt::format("INSERT INTO scan_jobs (id, run_id, kind, dir_id, normalized_path, status, phase, scope, "
                     "payload_json, last_error, next_run_at, retry_count) VALUES ({}, 'run-{}', "
                     "'scoped_subtree_resync', {}, '/lib/d{}/sub{}', '{}', 'observing', {}, '{}', {}, {}, {})",
                     id, next_run(), dir, dir, id, status, scope, payload,
                     last_error ? fmt::format("'{}'", last_error) : "NULL", 1000 + id, id % 4));
  }
};

TEST_F(ProcessingLists, DirectoriesByOutcomeMatchTheReport) {
  directory(1, true, "failed");
  directory(2, true, "completed_with_errors");
  directory(3, true, "succeeded");
  directory(4, true, "canceled");
  directory(5, false, "failed");  // disabled directories are not listed
  directory(6, true, nullptr);     // never scanned: pending
  directory(7, true, nullptr, "2026-01-01 00:00:00");
  directory(8, true, "failed");

  EXPECT_EQ(answer(shell->call("get_processing_directories", R"({"outcome":"failed"})")), json({1, 8}));
  // An outcome may also be given as an object with one key and a null value. A canceled scan (4)
  // counts as partial, next to the one that completed with errors (2).
  EXPECT_EQ(answer(shell->call("get_processing_directories", R"({"outcome":{"partial":null}})")), json({2, 4}));

  // The scan stage of the report counts the same directories.
  ps::reset_report_cache();
  // Taken right after the cache reset, so that the report is built from the rows above.
  auto report = ps::processing_status_report();
  ASSERT_TRUE(report.ok()) << report.error();
  // The four stages add up to the seven enabled directories: 1 and 8 failed, 2 and 4 partial, 3
  // and 7 completed, 6 pending. Directory 7 has no job, and its last_scan_at alone makes it
  // completed.
  EXPECT_EQ(report->stage("scan").failed, 2u);
  EXPECT_EQ(report->stage("scan").partial, 2u);
  EXPECT_EQ(report->stage("scan").completed, 2u);
  EXPECT_EQ(report->stage("scan").pending, 1u);

  exec("DELETE FROM scan_jobs; DELETE FROM scan_directories;");
  EXPECT_EQ(answer(shell->call("get_processing_directories", R"({"outcome":"failed"})")), json::array());

  // In turn: an unknown word, a key whose value is not null, a wrong capital and a missing
  // argument. Each must fail as an argument error that names `outcome`.
  for (const char* bad : {R"({"outcome":"complete"})", R"({"outcome":{"failed":1}})", R"({"outcome":"Failed"})", "{}"}) {
    std::string r = rejection(shell->call("get_processing_directories", bad));
    EXPECT_EQ(r.rfind("invalid args `outcome` for command `get_processing_directories`: ", 0), 0u) << bad << " -> " << r;
  }
}

TEST_F(ProcessingLists, RetryPageShowsPendingRetriesWithTheirReasons) {
  directory(1, true, nullptr);
  directory(2, false, nullptr);
  retry_job(10, 1, "queued", "database is locked");
  // The reason shown is the code before the bar; the detail after it is dropped.
  retry_job(11, 1, "running", "GITIGNORE_UNAVAILABLE|rule file unreadable");
  // With no last_error, the reason comes from range_retry in the payload. The NULL scope is
  // reported as "subtree".
  retry_job(12, 1, "stale", nullptr, R"({"range_retry":{"reason_code":"SCAN_ACCESS_DENIED"}})", "NULL");
  // The checkpoint's phase in the payload wins over the row's own 'observing'. SCAN_INTERRUPTED
  // has no display code of its own and shows as SCAN_IO_UNAVAILABLE.
  retry_job(13, 1, "unreachable", "SCAN_INTERRUPTED", R"({"scan_checkpoint":{"phase":"cleanup"}})");
  // With neither an error nor a reason in the payload, the job shows as SCAN_PENDING.
  retry_job(14, 1, "queued", nullptr);
  retry_job(15, 1, "succeeded", nullptr);  // finished: not pending
  retry_job(16, 2, "queued", nullptr);     // disabled directory

  // The raw text is kept beside the parsed page so that the order of keys can be compared as text.
  // 100 is the largest page size accepted; 101 is refused below.
  auto raw = shell->call("get_processing_scan_retries", R"({"page":0,"pageSize":100})");
  json page = answer(raw);
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["items"].size(), 5u);
  // The answer keeps the records' key order.
  EXPECT_EQ(raw.json.rfind(R"({"items":[{"job_id":10,"path":"/lib/d1/sub10","scope_kind":"file","phase":"observing",)"
                           R"("status":"queued","reason_code":"SCAN_DATABASE_BUSY","next_retry_at":1010000,"retry_count":2},)",
                           0),
            0u)
      << raw.json;
  EXPECT_NE(raw.json.find(R"(],"total":5})"), std::string::npos) << raw.json;
  std::vector<std::string> reasons, phases;
  // Items come in job id order, so index i belongs to job 10 + i; index 3 below is job 13.
  for (auto& item : page["items"]) {
    reasons.push_back(item["reason_code"]);
    phases.push_back(item["phase"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"SCAN_DATABASE_BUSY", "GITIGNORE_UNAVAILABLE", "SCAN_ACCESS_DENIED",
                                               "SCAN_IO_UNAVAILABLE", "SCAN_PENDING"}));
  EXPECT_EQ(phases[3], "cleanup");
  EXPECT_EQ(page["items"][2]["scope_kind"], "subtree");

  // Pages count from 0: page 1 of size 2 skips jobs 10 and 11. The total stays 5 whatever the page
  // holds.
  json second = answer(shell->call("get_processing_scan_retries", R"({"page":1,"pageSize":2})"));
  EXPECT_EQ(second["total"], 5);
  ASSERT_EQ(second["items"].size(), 2u);
  EXPECT_EQ(second["items"][0]["job_id"], 12);
  EXPECT_EQ(second["items"][1]["job_id"], 13);
  // Page 9 starts 18 rows in, past the five there are: an empty list, not an error.
  EXPECT_EQ(answer(shell->call("get_processing_scan_retries", R"({"page":9,"pageSize":2})"))["items"], json::array());

  // An invalid page size is the listing's error, which the view only sees as the one code.
  for (const char* bad : {R"({"page":0,"pageSize":0})", R"({"page":0,"pageSize":101})"})
    EXPECT_EQ(rejection(shell->call("get_processing_scan_retries", bad)), "PROCESSING_STATUS_UNAVAILABLE") << bad;
  // A negative page fails while the arguments are read, so it gets the argument message and not
  // the listing's single code.
  EXPECT_EQ(rejection(shell->call("get_processing_scan_retries", R"({"page":-1,"pageSize":1})"))
                .rfind("invalid args `page` for command `get_processing_scan_retries`: ", 0),
            0u);
}

TEST(RetryDisplayCode, MapsStoredReasons) {
  // SCAN_ codes must match exactly: a suffix or lower case falls through to SCAN_IO_UNAVAILABLE.
  // Database messages are matched loosely, by busy or locked wording in either case, and a
  // GITIGNORE_ code may carry a detail after the bar.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SCAN_PENDING", "SCAN_PENDING"},
      {"SCAN_ACCESS_DENIED", "SCAN_ACCESS_DENIED"},
      {"SCAN_CHECKPOINT_STALE", "SCAN_CHECKPOINT_STALE"},
      {"SCAN_PATH_UNAVAILABLE", "SCAN_PATH_UNAVAILABLE"},
      {"SCAN_METADATA_UNAVAILABLE", "SCAN_METADATA_UNAVAILABLE"},
      {"GITIGNORE_PARSE_FAILED|line=3", "GITIGNORE_UNAVAILABLE"},
      {"Database Is Busy (5)", "SCAN_DATABASE_BUSY"},
      {"error: database table is locked", "SCAN_DATABASE_BUSY"},
      {"SCAN_PENDING|x", "SCAN_IO_UNAVAILABLE"},
      {"scan_access_denied", "SCAN_IO_UNAVAILABLE"},
      {"", "SCAN_IO_UNAVAILABLE"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ps::retry_display_code(in), out) << in;
}

}  // namespace

namespace {

TEST_F(ProcessingLists, DirectoryTreeListsManagedDirectoriesAndTheirSubdirectories) {
  const fs::path base = fs::temp_directory_path() / ("vx_tree_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // Made out of order, so the sorted a, ab, b expected below can't come from creation order.
  // "deeper" must not show up, as the tree stops one level below a managed directory.
  for (const char* d : {"lib/b", "lib/a", "lib/ab", "lib/a/deeper", "other"}) fs::create_directories(base / d);
  std::ofstream(base / "lib" / "file.txt") << "x";
  // The link's target is a real directory, so a listing that followed links would show it as a
  // fourth child.
  fs::create_directory_symlink(base / "other", base / "lib" / "link");
  // The second directory is disabled and was never created on disk. It must still be listed, with
  // no children.
  exec(fmt::format("INSERT INTO scan_directories (id, path, enabled) VALUES (1, '{}', 1), (2, '{}', 0)",
                   (base / "lib").string(), (base / "missing").string()));

  auto r = shell->call("get_directory_tree");
  json tree = answer(r);
  ASSERT_EQ(tree.size(), 1u);
  const json& root = tree[0];
  EXPECT_EQ(root["id"], "all");
  EXPECT_EQ(root["name"], "ROOT");
  EXPECT_EQ(root["parent_id"], nullptr);
  EXPECT_EQ(root["i18n_key"], "dir.root");
  ASSERT_EQ(root["children"].size(), 2u) << "disabled directories are shown too";
  const json& lib = root["children"][0];
  // A directory's id is its full path, and its children repeat that path as parent_id; the top
  // node uses the fixed id "all".
  EXPECT_EQ(lib["id"], (base / "lib").string());
  EXPECT_EQ(lib["name"], "lib");
  EXPECT_EQ(lib["parent_id"], "all");
  std::vector<std::string> names;
  for (const auto& c : lib["children"]) {
    names.push_back(c["name"]);
    EXPECT_EQ(c["parent_id"], (base / "lib").string());
    EXPECT_EQ(c["children"], json::array());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"})) << "no files, no links, one level";
  EXPECT_EQ(lib["children"][0]["id"], (base / "lib" / "a").string());
  EXPECT_EQ(root["children"][1]["name"], "missing");
  EXPECT_EQ(root["children"][1]["children"], json::array());
  // Checked on the raw text: children follows parent_id directly, so i18n_key can only come after
  // the whole list.
  EXPECT_EQ(r.json.rfind(R"([{"id":"all","name":"ROOT","parent_id":null,"children":[)", 0), 0u) << "key order";
  fs::remove_all(base);
}

}  // namespace
