// The dictionary re-index after a walk and the full-text census, on a real database.
#include "fixture.h"
#include "scanner/scan/walk_progress.h"

namespace scanwalk_test {
namespace {

class Diagnostics : public ScanDb {
 protected:
  void SetUp() override {
    ScanDb::SetUp();
    capture = std::make_shared<LogCapture>();
    support::log::install("debug", {capture});
    ctx = add_directory(tree.string());
  }
  // `n` active analysable files with dictionary version 1, the first `seen` seen by the directory's job.
  void add_files(int n, int seen) {
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
         "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, status, "
         "can_analyze, dict_version, last_seen_scan_job_id) SELECT ?2 || '/f' || i, 'f' || i, 'h', 0, 0, 0, ?3, "
         "'active', 1, 1, CASE WHEN i <= ?4 THEN ?5 END FROM k",
         {n, tree.string(), *ctx.dir_id, seen, ctx.claim.job_id});
  }
  int64_t pending() { return i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending' AND source = 'scan'"); }
  std::shared_ptr<LogCapture> capture;
  scan::ScanContext ctx;
};

TEST_F(Diagnostics, DictionaryReindexQueuesOnlyStaleFilesOfTheActiveJobInPages) {
  add_files(1100, 1000);
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, status, "
       "can_analyze, dict_version, last_seen_scan_job_id) VALUES (?1, 'n', 'h', 0, 0, 0, ?2, 'active', 0, 0, ?3)",
       {tree.string() + "/not-analysable", *ctx.dir_id, ctx.claim.job_id});
  EXPECT_EQ(scan::queue_dictionary_reindex(*pool, *ctx.dir_id, 1).value(), 0u);  // nothing older than 1
  EXPECT_EQ(pending(), 0);
  // The job holds the directory: only the 1000 files it saw, over two full pages.
  EXPECT_EQ(scan::queue_dictionary_reindex(*pool, *ctx.dir_id, 2).value(), 1000u);
  EXPECT_EQ(pending(), 1000);
  // Without an active job every stale analysable file is queued.
  exec("UPDATE scan_directories SET active_scan_job_id = NULL");
  EXPECT_EQ(scan::queue_dictionary_reindex(*pool, *ctx.dir_id, 2).value(), 1100u);
  EXPECT_EQ(pending(), 1100);
  EXPECT_FALSE(scan::queue_dictionary_reindex(*pool, 999, 2).ok());  // no such directory
}

TEST_F(Diagnostics, CensusCountsAFileWhoseTaskIsADeleteAsMissing) {
  add_files(3, 2);
  const int64_t first = i64("SELECT MIN(id) FROM files");
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, ?2, '', 0, 'done'), "
       "(?1 + 1, ?2, '', 0, 'pending_delete')",
       {first, *ctx.dir_id});
  scan::log_scan_diagnostics(*pool, std::nullopt);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] FINAL: active_files=3, analyzable_files=3, fts_total=2, pending=0, "
                                      "processing=0, committing=0, done=1, failed=0, delete=1, "
                                      "analyzable_missing_or_invalid_fts=2"),
            1u);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] Active analyzable files without a valid FTS task: 2"), 1u);
  // The job's own check counts only the files it saw (the second one; the third it never saw).
  scan::log_scan_diagnostics(*pool, ctx.claim.job_id);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] Job " + std::to_string(ctx.claim.job_id) +
                                      ": active analyzable files without a valid FTS task: 1"),
            1u);
}

// A walk's check warns of its own files without a usable task, never of another folder's, whether
// it wrote most of the table (the whole count is read first) or little of it (its rows alone).
TEST_F(Diagnostics, WalkCheckCountsOnlyTheJobsOwnFilesWithoutATask) {
  struct Case {
    const char* name;
    bool own_missing;                 // one of the job's files has no task
    std::optional<int64_t> other_id;  // another folder's file without a task, at this id
    int64_t warned;
  };
  const Case cases[] = {
      {"clean", false, std::nullopt, 0},
      {"another folder's file, the job most of the table", false, 5, 0},
      {"another folder's file, the job little of it", false, 1000000, 0},
      {"the job's file, the job the whole table", true, std::nullopt, 1},
      {"the job's file and another's, the job most of the table", true, 5, 1},
      {"the job's file and another's, the job little of it", true, 1000000, 1},
  };
  support::log::install("info", {capture});
  const std::string job = std::to_string(ctx.claim.job_id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM file_fts_tasks");
    exec("DELETE FROM files");
    exec("DELETE FROM sqlite_sequence WHERE name = 'files'");
    add_files(4, 4);  // ids 1 to 4
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) SELECT id, ?1, '', 0, 'pending' "
         "FROM files WHERE id > (SELECT MIN(id) FROM files) OR ?2 = 0",
         {*ctx.dir_id, c.own_missing ? 1 : 0});
    if (c.other_id)
      exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, status, can_analyze) "
           "VALUES (?1, '/elsewhere/x.txt', 'x.txt', 'h', 0, 0, 0, 'active', 1)",
           {*c.other_id});
    scan::log_scan_diagnostics(*pool, ctx.claim.job_id, 4);
    EXPECT_EQ(capture->count_containing("[SCAN_DIAG]"), c.warned > 0 ? 1u : 0u);
    if (c.warned > 0) {
      EXPECT_EQ(capture->count_containing("[SCAN_DIAG] Job " + job + ": active analyzable files without a valid FTS "
                                          "task: " + std::to_string(c.warned)),
                1u);
    }
    capture->lines.clear();
  }
}

// A large table is counted in id ranges on several connections: no row may fall between two
// ranges or into both, nor below the first (ids below 1).
TEST_F(Diagnostics, ALargeTableCountsEveryRowOnce) {
  add_files(60000, 60000);
  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, status, can_analyze) "
       "VALUES (-5, '/elsewhere/x.txt', 'x.txt', 'h', 0, 0, 0, 'active', 1)");
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) SELECT id, ?1, '', 0, "
       "CASE id % 7 WHEN 0 THEN 'done' ELSE 'pending_delete' END FROM files WHERE id % 7 IN (0, 1)",
       {*ctx.dir_id});
  // 8,571 of the ids 1 to 60,000 are multiples of 7, the files with a usable task.
  scan::log_scan_diagnostics(*pool, std::nullopt);
  EXPECT_EQ(capture->count_containing("analyzable_missing_or_invalid_fts=51430"), 1u);
  scan::log_scan_diagnostics(*pool, ctx.claim.job_id, 60000);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] Job " + std::to_string(ctx.claim.job_id) +
                                      ": active analyzable files without a valid FTS task: 51429"),
            1u);
  // A writer holding the lock leaves one connection to count alone, to the same figure.
  exec("BEGIN IMMEDIATE");
  scan::log_scan_diagnostics(*pool, std::nullopt);
  exec("ROLLBACK");
  EXPECT_EQ(capture->count_containing("analyzable_missing_or_invalid_fts=51430"), 2u);
}

TEST_F(Diagnostics, WithoutDebugLoggingOnlyTheWarningsCheckRuns) {
  add_files(2, 2);
  support::log::install("info", {capture});
  scan::log_scan_diagnostics(*pool, std::nullopt);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] FINAL"), 0u);
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG] Active analyzable files without a valid FTS task: 2"), 1u);
}

}  // namespace
}  // namespace scanwalk_test
