#include "processing_status/processing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "database/database.h"
#include "database/locations.h"
#include "tests/fixtures/suite_database.h"

namespace ps = tessaro_lib::processing_status;
namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;
namespace database = tessaro_lib::database;

namespace {

// One database for the suite: the pool is process-wide.
class Processing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new fs::path(vx_test::start_suite_database("vx_proc_")); }
  static void TearDownTestSuite() {
    ps::reset_report_cache();
    fs::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    // Each test starts from empty file and job tables.
    ASSERT_TRUE(c->get()
                    .execute_batch("DELETE FROM file_fts_tasks; DELETE FROM files; DELETE FROM scan_incomplete_ranges;"
                                   "DELETE FROM scan_jobs; DELETE FROM scan_directories; DELETE FROM ocr_work;"
                                   "UPDATE ocr_settings SET enabled = 1; UPDATE ocr_schedule SET registration_complete "
                                   "= 1, projection_complete = 1;")
                    .ok());
    ps::reset_report_cache();
    now_ms = 100000;
  }
  void exec(const std::string& q, const sql::Params& p = {}) {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    auto r = c->get().execute(q, p);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
  // `id` 0: the next free one.
  int64_t file(const std::string& name, bool analyzable, const char* task, int64_t mtime = 5, int64_t want_id = 0) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto& conn = c->get();
    (void)conn.execute(
        "INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, accessed_at, "
        "can_analyze, filename_pinyin, path_pinyin) VALUES (NULLIF(?6, 0), ?1, ?2, ?3, 'h', 0, ?4, 0, ?5, ?2, ?1)",
        {"/d/" + name, name, fs::path(name).extension().string().substr(1), mtime, analyzable, want_id});
    int64_t id = conn.last_insert_rowid();
    if (task)
      (void)conn.execute(
          "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
          "metadata_visible_at, metadata_visible_state_version) VALUES (?1, 1, '', 0, ?2, 0, 1, 0)",
          {id, task});
    return id;
  }
  ps::ProcessingStatusReport report(int64_t inline_budget_ms = ps::kInlineCountBudgetMs) {
    auto r = ps::processing_status_report({}, [this] { return now_ms; }, inline_budget_ms);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ps::ProcessingStatusReport{};
  }
  static fs::path* root_;
  int64_t now_ms = 0;
};
fs::path* Processing::root_ = nullptr;

}  // namespace

TEST_F(Processing, ReportCountsStagesAndRebuildsOnlyAfterChanges) {
  file("a.txt", true, "done");
  file("b.txt", true, "failed");
  file("c.bin", false, "done");  // no text outcome, still a file
  file("d.txt", true, "pending");
  auto r = report();
  ASSERT_EQ(r.tasks.size(), 4u);
  EXPECT_EQ(r.total_files, 4u);
  const auto& text = r.stage("text");
  EXPECT_EQ(text.completed, 1u);
  EXPECT_EQ(text.failed, 1u);
  EXPECT_EQ(text.pending, 1u);
  EXPECT_EQ(r.stage("search").completed, 2u);  // a.txt and the unanalysable c.bin
  EXPECT_EQ(r.stage("ocr").completed + r.stage("ocr").pending, 0u);
  EXPECT_EQ(r.stage("scan").unit, "directories");
  // No full-text daemon runs here: pending text work waits.
  EXPECT_EQ(text.state, "waiting");
  EXPECT_EQ(text.reason, "waiting");
  EXPECT_EQ(r.health.level, "healthy");

  auto again = report();
  EXPECT_EQ(again.revision, r.revision);
  EXPECT_EQ(ps::rebuild_count(), 1u);
  file("e.txt", true, "done");
  EXPECT_EQ(report().total_files, 4u);  // within one second of the last build
  now_ms += 1000;
  auto later = report();
  EXPECT_EQ(later.total_files, 5u);
  EXPECT_NE(later.revision, r.revision);
  EXPECT_EQ(ps::rebuild_count(), 2u);

  auto json = ps::report_to_json(later);
  EXPECT_EQ(json.rfind(R"({"tasks":[{"kind":"scan","state":)", 0), 0u);
  EXPECT_NE(json.find(R"("health":{"level":"healthy","reasonCodes":[]})"), std::string::npos);
}

// The one-second window runs from the snapshot a report was built from, so that a publication
// each second shows each second's database; a change that ends a piece of work skips the window.
TEST_F(Processing, WindowRunsFromTheSnapshotAndAnEndOfWorkSkipsIt) {
  auto slow_clock = [this] { return now_ms += 30; };  // every reading 30 ms on: a build takes time
  auto at = [&] {
    auto r = ps::processing_status_report({}, slow_clock);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->total_files : 0;
  };
  file("a.txt", true, "done");
  const int64_t first_read = now_ms + 30;
  EXPECT_EQ(at(), 1u);
  file("b.txt", true, "done");
  now_ms = first_read + 1000 - 30;  // the next reading is a second after the first build began
  EXPECT_EQ(at(), 2u);
  file("c.txt", true, "done");
  EXPECT_EQ(at(), 2u);  // within the second
  ps::note_processing_change();
  EXPECT_EQ(at(), 3u);
  file("d.txt", true, "done");
  EXPECT_EQ(at(), 3u);  // the flag served one build
}

// Once a count of every file costs more than the call's budget, the scan stage and active work
// stay current while the file counts follow from their own snapshot, never mixed with others.
TEST_F(Processing, ExpensiveFileCountsFollowOnTheirOwnWithoutHoldingTheScanStage) {
  constexpr int64_t kAlwaysBehind = 0;
  exec("INSERT INTO scan_directories (id, path, enabled, last_scan_at) VALUES (1, '/d', 1, NULL)");
  exec("INSERT INTO scan_jobs (id, run_id, kind, dir_id, status, payload_json) VALUES "
       "(10, 'r10', 'directory_resync', 1, 'running', '{}')");
  file("a.txt", true, "done");
  file("b.txt", true, "pending");
  auto first = report(kAlwaysBehind);  // no counts yet: taken in the call
  EXPECT_EQ(first.total_files, 2u);
  EXPECT_EQ(first.stage("scan").state, "running");
  EXPECT_FALSE(first.stage("text").counts_complete);

  // The scan ends and the last task is done: the scan stage says so at once, the text stage
  // keeps the earlier whole set (with the busy scan it was taken under) until the next is in.
  exec("UPDATE scan_jobs SET status = 'succeeded' WHERE id = 10");
  exec("UPDATE file_fts_tasks SET status = 'done'");
  file("c.txt", true, "done");
  now_ms += 1000;
  auto next = report(kAlwaysBehind);
  EXPECT_EQ(next.stage("scan").state, "complete");
  EXPECT_EQ(next.stage("scan").completed, 1u);
  EXPECT_EQ(next.total_files, 3u);  // the total is of this snapshot
  EXPECT_EQ(next.stage("text").pending, 1u);
  EXPECT_NE(next.stage("text").state, "complete");

  ps::wait_for_file_counts();
  auto caught_up = report(kAlwaysBehind);  // no change since: the same revision, new counts
  EXPECT_EQ(caught_up.revision, next.revision);
  EXPECT_EQ(caught_up.total_files, 3u);
  EXPECT_EQ(caught_up.stage("text").completed, 3u);
  EXPECT_EQ(caught_up.stage("text").pending, 0u);
  EXPECT_TRUE(caught_up.stage("text").counts_complete);
  EXPECT_EQ(caught_up.stage("text").state, "complete");
  EXPECT_EQ(caught_up.stage("search").completed, 3u);
  ps::wait_for_file_counts();
}

// A count that must wait out its pace while work goes on still runs, with no later call to ask
// for it; once the work ends, a count waiting so starts at once.
TEST_F(Processing, ACountHeldBackByItsPaceStillRunsAndTheEndOfTheWorkCutsItsWaitShort) {
  // Enough files that a count takes a while, and a scan that keeps the work going.
  exec("INSERT INTO scan_directories (id, path, enabled, last_scan_at) VALUES (1, '/d', 1, NULL)");
  exec("INSERT INTO scan_jobs (id, run_id, kind, dir_id, status, payload_json) VALUES "
       "(10, 'r10', 'directory_resync', 1, 'running', '{}')");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
       "INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, accessed_at, "
       "can_analyze, filename_pinyin, path_pinyin) SELECT i, '/d/f' || i || '.txt', 'f.txt', 'txt', 'h', 0, 5, 0, "
       "1, 'f.txt', '/d/f.txt' FROM n");
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
       "metadata_visible_at, metadata_visible_state_version) SELECT id, 1, '', 0, 'done', 0, 1, 0 FROM files");
  constexpr int64_t kAlwaysBehind = 0;
  (void)report(kAlwaysBehind);  // the first count, in the call
  file("a.txt", true, "done");
  now_ms += 1000;
  const auto began = std::chrono::steady_clock::now();
  (void)report(kAlwaysBehind);  // counted on the thread at once: nothing counted there before
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the count has begun
  (void)report(kAlwaysBehind);  // asked again while it counts
  ps::wait_for_file_counts();
  const auto cost = std::chrono::steady_clock::now() - began;

  // Right after that count the next one waits out its pace (nine counts long), then runs.
  file("b.txt", true, "done");
  now_ms += 1000;
  const auto paced = std::chrono::steady_clock::now();
  EXPECT_EQ(report(kAlwaysBehind).stage("text").completed, 40001u);
  ps::wait_for_file_counts();
  EXPECT_GT(std::chrono::steady_clock::now() - paced, 3 * cost);
  EXPECT_EQ(report(kAlwaysBehind).stage("text").completed, 40002u);

  // Paced again, and the scan ends during the wait: the count for the end starts at once.
  file("c.txt", true, "done");
  now_ms += 1000;
  (void)report(kAlwaysBehind);
  exec("UPDATE scan_jobs SET status = 'succeeded' WHERE id = 10");
  now_ms += 1000;
  const auto ended = std::chrono::steady_clock::now();
  (void)report(kAlwaysBehind);
  ps::wait_for_file_counts();
  // The wait cut short is about one count long.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 5 * cost);
  const auto last = report(kAlwaysBehind);
  EXPECT_EQ(last.stage("text").completed, 40003u);
  EXPECT_EQ(last.stage("text").state, "complete");
  ps::wait_for_file_counts();
}

// The counts are read a range of file ids at a time: files on either side of every range's edge
// and far past the first ranges are each counted once, in the call and on the counts' own thread.
TEST_F(Processing, FileCountsOverManyIdRangesAddUp) {
  const int64_t ids[] = {1, 24999, 25000, 25001, 49999, 50000, 50001, 200000, 1000001};
  int64_t done = 0, pending = 0;
  for (int64_t id : ids) {
    const bool is_done = id % 2 == 0;
    file("f" + std::to_string(id) + ".txt", true, is_done ? "done" : "pending", 5, id);
    ++(is_done ? done : pending);
  }
  for (int64_t budget : {ps::kInlineCountBudgetMs, int64_t{0}}) {
    ps::reset_report_cache();
    auto r = report(budget);
    if (budget == 0) {  // the first report counts in the call; the next whole set comes from the thread
      now_ms += 1000;
      file("late.txt", true, "pending");
      ++pending;
      (void)report(budget);
      ps::wait_for_file_counts();
      r = report(budget);
    }
    SCOPED_TRACE(budget);
    EXPECT_EQ(r.total_files, static_cast<uint64_t>(done + pending));
    EXPECT_EQ(r.stage("text").completed, static_cast<uint64_t>(done));
    EXPECT_EQ(r.stage("text").pending, static_cast<uint64_t>(pending));
    EXPECT_EQ(r.stage("search").completed, static_cast<uint64_t>(done));
  }
  ps::wait_for_file_counts();
}

// Tasks the daemon holds without claiming their rows read pending while it works on them: the
// files with text a worker still reads are the text stage's work, the rest the search stage's.
TEST_F(Processing, UnclaimedWritesInFlightShowTheirStageRunning) {
  const int64_t id = file("picture.bin", false, "pending");
  file("note.txt", true, "pending");
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL WHERE file_id = ?1",
       {id});
  struct Case {
    uint64_t in_flight, reading;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(std::to_string(c.in_flight) + " in flight, " + std::to_string(c.reading) + " reading");
    ps::RuntimeSources sources;
    sources.fts = [c] {
      ps::FtsRuntimeSnapshot s;
      s.daemon_running = true;
      s.unclaimed_in_flight = c.in_flight;
      s.unclaimed_reading = c.reading;
      return s;
    };
    auto r = ps::processing_status_report(sources, [this] { return now_ms; });
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& search = r->stage("search");
    const auto& text = r->stage("text");
    EXPECT_EQ(search.pending, 2u);
    EXPECT_EQ(search.active, c.in_flight - c.reading);
    EXPECT_EQ(search.state, c.in_flight > c.reading ? "running" : "waiting");
    EXPECT_EQ(text.active, c.reading);
    EXPECT_EQ(text.state, c.reading ? "running" : "waiting");
  }
}

// Each stage's counts are those of its files' own outcomes, value by value, in the call and on
// the counts' own thread. Each OCR outcome has a number of files of its own, so that counts
// laid under the wrong value show.
TEST_F(Processing, EveryOutcomeIsCountedUnderItsOwnValue) {
  const std::pair<const char*, int> ocr_cases[] = {{"success", 1}, {"partial", 2}, {"failed", 3}, {"not_started", 4}};
  for (const auto& [status, n] : ocr_cases)
    for (int i = 0; i < n; ++i) {
      const int64_t id = file(std::string(status) + std::to_string(i) + ".png", false, i % 2 ? "done" : "pending");
      exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty) "
           "SELECT ?1, 0, processing_version, ?2, 0 FROM ocr_schedule",
           {id, std::string(status)});
    }
  int named = 0;
  for (const char* task : {"done", "done", "failed", "pending", "pending", "pending"})
    file("t" + std::to_string(++named) + ".txt", true, task);
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = (SELECT MAX(id) FROM files)");

  auto pooled = database::get_connection();
  ASSERT_TRUE(pooled.ok());
  std::map<std::pair<ps::ResultStage, std::string>, uint64_t> own;
  auto ids = sql::query_all<int64_t>(pooled->get(), "SELECT id FROM files", {},
                                     [](sql::Statement& st) { return st.get_i64(0); });
  ASSERT_TRUE(ids.ok()) << ids.error();
  for (int64_t id : *ids)
    for (auto stage : {ps::ResultStage::Text, ps::ResultStage::Ocr, ps::ResultStage::Search})
      if (auto o = ps::load_outcome(pooled->get(), id, stage); o.ok() && *o) ++own[{stage, **o}];
  using S = ps::ResultStage;
  ASSERT_EQ((own[{S::Ocr, "complete"}]), 1u);
  ASSERT_EQ((own[{S::Ocr, "partial"}]), 2u);
  ASSERT_EQ((own[{S::Ocr, "failed"}]), 3u);
  ASSERT_EQ((own[{S::Ocr, "pending"}]), 4u);

  for (int64_t budget : {ps::kInlineCountBudgetMs, int64_t{0}}) {
    SCOPED_TRACE(budget);
    ps::reset_report_cache();
    auto r = report(budget);
    if (budget == 0) {  // the first count is taken in the call; the next on the thread
      exec("UPDATE files SET modified_at = modified_at + 1");
      now_ms += 1000;
      (void)report(budget);
      ps::wait_for_file_counts();
      r = report(budget);
    }
    EXPECT_EQ(r.total_files, 16u);
    for (auto [stage, kind] : {std::pair{S::Text, "text"}, {S::Ocr, "ocr"}, {S::Search, "search"}}) {
      SCOPED_TRACE(kind);
      const auto& st = r.stage(kind);
      EXPECT_EQ(st.completed, (own[{stage, "complete"}]));
      EXPECT_EQ(st.partial, (own[{stage, "partial"}]));
      EXPECT_EQ(st.failed, (own[{stage, "failed"}]));
      EXPECT_EQ(st.pending, (own[{stage, "pending"}]));
    }
  }
  ps::wait_for_file_counts();
}

TEST_F(Processing, OcrSwitchedOffReadsDisabled) {
  exec("UPDATE ocr_settings SET enabled = 0");
  file("scan.png", false, "done");
  EXPECT_EQ(report().stage("ocr").state, "disabled");
}

TEST_F(Processing, DirectoryOutcomesFollowTheRecoveryChain) {
  exec("INSERT INTO scan_directories (id, path, enabled, last_scan_at) VALUES (1, '/d', 1, NULL), (2, '/e', 1, 'x'),"
       " (3, '/f', 1, NULL), (4, '/g', 0, NULL)");
  // /d: finished with errors, its only range rescanned cleanly by a successor.
  exec("INSERT INTO scan_jobs (id, run_id, kind, dir_id, status, payload_json) VALUES "
       "(10, 'r10', 'directory_resync', 1, 'completed_with_errors', '{\"result\":{\"stats\":{\"errors\":1}}}'),"
       "(11, 'r11', 'scoped_subtree_resync', 1, 'succeeded', '{}'),"
       "(20, 'r20', 'directory_resync', 3, 'completed_with_errors', '{}')");
  exec("INSERT INTO scan_incomplete_ranges (job_id, path_key, path, scope_kind, failure_stage, reason_code, "
       "successor_job_id) VALUES (10, '/d/x', '/d/x', 'subtree', 'walk', 'EACCES', 11),"
       "(20, '/f/x', '/f/x', 'subtree', 'walk', 'EACCES', NULL)");
  auto scan = report().stage("scan");
  EXPECT_EQ(scan.completed, 2u);  // /d by its clean chain, /e by its last scan time
  EXPECT_EQ(scan.partial, 1u);    // /f has a range nobody took over
  EXPECT_EQ(scan.pending, 0u);
  EXPECT_EQ(scan.state, "complete");
}

TEST_F(Processing, WorkerHealthAndPublishedResults) {
  ps::raise_worker_bit(false, ps::FILE_STATE_WORKER_UNAVAILABLE);
  auto h = ps::worker_availability();
  EXPECT_EQ(h.level, "degraded");
  EXPECT_EQ(h.reason_codes, std::vector<std::string>{"FILE_STATE_WORKER_UNAVAILABLE"});
  ps::raise_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
  EXPECT_EQ(ps::worker_availability().level, "critical");
  ps::clear_worker_bit(false, ps::FILE_STATE_WORKER_UNAVAILABLE);
  ps::clear_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
  EXPECT_EQ(ps::worker_availability().level, "healthy");

  tessaro_lib::support::Watch<ps::LatestReport> slot;
  ps::record_report_result(slot, tessaro_lib::support::err("db down"));
  EXPECT_EQ(std::get<std::string>(*slot.get()), "PROCESSING_STATUS_UNAVAILABLE");
  ps::record_report_result(slot, report());
  EXPECT_FALSE(std::get<ps::ProcessingStatusReport>(*slot.get()).refresh_failed);
  ps::record_report_result(slot, tessaro_lib::support::err("db down"));
  EXPECT_TRUE(std::get<ps::ProcessingStatusReport>(*slot.get()).refresh_failed);
}

TEST_F(Processing, OutcomeQueriesAndPagedListings) {
  int64_t a = file("a.txt", true, "failed", 7);
  int64_t b = file("b.txt", true, "failed", 7);
  int64_t c = file("c.txt", true, "failed", 3);
  int64_t ok = file("ok.txt", true, "done");
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {ok});
  auto pooled = database::get_connection();
  ASSERT_TRUE(pooled.ok());
  auto& conn = pooled->get();
  EXPECT_EQ(*ps::load_outcome(conn, a, ps::ResultStage::Text), "failed");
  EXPECT_FALSE(ps::load_outcome(conn, ok, ps::ResultStage::Text)->has_value());
  EXPECT_FALSE(ps::load_outcome(conn, a, ps::ResultStage::Ocr)->has_value());
  EXPECT_FALSE(*ps::query_file_outcomes(conn, a));

  auto ids = [](const ps::FileListing& l) {
    std::vector<int64_t> out;
    for (auto& f : l.files) out.push_back(f.id);
    return out;
  };
  auto desc = ps::list_files_by_outcome(conn, ps::ResultStage::Text, ps::ResultOutcome::Failed, 0, 20, std::nullopt, false);
  ASSERT_TRUE(desc.ok()) << desc.error();
  EXPECT_EQ(desc->total, 3);
  EXPECT_EQ(ids(*desc), (std::vector<int64_t>{a, b, c}));  // equal times keep id order
  auto asc = ps::list_files_by_outcome(conn, ps::ResultStage::Text, ps::ResultOutcome::Failed, -3, 2, "modified_at", true);
  EXPECT_EQ(ids(*asc), (std::vector<int64_t>{c, a}));
  auto none = ps::list_files_by_outcome(conn, ps::ResultStage::Text, ps::ResultOutcome::Failed, 1, 0, std::nullopt, true);
  EXPECT_EQ(none->total, 3);
  EXPECT_TRUE(none->files.empty());
  auto far = ps::list_files_by_outcome(conn, ps::ResultStage::Text, ps::ResultOutcome::Failed, 1000000, 10000,
                                       std::nullopt, true);
  EXPECT_EQ(far->total, 3);
  EXPECT_TRUE(far->files.empty());
  EXPECT_EQ(ps::list_files_by_outcome(conn, ps::ResultStage::Text, ps::ResultOutcome::Partial, 1, 20, std::nullopt, true)
                ->total,
            0);
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(ps::query_failed("boom"), "PROCESSING_STATUS_UNAVAILABLE");
}

TEST_F(Processing, FileRecordsAreReadInChunks) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(file("f" + std::to_string(i) + ".txt", true, nullptr));
  ids.push_back(999999);
  auto pooled = database::get_connection();
  auto recs = ps::get_files_by_ids(pooled->get(), ids);
  ASSERT_TRUE(recs.ok()) << recs.error();
  EXPECT_EQ(recs->size(), 1200u);
  EXPECT_EQ(recs->front().id, ids.front());
  EXPECT_EQ(recs->back().id, ids[1199]);
}

#include "scanner/busy_writes.h"

TEST_F(Processing, QuiescedRemovalRunsBehindTheGates) {
  namespace sr = tessaro_lib::scanner::sqlite_retry;
  int pauses = 0, resumes = 0;
  tessaro_lib::scanner::BusyWritesDeps deps;
  deps.pause_watcher = [&]() -> std::function<void()> {
    ++pauses;
    return [&] { ++resumes; };
  };
  const tessaro_lib::scanner::BusyWrites writes(std::move(deps));
  exec("INSERT INTO scan_directories (id, path, enabled) VALUES (7, '/d', 1)");
  int64_t f = file("a.txt", true, "committing");
  exec("UPDATE files SET managed_dir_id = 7 WHERE id = ?1", {f});
  auto busy = writes.remove_scan_directory_quiesced(7);
  EXPECT_EQ(busy.error(), "DIRECTORY_REMOVE_REQUIRES_FTS_QUIESCENCE|dir_id=7|file_id=" + std::to_string(f));
  exec("UPDATE file_fts_tasks SET status = 'done'");
  ASSERT_TRUE(writes.remove_scan_directory_quiesced(7).ok());
  auto c = database::get_connection();
  EXPECT_EQ(*sql::query_i64(c->get(), "SELECT COUNT(*) FROM scan_directories"), 0);
  EXPECT_EQ(*sql::query_text(c->get(), "SELECT deleted_reason FROM files WHERE id = ?1", {f}), "directory_removed");
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(resumes, 2);
  EXPECT_EQ(sr::fts_pause_gate()->holders(), 0u);
  EXPECT_EQ(writes.watcher_gate()->holders(), 0u);
}

#include "exclusion/exclusion_cache.h"
#include "db_ops/directories.h"
#include "db_ops/exclusions.h"

TEST_F(Processing, AddingAnExclusionRefreshesTheCacheFromTheDatabase) {
  namespace pu = tessaro_lib::utils::path_utils;
  auto id = tessaro_lib::scanner_cmds::add_exclusion("zzq", "ext");
  ASSERT_TRUE(id.ok()) << id.error();
  auto d = pu::check_exclusion("/home/u/a.zzq", pu::PathKind::File);
  EXPECT_EQ(d.reason_code, "file_extension_rule");
  EXPECT_EQ(d.rule_id, *id);
  EXPECT_EQ(tessaro_lib::scanner_cmds::add_exclusion(".zzq", "ext").error(), "ERROR_DUPLICATE_EXCLUSION_RULE");
  ASSERT_TRUE(tessaro_lib::db_ops::remove_scan_exclusion(*id).ok());
  pu::refresh_exclusion_cache(tessaro_lib::db_ops::database_exclusion_sources());
  EXPECT_TRUE(pu::check_exclusion("/home/u/a.zzq", pu::PathKind::File).allowed);
  auto listed = tessaro_lib::db_ops::list_scan_directories();
  EXPECT_TRUE(listed.ok());
}
