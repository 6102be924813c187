/*
 * Runs the diagnostic summaries against a real SQLite pool and the log tail against real files,
 * then builds a whole bundle from both. The summaries take their connection and watcher figures
 * from a SummarySources value, so a test swaps one function there to imitate a running watcher or
 * an exhausted pool. A recurring rule is that one missing table, column or connection costs only
 * its own value or section, which turns null or unavailable while the rest is still filled in.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "database/pool.h"
#include "diagnostics/bundle.h"
#include "diagnostics/context.h"
#include "diagnostics/summaries.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace {

// Each test gets its own root directory and a started pool. Only the connection source is set
// here, so without further steps the summaries see no running watcher.
struct Summaries : ::testing::Test {
  dbtest::TempRoot root;
  std::shared_ptr<tessaro_lib::database::DbPool> pool;
  SummarySources sources;
  void SetUp() override {
    pool = dbtest::start(dbtest::options_for(root.path()));
    ASSERT_TRUE(pool);
    // The lambda holds its own shared pointer, so the pool lives as long as any copy of the
    // sources.
    sources.connection = [p = pool] { return p->get(); };
  }
  // Borrows a connection for one batch and gives it back on return. A failed ASSERT leaves only
  // this helper, so the calling test runs on with the failure recorded.
  void exec(const std::string& q) {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    auto r = c->get().execute_batch(q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
};

TEST_F(Summaries, GroupedCountsKeepTheSixteenLargestWithCutKeysAndSkipNonText) {
  exec("CREATE TABLE g (v, tag);");
  // 20 values: v00 once ... v19 twenty times; the 16 largest are v04..v19.
  std::string q;
  // Value i is inserted i + 1 times, so v03 has 4 rows and v04 has 5. With 20 values and 16
  // places, v00 to v03 drop out. The zero padding gives every name the same width.
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k <= i; ++k) q += "INSERT INTO g VALUES ('v" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "', 't');";
  exec(q);
  // The tags let a later filter pick these rows alone. With counts of 2 and 1 they rank below v04
  // and so do not disturb the first check.
  exec("INSERT INTO g VALUES (NULL, 'n'), (NULL, 'n'), (7, 'i'), (X'00', 'b'), ('" + std::string(200, 'k') + "', 'l');");
  auto c = pool->get();
  ASSERT_TRUE(c.ok());
  const json all = grouped_counts(c->get(), "g", "v", "1 = 1");
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all.size(), 16u);
  EXPECT_TRUE(all.contains("v19") && all.contains("v04"));
  EXPECT_FALSE(all.contains("v03"));
  // Ties are broken by the smaller value; NULL is "null"; long keys are cut; integers and blobs skip.
  const json small = grouped_counts(c->get(), "g", "v", "tag <> 't'");
  EXPECT_EQ(small, json({{"null", 2}, {std::string(128, 'k') + "[truncated]", 1}})) << small.dump();
  EXPECT_EQ(grouped_counts(c->get(), "g", "v", "tag = 'i'"), json::object()) << "integers only: empty, not null";
  // Seventeen values of one count each: the smallest sixteen win the places.
  std::string ties = "CREATE TABLE ties (v);";
  // The letters a to q make 17 values for 16 places.
  for (char ch = 'a'; ch <= 'q'; ++ch) ties += std::string("INSERT INTO ties VALUES ('") + ch + "');";
  exec(ties);
  const json tied = grouped_counts(c->get(), "ties", "v", "1 = 1");
  EXPECT_EQ(tied.size(), 16u);
  EXPECT_TRUE(tied.contains("a") && tied.contains("p") && !tied.contains("q"));
  // A query that cannot run gives JSON null, unlike the empty object above, which means that it
  // ran and found no text values.
  EXPECT_TRUE(grouped_counts(c->get(), "missing", "v", "1 = 1").is_null());
  EXPECT_TRUE(grouped_counts(c->get(), "g", "no_such_column", "1 = 1").is_null());
  EXPECT_TRUE(table_row_count(c->get(), "missing").is_null());
  EXPECT_EQ(table_row_count(c->get(), "ties"), 17);
  EXPECT_TRUE(count_query(c->get(), "SELECT COUNT(*) FROM ties WHERE v = ?1").is_null()) << "takes no parameters";
  // A result that is not an integer is null too, not zero.
  EXPECT_TRUE(count_query(c->get(), "SELECT 'x'").is_null());
}

TEST_F(Summaries, DatabaseSummariesCountTheLibraryAndDegradeToNullOnAnOlderSchema) {
  // The next_run_at of r1 lies far in the future, so this one job counts as queued and also as
  // delayed. Directory 2 is disabled and appears in the totals only. Dropping a table imitates a
  // schema that does not have it yet.
  exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, '/lib/a', 1), (2, '/lib/b', 0);"
       "INSERT INTO scan_jobs (run_id, dir_id, kind, status, phase, next_run_at) VALUES "
       "('r1', 1, 'scoped_subtree_resync', 'queued', 'queued', 9999999999), "
       "('r2', 1, 'directory_resync', 'succeeded', 'done', 0);"
       "DROP TABLE knowledge_reindex_tasks;");
  const json db = db_summary(sources);
  EXPECT_EQ(db["status"], "ok");
  EXPECT_EQ(db["source"], "sqlite_limited_counts");
  EXPECT_GT(db["sqlite_files"]["main_db_bytes"].get<std::int64_t>(), 0);
  // Only the type is checked, as the size of the write-ahead log depends on when SQLite last
  // checkpointed.
  EXPECT_TRUE(db["sqlite_files"]["main_wal_bytes"].is_number_integer());
  EXPECT_EQ(db["table_counts"]["scan_directories"], 2);
  EXPECT_TRUE(db["table_counts"]["knowledge_reindex_tasks"].is_null());
  // The dropped table keeps its key with a null value, so the number of entries does not shrink.
  EXPECT_EQ(db["table_counts"].size(), 7u);
  EXPECT_EQ(db["scan_jobs_by_kind"], json({{"directory_resync", 1}, {"scoped_subtree_resync", 1}}));

  const json scan = scan_summary(sources);
  // This figure counts jobs running in this process, so the queued row in the table does not raise
  // it.
  EXPECT_EQ(scan["runtime"], json({{"active_jobs_in_process", 0}}));
  EXPECT_EQ(scan["directories_enabled"], 1);
  EXPECT_EQ(scan["queued_jobs"], 1);
  EXPECT_EQ(scan["delayed_queued_jobs"], 1);
  EXPECT_EQ(scan["jobs_by_phase"], json({{"done", 1}, {"queued", 1}}));

  const json watcher = watcher_summary(sources);
  // Only the enabled directory counts as a root to watch.
  EXPECT_EQ(watcher["watch_roots_configured"], 1);
  EXPECT_EQ(watcher["pending_scoped_resync_jobs"], 1);
  EXPECT_EQ(watcher["scoped_resync_jobs_by_status"], json({{"queued", 1}}));
  // No watcher running: the fixed runtime object, the counts still filled in.
  EXPECT_EQ(watcher["runtime"]["initialized"], false);
  EXPECT_EQ(watcher["runtime"]["high_churn_buckets"]["total"], 0);
  // The fields are filled by position: one flag, then nine counts. The values 2, 3, 4, 5, 6 and 9
  // occur once each, so the comparison below ties them to their own keys. Reordering the struct's
  // fields means reordering this list.
  sources.watcher = [] { return std::optional<WatcherRuntimeFigures>(WatcherRuntimeFigures{true, 3, 4, 5, 6, 1, 2, 9, 1, 1}); };
  const json live = watcher_summary(sources)["runtime"];
  EXPECT_EQ(live, json({{"high_churn_buckets",
                         {{"dirty_paths", 9}, {"dirty_paths_overflow", 1}, {"probation", 2},
                          {"requires_scoped_resync", 1}, {"suppressed", 1}, {"total", 6}}},
                        {"initialized", true},
                        {"paused", true},
                        {"pending_quiet_window_tasks", 4},
                        {"task_queue_len", 5},
                        {"watched_roots", 3}}));

  // A lost column makes one field null, while tasks_total from the same table is still counted.
  exec("ALTER TABLE file_fts_tasks DROP COLUMN actor_dead_failures;");
  const json fts = fts_summary(sources);
  EXPECT_EQ(fts.size(), 12u);
  EXPECT_TRUE(fts["actor_dead_failures"].is_null());
  EXPECT_EQ(fts["tasks_total"], 0);
  EXPECT_EQ(fts["runtime"]["queue_idle"], true);
  EXPECT_EQ(fts["runtime"]["index_available"], false);
  EXPECT_EQ(fts["writer_debug"],
            json({{"initialized", false}, {"reason", "fts_engine_not_initialized"}, {"status", "unavailable"}}));
  EXPECT_EQ(fts["known_interference"]["LOG_PIPE_FAILURE"]["matches"], json({"stderr broken pipe", "os error 232"}));
}

TEST_F(Summaries, APoolWithoutConnectionsMakesEachDatabaseSummaryUnavailableAlone) {
  // Replaces the source set up by the fixture with one that fails as an exhausted pool would. The
  // error text must reach the reason of each summary unchanged, behind the name of its section.
  sources.connection = []() -> tessaro_lib::support::Result<tessaro_lib::database::PooledConnection> {
    return tessaro_lib::support::err("timed out waiting for connection");
  };
  for (const auto& [section, summary] : {std::pair{"db", db_summary(sources)}, {"fts", fts_summary(sources)},
                                         {"watcher", watcher_summary(sources)}, {"scan", scan_summary(sources)}})
    EXPECT_EQ(summary, json({{"reason", std::string("production ") + section +
                                            " sqlite summary failed: timed out waiting for connection"},
                             {"status", "unavailable"}}));
  // These two summaries take no sources, so the failing pool cannot affect them.
  EXPECT_EQ(behavior_log_summary()["file"],
            json({{"dropped_total", 0}, {"initialized", false}, {"queue_capacity", 5000}, {"queue_len", 0}}));
  EXPECT_EQ(system_summary()["pid"], static_cast<std::int64_t>(::getpid()));
}

struct LogFiles : ::testing::Test {
  dbtest::TempRoot root;
  fs::path logs() const { return root.path() / "diagnostics" / "logs"; }
  // Sets the modification time explicitly because the tail orders files by it. The stream is a
  // temporary that closes at the end of its statement, so its last write comes before utime and
  // cannot move the time again.
  void put(const std::string& name, const std::string& body, std::time_t mtime) {
    fs::create_directories(logs());
    std::ofstream(logs() / name, std::ios::binary) << body;
    struct utimbuf t {mtime, mtime};
    ASSERT_EQ(::utime((logs() / name).c_str(), &t), 0);
  }
};

TEST_F(LogFiles, NewestFilesFirstWholeLinesOldestFirst) {
  // A missing directory gives no value at all, while a directory with only an empty file gives an
  // empty string.
  EXPECT_FALSE(read_log_tail(root.path())) << "no log directory: no tail";
  put("empty.jsonl", "", 100);
  EXPECT_EQ(read_log_tail(root.path()), std::string());
  // Equal times: the later name is the newer file.
  put("diagnostics-2026-01-01-0001.jsonl", "{\"n\":1}\r\n{\"n\":2}\n", 200);
  // The last line has no line end here and the file before uses CRLF once; the tail ends every
  // line with a single LF.
  put("diagnostics-2026-01-01-0002.jsonl", "{\"n\":3}\n{\"n\":4}", 200);
  // Its name sorts last but its time is the oldest, so its line comes first in the tail: time
  // decides before name.
  put("old.jsonl", "{\"n\":0}\n", 50);
  // A link out of the diagnostics directory is not followed into the tail.
  std::ofstream(root.path() / "outside.jsonl") << "{\"secret\":1}\n";
  fs::create_symlink(root.path() / "outside.jsonl", logs() / "zz-link.jsonl");
  EXPECT_EQ(read_log_tail(root.path()), "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
}

TEST_F(LogFiles, TheBudgetKeepsTheNewestLinesAndMarksAnOversizedNewestLine) {
  // With its two quotes, one such line is just over half the budget, so of the three equal lines
  // only one fits.
  const std::string big(kLogTailBytes / 2, 'x');
  put("a.jsonl", "\"" + big + "\"\n\"" + big + "\"\n\"" + big + "\"\n", 100);
  const auto tail = read_log_tail(root.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "\"" + big + "\"\n") << "two lines of half the budget plus quotes do not fit";
  // The newest line alone exceeds the budget once its line end is counted. A marker takes its
  // place, and the older lines of a.jsonl are not used to fill the room.
  put("b.jsonl", std::string(kLogTailBytes, 'y') + "\n", 200);
  EXPECT_EQ(read_log_tail(root.path()), std::string(kLogTailLineTooLarge) + "\n");
}

TEST_F(Summaries, ACreatedBundleCarriesTheSummariesAndTheRedactedLogTail) {
  fs::create_directories(root.path() / "diagnostics" / "logs");
  // The temporary stream closes with this statement, so the line is on disk before the bundle
  // reads it.
  std::ofstream(root.path() / "diagnostics" / "logs" / "diagnostics-2026-01-01-0001.jsonl")
      << "{\"message_redacted\":\"failed on /home/ann/secret/plan.docx\"}\n";
  exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, '/home/ann/secret', 1);");
  auto state = std::make_shared<DiagnosticsState>();
  // The key is set by hand, so no key file is needed for this bundle.
  for (size_t i = 0; i < 32; ++i) state->redaction_key[i] = static_cast<std::uint8_t>(i + 7);
  auto built = build_diagnostic_bundle(collect_context(root.path(), state, sources), "manual");
  ASSERT_TRUE(built.ok()) << built.error();
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const json manifest = json::parse(slurp(*built / "manifest.json"));
  // Each section must have its own file, listed in the manifest as generated; an unavailable
  // summary would fail here.
  for (const char* section : kBundleSections) {
    const std::string file = std::string(section) + "-summary.json";
    EXPECT_EQ(manifest["contents"][file]["status"], "generated") << file;
  }
  EXPECT_EQ(json::parse(slurp(*built / "scan-summary.json"))["directories_total"], 1);
  EXPECT_EQ(json::parse(slurp(*built / "behavior_log-summary.json")).size(), 2u);
  const std::string log = slurp(*built / "diagnostics.log");
  // The line itself must survive with its key name. Only the path in its value is replaced, which
  // the next two checks confirm from both sides: the path is gone and a marker is there.
  EXPECT_NE(log.find("message_redacted"), std::string::npos) << log;
  EXPECT_EQ(log.find("/home/ann"), std::string::npos) << log;
  EXPECT_NE(log.find("[redacted_path:"), std::string::npos) << log;
}

}  // namespace
