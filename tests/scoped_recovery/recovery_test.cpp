// Incomplete ranges, checkpoints, retry jobs and their probe, cleanup and settlement on a real
// database and a real tree, with chosen paths failing as the file system would refuse them.
#include <sys/stat.h>

#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"

#include "fixture.h"
#include "database/pool.h"
#include "processing_status/results.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/scan/admission.h"
#include "scanner/scan/scope_checks.h"
#include "scanner/scan/scoped_run.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/probe.h"
#include "scoped_recovery/retry_jobs.h"
#include "scoped_recovery/settle.h"

namespace scoped_recovery_test {
namespace {

namespace sr = tessaro_lib::scoped_recovery;
namespace ps = tessaro_lib::processing_status;
using Range = sr::IncompleteRange;

// Follows a place that could not be scanned from its recorded range to the job that settles it.
// record stores the range, hand_off turns it into a queued retry, and run_job takes that retry
// through probe, claim, walk, cleanup and settlement; other tests call one of these steps alone.
// Their shared state is in the tables scan_jobs, scan_incomplete_ranges, files and file_fts_tasks,
// which tests steer by SQL: next_run_at = 0 makes a waiting job due. The rule behind most of the
// checks is that a file's row is given up only once its absence or exclusion is proven.
class Recovery : public RecoveryDb {
 protected:
  // The origin job's ranges handed to retry jobs, as the end of a directory scan does.
  void hand_off(int64_t job) {
    // An immediate transaction takes SQLite's write lock at once, so reading the ranges and
    // creating their retry jobs happen as one unit with no other writer in between.
    auto tx = sql::Transaction::begin(conn(), sql::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    auto st = scan_job_ledger::hand_off_incomplete_ranges(conn(), job, 1, dir);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(tx->commit().ok());
  }
  void record(int64_t job, const std::vector<Range>& ranges) {
    auto n = sr::replace_ranges_under_path(conn(), job, ranges);
    ASSERT_TRUE(n.ok()) << n.error();
  }
  // Reads a single row, so it suits jobs with one range; with several, any of their successors
  // could come back.
  int64_t successor_of(int64_t job) {
    return i64("SELECT successor_job_id FROM scan_incomplete_ranges WHERE job_id = ?1", {job});
  }
  // Runs the job as the coordinator does when the watcher reports its bucket quiet.
  support::Result<scan::ScopedRunResult> run_job(int64_t id) {
    // The reported bucket is watched, with nothing pending and no events, so the claim goes
    // through at once. An empty snapshot would first cost an observation window.
    return scan::run_scoped_subtree_job(services(), id, [](int64_t, const std::string&, const std::optional<std::string>&) {
      return scan::SourceBucketSnapshot{0, 0, 0, scan::SourceBucketSnapshot::State::Watched};
    });
  }
  // The retry job, due now, of a scan `job` that could not read `sub`.
  int64_t due_retry_of_unreadable_sub(int64_t job) {
    record(job, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
    hand_off(job);
    const int64_t retry = successor_of(job);
    // A fresh retry waits for its back-off, a minute for the first one, and the runner would not
    // take it before then.
    exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {retry});
    return retry;
  }
  // One text holds the four columns, so a test compares them together. COALESCE is needed because
  // in SQLite joining a NULL makes the whole text NULL.
  std::string row_state(int64_t id) {
    return text("SELECT status || '|' || phase || '|' || retry_count || '|' || COALESCE(last_error, '') FROM scan_jobs "
                "WHERE id = ?1",
                {id});
  }
  // Seconds from now until the job is due, zero or negative once it is. The clock moves between
  // the write and this read, so tests allow a second or two of difference.
  int64_t due_in(int64_t id) {
    return i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {id}) - sr::now_secs();
  }
  std::string sub() const { return (tree / "sub").string(); }
  bool is_null_q(const std::string& q) { return text("SELECT COALESCE(CAST((" + q + ") AS TEXT), 'NULL')") == "NULL"; }
};

TEST_F(Recovery, RangesKeepTheMostGeneralOneAndCoverWhatLiesBelow) {
  const std::string d = tree.string();
  // The files are recorded both before and after the folder that holds them, so the order of the
  // list must not matter. "/data/" loses its slash and takes in a.txt, x/b.txt and c.txt;
  // "/database" merely begins with the same letters and stays, which leaves two ranges out of
  // five.
  record(origin, {{d + "/data/a.txt", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt},
                  {d + "/data/x/b.txt", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt},
                  {d + "/database", "subtree", "read_dir", "SCAN_IO_UNAVAILABLE", 5},
                  {d + "/data/", "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13},
                  {d + "/data/c.txt", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt}});
  EXPECT_EQ(*sr::count_job_ranges(conn(), origin), 2u);  // the subtree swallowed its files, not its sibling
  EXPECT_EQ(text("SELECT group_concat(path_key, ',') FROM (SELECT path_key FROM scan_incomplete_ranges "
                 "ORDER BY path_key)"),
            d + "/data," + d + "/database");
  EXPECT_TRUE(*sr::file_is_covered(conn(), origin, d + "/data/deep/er.txt"));
  EXPECT_FALSE(*sr::file_is_covered(conn(), origin, d + "/datum.txt"));
  // A file range at an ancestor covers nothing below it.
  record(origin, {{d + "/f", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt}});
  EXPECT_FALSE(*sr::file_is_covered(conn(), origin, d + "/f/g.txt"));
  // A path of blanks is refused with an error, since a range without a scope could not be placed
  // anywhere in the tree.
  EXPECT_EQ(sr::replace_ranges_under_path(conn(), origin, {{"   ", "subtree", "read_dir", "X", std::nullopt}}).error(),
            "SCAN_SCOPE_EMPTY");
}

TEST_F(Recovery, CheckpointReaderAcceptsOnlyItsPhases) {
  struct Case {
    const char* payload;
    const char* expect;  // "none", "ok" or the error's start
  };
  // The phase is read first. "scan" means there is nothing to resume, so even garbage stats are
  // not looked at. Phase names are case-sensitive, every stats field and confirmed_missing must be
  // there for the later phases, and a cursor has exactly two elements. Unknown keys such as
  // "extra" are accepted.
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"scan_checkpoint":{"phase":"scan","stats":"garbage"}})", "none"},
      {R"({"scan_checkpoint":{"phase":"Cleanup"}})", "SCAN_CHECKPOINT_PHASE_INVALID"},
      {R"({"scan_checkpoint":{"phase":3}})", "SCAN_CHECKPOINT_PHASE_INVALID"},
      {R"({"scan_checkpoint":{}})", "SCAN_CHECKPOINT_PHASE_INVALID"},
      {R"({"scan_checkpoint":{"phase":"cleanup","stats":{"total_files":1,"new_files":0,"modified_files":0,"unchanged_files":1,"errors":0}}})",
       "missing field `confirmed_missing`"},
      {R"({"scan_checkpoint":{"phase":"finalize","stats":{"total_files":1,"new_files":0,"modified_files":0,"unchanged_files":1,"errors":0},"confirmed_missing":false,"cursor":["k",1,2]}})",
       "trailing characters"},
      {R"({"scan_checkpoint":{"phase":"finalize","stats":{"total_files":1,"new_files":0,"modified_files":0,"unchanged_files":1,"errors":0},"confirmed_missing":false,"cursor":["k",7],"extra":1}})",
       "ok"},
  };
  for (const auto& c : cases) {
    auto p = sr::parse_scoped_job_payload(c.payload);
    ASSERT_TRUE(p.ok()) << c.payload;
    auto cp = sr::parse_scan_checkpoint(*p);
    const std::string expect = c.expect;
    // "none" and "ok" both parse without error; they differ in whether a checkpoint comes back.
    if (expect == "none" || expect == "ok") {
      ASSERT_TRUE(cp.ok()) << c.payload << ": " << cp.error();
      EXPECT_EQ(cp->has_value(), expect == "ok") << c.payload;
    } else {
      ASSERT_FALSE(cp.ok()) << c.payload;
      EXPECT_NE(cp.error().find(expect), std::string::npos) << c.payload << ": " << cp.error();
    }
  }
  // The payload must be an object, so a valid array is refused too. The text of 100,000 opening
  // brackets checks that deep nesting ends in the same plain error and does not use up the stack.
  EXPECT_EQ(sr::parse_scoped_job_payload("[1]").error(), "SCOPED_SCAN_JOB_PAYLOAD_INVALID");
  EXPECT_EQ(sr::parse_scoped_job_payload(std::string(100000, '[')).error(), "SCOPED_SCAN_JOB_PAYLOAD_INVALID");
}

TEST_F(Recovery, CheckpointIsWrittenOnlyUnderTheLease) {
  const int64_t job = add_job("scoped_subtree_resync", "running",
                              R"({"missing_probe_confirmed":true,"range_retry":{"scope_kind":"subtree"}})");
  exec("UPDATE scan_jobs SET lease_owner = 'me' WHERE id = ?1", {job});
  records::Checkpoint cp;
  cp.phase = "cleanup";
  cp.stats = {10, 2, 3, 4, 1};
  const std::string before = text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {job});
  // One lease has the wrong owner, the other the right owner but a third value that the row does
  // not match. Both must update no row and report it as "no rows", which lets a caller tell a lost
  // lease from a database failure.
  for (const sr::ScopedJobLease& stranger : {sr::ScopedJobLease{job, "other", std::nullopt}, sr::ScopedJobLease{job, "me", 4}}) {
    auto st = sr::save_scan_checkpoint_tx(conn(), stranger, cp);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error_info().is_no_rows()) << st.error();
  }
  EXPECT_EQ(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {job}), before);
  ASSERT_TRUE(sr::save_scan_checkpoint_tx(conn(), {job, "me", std::nullopt}, cp).ok());
  json p = payload(job);
  // Saving merges into the payload: the checkpoint is added and range_retry survives, but
  // missing_probe_confirmed goes, so an earlier proof of absence does not outlive this point.
  EXPECT_FALSE(p.contains("missing_probe_confirmed"));
  EXPECT_EQ(p["range_retry"]["scope_kind"], "subtree");
  EXPECT_EQ(p["scan_checkpoint"]["phase"], "cleanup");
  EXPECT_TRUE(p["scan_checkpoint"]["cursor"].is_null());
  // Progress comes from the stats: total is 10, and processed is 2 new + 3 modified + 4 unchanged
  // = 9, so the one error is not counted as processed.
  EXPECT_EQ(text("SELECT phase || '/' || total || '/' || processed FROM scan_jobs WHERE id = ?1", {job}), "cleanup/10/9");
}

TEST_F(Recovery, HandedOffRangeBecomesAQueuedRetryWithBackOff) {
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  ASSERT_GT(j, 0);
  // The origin's retry_count of 0 becomes 1 in the retry, which gives the first delay of 60
  // seconds. The range's own path becomes the scope of the new job.
  EXPECT_EQ(text("SELECT kind || '|' || status || '|' || phase || '|' || retry_count || '|' || scope || '|' || "
                 "normalized_path FROM scan_jobs WHERE id = ?1",
                 {j}),
            "scoped_subtree_resync|queued|observing|1|subtree|" + sub());
  EXPECT_NEAR(due_in(j), 60, 2);
  EXPECT_EQ(payload(j)["range_retry"], json::parse(R"({"origin_job_id":)" + std::to_string(origin) +
                                                   R"(,"scope_kind":"subtree","reason_code":"SCAN_ACCESS_DENIED",)"
                                                   R"("failure_stage":"read_dir","os_error_code":13})"));
  // The key is the same with and without a trailing slash, so one folder cannot get two open jobs
  // through two spellings.
  EXPECT_EQ(text("SELECT dedupe_key FROM scan_jobs WHERE id = ?1", {j}),
            sr::scoped_resync_dedupe_key(dir, sub() + "/"));
  // A later job meeting the same place merges into the same retry, with the larger count.
  const int64_t later = add_job("directory_scan", "completed_with_errors");
  exec("UPDATE scan_jobs SET retry_count = 2 WHERE id = ?1", {later});
  // This range is a file below the waiting folder, and it gets a job for its own path. The count
  // comes from the job that met it, 2 + 1 = 3, and a count of 3 gives 900 seconds.
  record(later, {{sub() + "/x.txt", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt}});
  hand_off(later);
  EXPECT_EQ(successor_of(later), i64("SELECT id FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND "
                                     "normalized_path = ?1",
                                     {sub() + "/x.txt"}));
  EXPECT_EQ(i64("SELECT retry_count FROM scan_jobs WHERE id = ?1", {successor_of(later)}), 3);
  EXPECT_NEAR(due_in(successor_of(later)), 900, 2);
  // Back-off by count: 60, 60, 300, 900, then 1800.
  for (auto [count, delay] : std::vector<std::pair<int64_t, int64_t>>{{0, 60}, {1, 60}, {2, 300}, {3, 900}, {7, 1800}, {-1, 1800}})
    EXPECT_EQ(sr::retry_backoff_secs(count), delay) << count;
  // A bare prefix test would accept "-other", as it begins with the root's text, so the comparison
  // has to stop at a slash. The next scope starts inside the root and climbs out through "..", and
  // it is refused as well.
  EXPECT_EQ(sr::enqueue_scoped_subtree_resync(conn(), dir, tree.string() + "-other/x", "manual").error(),
            "SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=" + tree.string() + "|scope=" + tree.string() + "-other/x");
  EXPECT_EQ(sr::enqueue_scoped_subtree_resync(conn(), dir, tree.string() + "/sub/../..", "manual").error().rfind(
                "SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|", 0),
            0u);
}

TEST_F(Recovery, RetryNowMakesOnlyAPendingRetryDue) {
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  // Asking twice is allowed: the job stays due at 0, and retry_generation counts both requests.
  ASSERT_TRUE(ps::retry_now(conn(), j).ok());
  ASSERT_TRUE(ps::retry_now(conn(), j).ok());
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {j}), 0);
  EXPECT_EQ(payload(j)["retry_generation"], 2);
  // The same error answers three cases: a job that has already ended, one that is running, and one
  // whose directory is disabled. A disabled directory's jobs also drop out of the pending count.
  EXPECT_EQ(ps::retry_now(conn(), origin).error(), "SCAN_RETRY_NOT_AVAILABLE");
  exec("UPDATE scan_jobs SET status = 'running' WHERE id = ?1", {j});
  EXPECT_EQ(ps::retry_now(conn(), j).error(), "SCAN_RETRY_NOT_AVAILABLE");
  exec("UPDATE scan_jobs SET status = 'queued' WHERE id = ?1", {j});
  exec("UPDATE scan_directories SET enabled = 0");
  EXPECT_EQ(ps::retry_now(conn(), j).error(), "SCAN_RETRY_NOT_AVAILABLE");
  EXPECT_EQ(*ps::count_pending_retries(conn()), 0);
}

TEST_F(Recovery, ProbeOfAnUnreadableScopeWaitsWithBackOffAndWritesNothingElse) {
  write(tree / "sub" / "x.txt", "x");
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  const std::string before = text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {j});
  fs_->fail(sub(), EACCES);
  // The count goes from 1 to 2, and 2 means a wait of 300 seconds. The reason comes from the errno
  // met now. The payload must stay as it was, because range_retry in it still describes the
  // original failure.
  auto r = sr::probe_range(*pool, *fs_, j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, sr::ScopedProbeOutcome::Kind::Deferred);
  EXPECT_TRUE(r->state_written);
  EXPECT_EQ(r->retry_after_secs, 300u);
  EXPECT_EQ(row_state(j), "unreachable|waiting|2|SCAN_ACCESS_DENIED");
  EXPECT_NEAR(due_in(j), 300, 2);
  EXPECT_EQ(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {j}), before);
  EXPECT_EQ(capture->count_containing("[SCOPED_RECOVERY] waiting job_id=" + std::to_string(j) + " scope=\"" + sub() +
                                      "\" retry_seconds=300"),
            1u);
  // Through the runner the same probe answers "retry scheduled" and claims nothing.
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
  // The runner probes before it claims. A scope that is still unreadable therefore raises the
  // count to 3 and answers code 2, without a walk and without a row in files.
  auto run = run_job(j);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->code, 2);
  EXPECT_EQ(row_state(j), "unreachable|waiting|3|SCAN_ACCESS_DENIED");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(Recovery, ProbeTellsAMissingScopeFromAnUnlistableRoot) {
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_PATH_UNAVAILABLE", 2}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  // "sub" was never created, so the retry is for a path that is absent. While the root fails as
  // well, the probe reports the root's error and keeps waiting.
  fs_->fail(tree.string(), EIO);  // the root cannot be listed: absence proves nothing
  auto r = sr::probe_range(*pool, *fs_, j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, sr::ScopedProbeOutcome::Kind::Deferred);
  EXPECT_EQ(row_state(j), "unreachable|waiting|2|SCAN_IO_UNAVAILABLE");
  fs_->heal(tree.string());
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
  write(tree / "other.txt", "o");  // the root holds something
  r = sr::probe_range(*pool, *fs_, j);
  ASSERT_TRUE(r.ok()) << r.error();
  // Ready here does not mean there is something to walk. With the root readable and not empty, the
  // absence counts as proven, so the job moves straight to cleanup and the payload records the
  // proof for that step.
  EXPECT_EQ(r->kind, sr::ScopedProbeOutcome::Kind::Ready);
  EXPECT_EQ(text("SELECT phase FROM scan_jobs WHERE id = ?1", {j}), "cleanup");
  EXPECT_EQ(payload(j)["missing_probe_confirmed"], true);
}

// A retry of a folder that cannot be read waits as long as the folder stays so; once the rules
// leave the folder out (a rule added since, as the built-in one for lost+found), the next try ends
// the job as for a scope that is gone, and nothing waits any more.
TEST_F(Recovery, ARetryOfAScopeTheRulesNowLeaveOutEndsAsGone) {
  write(tree / "sub" / "x.txt", "x");
  const int64_t first = due_retry_of_unreadable_sub(origin);
  // This first run admits x.txt, so that there is an active row which the exclusion has to retire
  // later.
  auto r = run_job(first);  // readable by then: its file is admitted
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
  const int64_t j = due_retry_of_unreadable_sub(add_job("directory_scan", "completed_with_errors"));
  fs_->fail(sub(), EACCES);
  auto probed = sr::probe_range(*pool, *fs_, j);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed->kind, sr::ScopedProbeOutcome::Kind::Deferred);
  EXPECT_EQ(*ps::count_pending_retries(conn()), 1);
  exec("INSERT INTO scan_exclusions (pattern, type, source, scope, match_kind, match_pattern, normalized_pattern) "
       "VALUES ('sub', 'name', 'custom', 'directory', 'exact', 'sub', 'sub')");
  // Path rules are answered from a cache, so the new row has no effect until the cache is rebuilt.
  // The end of the test does the same after deleting the row, so that the rule does not reach
  // tests that run later.
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
  // The folder still fails with EACCES, so it is the rule and not a reading of the disk that ends
  // the job. The file's row gives "excluded" as its reason, not physical_missing, though x.txt
  // still exists.
  r = run_job(j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 0) << r->message;
  EXPECT_EQ(row_state(j).substr(0, row_state(j).find('|')), "succeeded");
  EXPECT_EQ(*ps::count_pending_retries(conn()), 0);
  EXPECT_EQ(text("SELECT status || '|' || deleted_reason FROM files WHERE path = ?1", {sub() + "/x.txt"}),
            "deleted|excluded");
  exec("DELETE FROM scan_exclusions WHERE pattern = 'sub'");
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
}

// The user deletes the only folder of a managed folder: the root left empty is no drive that went
// away from its mount point, since the files were seen on the volume it is on. The watcher's resync
// of the folder and a retry of it end as gone; on another volume than the files', both wait.
TEST_F(Recovery, AFolderDeletedFromARootItLeavesEmptyEndsAsGoneUnlessTheRootIsOnAnotherVolume) {
  write(tree / "sub" / "x.txt", "x");
  auto admitted = run_job(due_retry_of_unreadable_sub(origin));
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  ASSERT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
  fs::remove_all(tree / "sub");
  ASSERT_TRUE(fs::is_empty(tree));
  // The volume on which the file was admitted is the evidence here. Adding 1 to the stored number
  // makes the present root look like another volume, without a real mount.
  const int64_t device = i64("SELECT volume_serial_number FROM files");
  ASSERT_NE(device, 0);
  // Builds the job a watcher would leave: a resync of the folder with no incomplete range behind
  // it, in contrast to a retry. Both must reach the same verdict.
  auto resync_of_sub = [&] {
    const int64_t j = add_job("scoped_subtree_resync", "queued");
    exec("UPDATE scan_jobs SET normalized_path = ?2, dedupe_key = ?3, next_run_at = 0 WHERE id = ?1",
         {j, sub(), sr::scoped_resync_dedupe_key(dir, sub())});
    return j;
  };
  // The other-volume round comes first because it must leave the active row alone; the second
  // round marks that row deleted, after which there would be nothing left to protect.
  for (bool other_volume : {true, false}) {
    SCOPED_TRACE(other_volume ? "the root on another volume" : "the root on the files' volume");
    exec("UPDATE files SET volume_serial_number = ?1", {other_volume ? device + 1 : device});
    // Ends whatever still waits, so that the pending count below speaks of this round's job alone.
    exec("UPDATE scan_jobs SET status = 'succeeded' WHERE status IN ('queued', 'stale', 'unreachable')");
    for (bool retry : {false, true}) {
      const int64_t j = retry ? due_retry_of_unreadable_sub(add_job("directory_scan", "completed_with_errors"))
                              : resync_of_sub();
      auto r = run_job(j);
      ASSERT_TRUE(r.ok()) << r.error();
      // On another volume the job keeps waiting, so one is pending; on the files' own volume it
      // succeeds and none is left.
      EXPECT_EQ(*ps::count_pending_retries(conn()), other_volume ? 1 : 0) << (retry ? "retry" : "resync");
      if (!other_volume) {
        EXPECT_EQ(row_state(j).substr(0, row_state(j).find('|')), "succeeded");
      }
      exec("UPDATE scan_jobs SET status = 'succeeded' WHERE status IN ('queued', 'stale', 'unreachable')");
    }
  }
  EXPECT_EQ(text("SELECT status || '|' || deleted_reason FROM files"), "deleted|physical_missing");
}

TEST_F(Recovery, ProbeOfAFifoScopeDoesNotBlock) {
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  record(origin, {{(tree / "pipe").string(), "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  // Opening a FIFO for reading normally blocks until a writer comes, so a probe that opened it in
  // the usual way would hang this test. The real file system is used because that is where the
  // behaviour lies.
  auto r = sr::probe_range(*pool, *platform::linux_file_system(), j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, sr::ScopedProbeOutcome::Kind::Ready);
  // The probe also settles how to scan: the path is no folder, so the job's scope becomes "file"
  // and the payload says so for the run that follows.
  EXPECT_EQ(payload(j)["scan_as_file"], true);
  EXPECT_EQ(text("SELECT scope FROM scan_jobs WHERE id = ?1", {j}), "file");
}

TEST_F(Recovery, ScopeCutOffInItsWalkIsInterruptedAndHandedToASuccessorDueNow) {
  write(tree / "sub" / "x.txt", "x");
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(origin);
  const int64_t j = successor_of(origin);
  // A run that died during its walk left a scan-phase checkpoint and its lease.
  exec("UPDATE scan_jobs SET status = 'stale', next_run_at = 0, lease_owner = 'dead', payload_json = "
       "json_set(payload_json, '$.scan_checkpoint', json('{\"phase\":\"scan\"}'),"
       " '$.physical_change_inflight', json('{\"paths\":[\"" + sub() + "/x.txt\"],\"overflow\":false,\"epoch\":1}')) "
       "WHERE id = ?1",
       {j});
  // A walk has no position to resume from, so the probe does not continue this job. It ends it as
  // interrupted, records the whole scope as a new range and hands that to a successor. Its own
  // retry_count stays at 1.
  auto r = sr::probe_range(*pool, *fs_, j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, sr::ScopedProbeOutcome::Kind::Deferred);
  EXPECT_EQ(row_state(j), "completed_with_errors|interrupted|1|SCAN_INTERRUPTED");
  EXPECT_FALSE(payload(j).contains("physical_change_inflight"));
  EXPECT_EQ(text("SELECT failure_stage || '|' || reason_code || '|' || path_key FROM scan_incomplete_ranges "
                 "WHERE job_id = ?1",
                 {j}),
            "scan|SCAN_INTERRUPTED|" + sub());
  const int64_t next = successor_of(j);
  ASSERT_GT(next, j);
  // An interruption says nothing against the folder, so the successor is due at once instead of
  // after a back-off. The change the dead run had taken in flight moves to the successor's pending
  // list; otherwise x.txt would not be queued again.
  EXPECT_LE(due_in(next), 0);
  EXPECT_EQ(payload(next)["physical_change_pending"]["paths"], json::array({sub() + "/x.txt"}));
  // The successor runs to its end.
  auto run = run_job(next);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->code, 0) << run->message;
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {next}), "succeeded");
}

TEST_F(Recovery, ARunThatMustLookAgainWaitsBrieflyAndIsTakenUpAgain) {
  write(tree / "sub" / "x.txt", "x");
  ASSERT_TRUE(run_job(due_retry_of_unreadable_sub(origin)).ok());
  // The file's deletion is being committed to the index while a resync finds it on disk again.
  exec("UPDATE files SET status = 'deleted' WHERE path = ?1", {sub() + "/x.txt"});
  exec("UPDATE file_fts_tasks SET status = 'processing_delete' WHERE file_id = (SELECT id FROM files WHERE path = ?1)",
       {sub() + "/x.txt"});
  const int64_t j = due_retry_of_unreadable_sub(add_job("directory_scan", "completed_with_errors"));
  auto r = run_job(j);
  ASSERT_TRUE(r.ok()) << r.error();
  // The row is marked deleted and its index task is in the middle of that deletion, so the run
  // cannot revive the file yet. It answers code 2 and lets go of the job, where a lease kept by a
  // finished run would block every later one.
  EXPECT_EQ(r->code, 2);
  EXPECT_EQ(r->message.rfind("PROCESSING_DELETE_IN_FLIGHT", 0), 0u) << r->message;
  // Not left 'running' under its lease: it waits some seconds, then any runner takes it.
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(lease_owner, '-') FROM scan_jobs WHERE id = ?1", {j}),
            "unreachable|-");
  EXPECT_LE(due_in(j), 10);
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
  exec("UPDATE file_fts_tasks SET status = 'pending_delete'");
  // The deletion is no longer in flight, so the scope can be finished, either by this job or by a
  // newer one it hands over to. Each pass makes the waiting job due again, and the limit of four
  // keeps a job that does not settle from looping here.
  for (int i = 0; i < 4 && text("SELECT status FROM scan_jobs WHERE id = ?1", {j}) != "succeeded"; ++i) {
    r = run_job(j);
    ASSERT_TRUE(r.ok()) << r.error();
    const int64_t next = i64("SELECT MAX(id) FROM scan_jobs WHERE kind = 'scoped_subtree_resync'");
    if (next != j && text("SELECT status FROM scan_jobs WHERE id = ?1", {next}) != "succeeded") {
      exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {next});
      r = run_job(next);
      ASSERT_TRUE(r.ok()) << r.error();
      break;
    }
  }
  // x.txt has to be active again exactly once, with no second row for the same path.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
}

TEST_F(Recovery, ReadableAgainScopeIsRescannedAndOnlyProvenGoneRowsAreDeleted) {
  write(tree / "sub" / "x.txt", "x");
  write(tree / "sub" / "y.txt", "y");
  write(tree / "sub" / "deep" / "z.txt", "z");
  record(origin, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(origin);
  const int64_t first = successor_of(origin);
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {first});
  auto r = run_job(first);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 3);
  const int64_t x_id = i64("SELECT id FROM files WHERE path = ?1", {sub() + "/x.txt"});

  // Unreadable again at the next scan, then changed while unreadable.
  const int64_t again = add_job("directory_scan", "completed_with_errors");
  record(again, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(again);
  const int64_t j = successor_of(again);
  // The first retry has succeeded, so the same folder gets a new job; an ended job is not opened
  // again.
  ASSERT_NE(j, first);
  write(tree / "sub" / "n.txt", "n");  // first, so that it cannot take the deleted file's inode
  fs::remove(tree / "sub" / "y.txt");
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
  r = run_job(j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 0) << r->message;
  // Success leaves retry_count at 1 and clears the last error. y.txt is marked deleted because the
  // folder could be read and the file was not in it, and its index task names the cleanup as its
  // source.
  EXPECT_EQ(row_state(j), "succeeded|completed|1|");
  EXPECT_EQ(text("SELECT status || '|' || deleted_reason FROM files WHERE path = ?1", {sub() + "/y.txt"}),
            "deleted|physical_missing");
  EXPECT_EQ(text("SELECT t.source FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE f.path = ?1",
                 {sub() + "/y.txt"}),
            "scoped_orphan_cleanup");
  // x.txt keeps its id across both runs. Rows that refer to the file by id, such as its index
  // task, stay attached to it.
  EXPECT_EQ(i64("SELECT id FROM files WHERE path = ?1 AND status = 'active'", {sub() + "/x.txt"}), x_id);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 3);  // x, deep/z, n
  EXPECT_EQ(capture->count_containing("[SCOPED_RECOVERY] settled job_id=" + std::to_string(j) + " scope=" + sub() +
                                      " incomplete_ranges=0 new_evidence_followup=false"),
            1u);
  EXPECT_EQ(*ps::count_pending_retries(conn()), 0);

  // Then the whole scope is deleted: its rows go, with the proof of the probe.
  const int64_t gone = add_job("directory_scan", "completed_with_errors");
  record(gone, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(gone);
  fs::remove_all(tree / "sub");
  const int64_t k = successor_of(gone);
  // A root left empty, on another volume than the files were seen on, may be a mount point whose
  // volume is gone: that proves nothing.
  exec("UPDATE files SET volume_serial_number = volume_serial_number + 1");
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {k});
  r = run_job(k);
  ASSERT_TRUE(r.ok()) << r.error();
  // The root is readable but empty, and the stored volume no longer matches, so the job waits and
  // the three rows stay active.
  EXPECT_EQ(text("SELECT status || '|' || last_error FROM scan_jobs WHERE id = ?1", {k}),
            "unreachable|SCAN_PATH_UNAVAILABLE");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 3);
  // One file in the root is enough to show that it holds its contents, so the missing folder now
  // counts as deleted and the same job removes the three rows.
  write(tree / "other.txt", "o");
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {k});
  r = run_job(k);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {k}), "succeeded");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 0);
}

TEST_F(Recovery, AScopeProvenGoneIsCleanedUpThoughNoWatcherBucketIsLeftForIt) {
  write(tree / "keep.txt", "k");
  write(tree / "sub" / "x.txt", "x");
  write(tree / "sub" / "deep" / "y.txt", "y");
  ASSERT_TRUE(run_job(due_retry_of_unreadable_sub(origin)).ok());
  ASSERT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 2);
  // The folder is deleted while its scan reads it: the walk's range goes to a retry job, and the
  // watcher has no bucket for a folder that is gone.
  const int64_t scan_job = add_job("directory_scan", "completed_with_errors");
  record(scan_job, {{sub(), "subtree", "read_dir", "SCAN_PATH_UNAVAILABLE", 2}});
  hand_off(scan_job);
  fs::remove_all(tree / "sub");
  const int64_t j = successor_of(scan_job);
  // A default snapshot means there is no bucket, and a claim without one may first spend a run on
  // observing. The loop therefore makes the job due again for up to three runs; a folder that is
  // gone must not wait for a bucket that can no longer appear.
  for (int run = 0; run < 3 && text("SELECT status FROM scan_jobs WHERE id = ?1", {j}) != "succeeded"; ++run) {
    exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {j});
    auto r = scan::run_scoped_subtree_job(services(), j, [](int64_t, const std::string&, const std::optional<std::string>&) {
      return scan::SourceBucketSnapshot{};
    });
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {j}), "succeeded");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active' AND path LIKE ?1", {sub() + "/%"}), 0);
  EXPECT_EQ(*ps::count_pending_retries(conn()), 0);
}

TEST_F(Recovery, CleanupWithAnUnlistableRootDeletesNothing) {
  write(tree / "sub" / "x.txt", "x");
  ASSERT_TRUE(run_job(due_retry_of_unreadable_sub(origin)).ok());
  const int64_t gone = add_job("directory_scan", "completed_with_errors");
  record(gone, {{sub(), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13}});
  hand_off(gone);
  const int64_t k = successor_of(gone);
  fs::remove_all(tree / "sub");
  // The folder really is gone, but with its root failing the run cannot tell that from a disk that
  // stopped answering. The row for x.txt has to stay active and the job has to wait.
  fs_->fail(tree.string(), EIO);
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {k});
  auto r = run_job(k);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 2);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {k}), "unreachable");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
}

TEST_F(Recovery, SettlementAsksForAFollowUpWhenChangesArrivedDuringTheRun) {
  const int64_t job = add_job("scoped_subtree_resync", "running",
                              R"({"scan_checkpoint":{"phase":"finalize","stats":{"total_files":0,"new_files":0,)"
                              R"("modified_files":0,"unchanged_files":0,"errors":0},"confirmed_missing":false},)"
                              R"("physical_change_pending":{"paths":[],"overflow":true},"keep":1})");
  // The job stands at the point before settlement: a finalize checkpoint, a lease, and a pending
  // overflow that arrived during its run.
  exec("UPDATE scan_jobs SET lease_owner = 'me', normalized_path = ?2, retry_count = 4, next_run_at = 99 "
       "WHERE id = ?1",
       {job, sub()});
  record(job, {{sub() + "/a", "file", "cleanup_probe", "SCAN_IO_UNAVAILABLE", 5},
               {sub() + "/b", "file", "cleanup_probe", "SCAN_IO_UNAVAILABLE", 5}});
  // A caller without the lease gets LeaseLost as an outcome, not an error, and the job stays as it
  // was: the rightful owner can still settle it below.
  EXPECT_EQ(sr::settle_scoped_job(conn(), {job, "stranger", std::nullopt})->kind,
            sr::ScopedFinishOutcome::Kind::LeaseLost);
  auto s = sr::settle_scoped_job(conn(), {job, "me", std::nullopt});
  ASSERT_TRUE(s.ok()) << s.error();
  // The two file ranges each get a successor, so the job ends with errors and says that the rest
  // is queued. Its pending changes are emptied, since the follow-up now carries them, while
  // unrelated keys such as "keep" stay.
  EXPECT_EQ(row_state(job), "completed_with_errors|completed|4|SCAN_PARTIAL_RETRY_QUEUED");
  EXPECT_EQ(payload(job)["keep"], 1);
  EXPECT_EQ(payload(job)["physical_change_pending"], json::parse(R"({"paths":[],"overflow":false})"));
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_incomplete_ranges WHERE job_id = ?1 AND successor_job_id IS NOT NULL", {job}), 2);
  // The follow-up covers the job's whole scope, separate from the two retries for the single
  // files. It takes over the overflow flag and a count of at least 4, so the back-off reached so
  // far is not lost.
  const int64_t follow = i64("SELECT id FROM scan_jobs WHERE normalized_path = ?1 AND id <> ?2 AND status = 'queued'",
                             {sub(), job});
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.reason') FROM scan_jobs WHERE id = ?1", {follow}),
            "events_during_scan");
  EXPECT_EQ(payload(follow)["physical_change_pending"]["overflow"], true);
  EXPECT_GE(i64("SELECT retry_count FROM scan_jobs WHERE id = ?1", {follow}), 4);
  EXPECT_EQ(capture->count_containing("incomplete_ranges=2 new_evidence_followup=true"), 1u);
}

TEST_F(Recovery, SettlementRerunsOnlyForARenewalDuringThisRun) {
  struct Case {
    const char* renewal;  // payload keys of the renewal, if any
    int64_t next_run_at;
    bool followup;
  } cases[] = {{R"("rerun_after_current":true,"renewed_after_started_at":50)", 99, true},
               {R"("rerun_after_current":true,"renewed_after_started_at":120)", 99, false},  // from an earlier run
               {R"("rerun_after_current":true)", 99, true},                                  // the run's own start: 60
               {R"("rerun_after_current":true)", 60, false},
               {R"("rerun_after_current":false,"renewed_after_started_at":50)", 99, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renewal);
    // Each case has a scope of its own, so that the queued jobs counted at the end belong to that
    // case alone.
    const std::string scope = sub() + std::to_string(++n);
    const int64_t job = add_job("scoped_subtree_resync", "running",
                                std::string(R"({"scan_checkpoint":{"phase":"finalize","stats":{"total_files":0,)"
                                            R"("new_files":0,"modified_files":0,"unchanged_files":0,"errors":0},"confirmed_missing":false},)") +
                                    c.renewal + "}");
    exec("UPDATE scan_jobs SET lease_owner = 'me', normalized_path = ?2, started_at = 60, next_run_at = ?3 WHERE id = ?1",
         {job, scope, c.next_run_at});
    auto s = sr::settle_scoped_job(conn(), {job, "me", std::nullopt});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {job}), "succeeded");
    EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE normalized_path = ?1 AND status = 'queued'", {scope}),
              c.followup);
  }
}

TEST_F(Recovery, StartUpRecoveryFreesLeftoversJobByJob) {
  const int64_t dirjob = add_job("directory_scan", "running");
  exec("UPDATE scan_directories SET active_scan_job_id = ?1", {dirjob});
  const int64_t cut = add_job("scoped_subtree_resync", "running", R"({"scan_checkpoint":{"phase":"scan"}})");
  const int64_t broken = add_job("scoped_subtree_resync", "running", "not json");
  const int64_t cleaning = add_job(
      "scoped_subtree_resync", "running",
      R"({"scan_checkpoint":{"phase":"cleanup","stats":{"total_files":0,"new_files":0,"modified_files":0,)"
      R"("unchanged_files":0,"errors":0},"confirmed_missing":false}})");
  exec("UPDATE scan_jobs SET normalized_path = ?1, lease_owner = 'dead' WHERE kind = 'scoped_subtree_resync'", {sub()});
  // Four leftovers, four outcomes. The directory scan becomes stale and its directory is freed for
  // another scan. The scoped job cut off in its walk is closed and gets a successor. The
  // unreadable payload fails its own job without stopping the others. The job that had reached
  // cleanup becomes stale with its checkpoint kept, so it can go on from there.
  auto st = scan_job_ledger::recover_interrupted_scan_jobs(conn(), [](int64_t) { return false; });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(row_state(dirjob), "stale|recovered|0|recovered_interrupted_scan_job");
  EXPECT_TRUE(is_null_q("SELECT active_scan_job_id FROM scan_directories"));
  EXPECT_EQ(row_state(cut), "completed_with_errors|interrupted|0|SCAN_INTERRUPTED");
  EXPECT_GT(successor_of(cut), 0);
  EXPECT_EQ(row_state(broken).substr(0, 17), "failed|recovered|");
  // The unreadable text is replaced by valid JSON, so later queries that use JSON functions on
  // this row do not fail.
  EXPECT_EQ(payload(broken)["payload_status"], "invalid");
  EXPECT_EQ(capture->count_containing("Quarantined scoped job"), 1u);
  EXPECT_EQ(row_state(cleaning), "stale|recovered|0|recovered_interrupted_scoped_subtree_resync");
  EXPECT_EQ(payload(cleaning)["scan_checkpoint"]["phase"], "cleanup");
}

TEST_F(Recovery, ChangeListsStayWithinTheBudgetOverAllOpenJobs) {
  for (int j = 0; j < 10; ++j) {
    sr::PhysicalChangePayload p;
    // 4,999 paths keep each list just under its own limit of 5,000, and ten of them make 49,990,
    // ten short of the 50,000 allowed over all open jobs.
    for (int i = 0; i < 4999; ++i) p.paths.push_back("/p/" + std::to_string(j) + "/" + std::to_string(i));
    add_job("scoped_subtree_resync", "queued",
            json{{"physical_change_pending", sr::serialize_physical_change_payload(p)}}.dump());
  }
  add_job("scoped_subtree_resync", "queued", "not json");  // holds no list to count
  auto with = [](int n) {
    sr::PhysicalChangePayload p;
    for (int i = 0; i < n; ++i) p.paths.push_back("/new/" + std::to_string(i));
    p.epoch = 3;
    return json{{"physical_change_inflight", sr::serialize_physical_change_payload(p)}, {"keep", true}};
  };
  json small = with(10), large = with(11);  // 49,990 + 10 fits, + 11 does not
  // The payload passed in is changed in place. With 10 paths it reaches 50,000 exactly and is
  // kept; with 11 the list is emptied and marked as overflow, while its epoch and the other keys
  // stay.
  ASSERT_TRUE(sr::list_open_scoped_jobs(conn(), 0, small).ok());
  EXPECT_EQ(small["physical_change_inflight"]["paths"].size(), 10u);
  ASSERT_TRUE(sr::list_open_scoped_jobs(conn(), 0, large).ok());
  EXPECT_EQ(large["physical_change_inflight"], json::parse(R"({"paths":[],"overflow":true,"epoch":3})"));
  EXPECT_EQ(large["keep"], true);
  // The lists already stored are not cut to make room. The json_valid condition is needed because
  // SQLite's JSON functions raise an error on the row that holds "not json".
  EXPECT_EQ(i64("SELECT SUM(json_array_length(payload_json, '$.physical_change_pending.paths')) FROM scan_jobs "
                "WHERE json_valid(payload_json)"),
            49990);
  // One list: 5000 distinct paths stay, a 5001st empties it into overflow.
  sr::PhysicalChangePayload one;
  for (int i = 0; i < 5000; ++i) one.paths.push_back("/q/" + std::to_string(i));
  // The paths were added in numeric order, but as text "/q/10" comes before "/q/2", so sorting
  // changes the list and the call returns true.
  EXPECT_TRUE(sr::normalize_physical_change_paths(one));  // sorted
  // A path already in the list changes nothing, so the call returns false even at the limit.
  // Overflow drops the names altogether: from then on the whole scope counts as changed.
  EXPECT_FALSE(sr::add_physical_change_path(one, "/q/7", false));
  EXPECT_EQ(one.paths.size(), 5000u);
  EXPECT_TRUE(sr::add_physical_change_path(one, "/q/new", false));
  EXPECT_TRUE(one.paths.empty());
  EXPECT_TRUE(one.overflow);
  // An empty path makes the whole list invalid, and the error names the key and the field that
  // were wrong.
  EXPECT_EQ(sr::parse_physical_change_payload(json::parse(R"({"physical_change_pending":{"paths":[""],"overflow":false}})"),
                                              "physical_change_pending")
                .error(),
            "PHYSICAL_CHANGE_PAYLOAD_INVALID:physical_change_pending:path");
}

TEST_F(Recovery, HighChurnResyncIsCreatedThenRenewedNeverEarlierUnlessBroughtForward) {
  sr::ChurnResyncRequest req;
  req.dir_id = dir;
  req.root_path = tree.string();
  req.scope_path = sub();
  req.source_bucket_key = "1|" + sub();
  req.now = 1'700'000'000;
  req.suppressed_until = 1'700'000'600;
  // 6,000 paths are more than one list holds, so the job starts out with an empty list and the
  // overflow flag.
  for (int i = 0; i < 6000; ++i) req.dirty_paths.push_back(sub() + "/f" + std::to_string(i));
  auto first = sr::write_high_churn_resync(conn(), req);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {first->job_id}), 1'700'000'600);
  EXPECT_EQ(payload(first->job_id)["physical_change_pending"], json::parse(R"({"paths":[],"overflow":true})"));
  req.suppressed_until = 1'700'000'100;
  req.dirty_paths = {sub() + "/a"};
  // The second request asks for an earlier time, ...100 against ...600, and the later one stands
  // in both next_run_at and the payload. The open job is renewed instead of joined by a second
  // one, and retry_generation records that.
  auto again = sr::write_high_churn_resync(conn(), req);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->job_id, first->job_id);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {first->job_id}), 1'700'000'600);
  EXPECT_EQ(payload(first->job_id)["suppressed_until"], 1'700'000'600);
  EXPECT_EQ(payload(first->job_id)["retry_generation"], 1);
  // A suppression that ended early (its burst over) brings the job forward, its changes kept.
  req.bring_forward = true;
  req.now = req.suppressed_until = 1'700'000'020;
  req.dirty_paths = {sub() + "/b"};
  auto forward = sr::write_high_churn_resync(conn(), req);
  ASSERT_TRUE(forward.ok()) << forward.error();
  EXPECT_EQ(forward->job_id, first->job_id);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {first->job_id}), 1'700'000'020);
  EXPECT_EQ(payload(first->job_id)["suppressed_until"], 1'700'000'020);
  EXPECT_TRUE(payload(first->job_id)["physical_change_pending"]["overflow"]);
  req.bring_forward = false;
  req.scope_path = tree.string() + "-x";
  EXPECT_EQ(sr::write_high_churn_resync(conn(), req).error().rfind("SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|", 0), 0u);
}

TEST_F(Recovery, ScopeThatLeavesItsRootIsRefusedAndNeverWalked) {
  const fs::path outside = tree.string() + "-outside";
  fs::create_directories(outside / "inner");
  write(outside / "inner" / "secret.txt", "s");
  fs::create_directories(tree / "sub");
  fs::create_directory_symlink(outside, tree / "link");
  fs::create_directory_symlink(tree / "sub", tree / "alias");
  struct Case {
    std::string scope;
    bool refused;
  } cases[] = {{tree.string(), false},
               {sub(), false},
               {sub() + "/", false},
               {(tree / "gone" / "deeper").string(), false},  // deleted scopes are proven gone later
               {sub() + "/../..", true},
               {sub() + "/./x", true},
               {outside.string(), true},
               {tree.string() + "-tree2", true},
               {(tree / "link").string(), true},
               {(tree / "link" / "inner").string(), true},
               {(tree / "alias").string(), true}};  // a link that stays inside is refused too
  for (const auto& c : cases) {
    auto st = scan::check_scope_path(*fs_, tree.string(), c.scope);
    EXPECT_EQ(!st.ok(), c.refused) << c.scope;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), "SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=" + tree.string() + "|scope=" + c.scope);
    }
  }
  // The same check guards the run itself: a stored job whose path goes through the link fails for
  // good with code 3, without a retry and before any file is admitted.
  const int64_t job = add_job("scoped_subtree_resync", "queued");
  exec("UPDATE scan_jobs SET normalized_path = ?2, next_run_at = 0 WHERE id = ?1",
       {job, (tree / "link" / "inner").string()});
  auto r = run_job(job);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(row_state(job), "failed|failed|0|SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=" + tree.string() +
                                "|scope=" + (tree / "link" / "inner").string());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  fs::remove_all(outside);
}

TEST_F(Recovery, SingleFileJobFollowsThePathRules) {
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')");
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  write(tree / ".gitignore", "*.o\n");
  write(tree / "keep.txt", "k");
  write(tree / "build.o", "o");
  // A folder named .gitignore exists but cannot be read as a file. Rules that cannot be read must
  // not pass for no rules, so x.txt beside it becomes a range, neither admitted nor dropped.
  fs::create_directories(tree / "broken" / ".gitignore");  // a rule source that cannot be read
  write(tree / "broken" / "x.txt", "x");
  struct Case {
    fs::path file;
    int kind;  // 0 nothing, 1 the file, 2 a rules range
  } cases[] = {{tree / "keep.txt", 1}, {tree / "build.o", 0}, {tree / "broken" / "x.txt", 2}};
  for (const auto& c : cases) {
    // A new context for each case, so that no case depends on what an earlier one left in it.
    scan::ScopedWalkContext ctx;
    auto item = scan::check_scoped_file(ctx, c.file.string());
    ASSERT_TRUE(item.ok()) << item.error();
    // The kinds are numbered in the order of the variant's alternatives, so a change to that order
    // changes what these numbers mean.
    EXPECT_EQ(static_cast<int>(item->index()), c.kind) << c.file;
    if (auto* r = std::get_if<scan::RangeFailure>(&*item)) {
      EXPECT_EQ(*r, (Range{c.file.string(), "file", "rules", "GITIGNORE_UNAVAILABLE", std::nullopt}));
    }
  }
  scan::ScopedWalkContext ctx;
  // The rules are looked up from the file's folder, and a bare name has none, so this is an error
  // and not an exclusion.
  EXPECT_EQ(scan::check_scoped_file(ctx, "nofolder").error(), "SCAN_FILE_PARENT_MISSING");

  // Through the run: an ignored single file is not admitted, an allowed one is.
  for (const auto& [file, admitted] : {std::pair{tree / "build.o", 0}, std::pair{tree / "keep.txt", 1}}) {
    const int64_t job = add_job("scoped_subtree_resync", "queued");
    exec("UPDATE scan_jobs SET scope = 'file', normalized_path = ?2, next_run_at = 0 WHERE id = ?1",
         {job, file.string()});
    auto r = run_job(job);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1 AND status = 'active'", {file.string()}), admitted);
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(Recovery, RunThatFailsAfterItsClaimNeverStaysRunning) {
  write(tree / "sub" / "x.txt", "x");
  struct Case {
    std::string fault;
    int code;
    std::string state;
  } cases[] = {{"WINDOWS_FILE_IDENTITY_RETRY: candidates changed", 2, "unreachable|waiting|1|"},
               {"SCAN_FAULT_FOR_TEST", 3, "failed|failed|0|"}};
  for (const auto& c : cases) {
    exec("DROP TRIGGER IF EXISTS fail_admission");
    // The trigger aborts each insert into files, so the run passes its probe and claim and then
    // breaks during admission, when it already holds the lease and has taken its changes in
    // flight.
    exec("CREATE TRIGGER fail_admission BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, '" + c.fault + "'); END");
    const int64_t job = add_job("scoped_subtree_resync", "queued",
                                json{{"physical_change_pending", {{"paths", {sub() + "/x.txt"}}, {"overflow", false}}}}.dump());
    exec("UPDATE scan_jobs SET normalized_path = ?2, next_run_at = 0 WHERE id = ?1", {job, sub()});
    auto r = run_job(job);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->code, c.code) << r->message;
    const std::string state = row_state(job);
    EXPECT_EQ(state.substr(0, c.state.size()), c.state) << state;
    EXPECT_NE(state.find(c.fault), std::string::npos) << state;
    // A lease left behind would keep the job from other runners. The change goes back from in
    // flight to pending for the same reason that it was recorded: the index has not been told of
    // it yet.
    EXPECT_TRUE(is_null_q("SELECT lease_owner FROM scan_jobs WHERE id = " + std::to_string(job)));
    // The change this run took on waits for the next one.
    EXPECT_FALSE(payload(job).contains("physical_change_inflight"));
    EXPECT_EQ(payload(job)["physical_change_pending"]["paths"], json::array({sub() + "/x.txt"}));
    if (c.code == 2) {
      EXPECT_NEAR(static_cast<double>(due_in(job)), 5.0, 1.0);
    }
    // The job is closed so that the next case, which uses the same scope, does not meet it while
    // it is still open.
    exec("UPDATE scan_jobs SET status = 'canceled' WHERE id = ?1", {job});
  }
  exec("DROP TRIGGER fail_admission");
}

TEST_F(Recovery, StartUpAuditBoundsChangeListsAndSetsAsideAnUnreadablePayload) {
  auto marker = [](int from, int n) {
    json paths = json::array();
    for (int i = 0; i < n; ++i) {
      // Numbers are padded to six digits, so that text order equals numeric order. The lists are
      // then already normalized, and the audit has no reason to write them.
      const std::string k = std::to_string(from + i);
      paths.push_back("/p/" + std::string(6 - k.size(), '0') + k);  // already in order
    }
    return json{{"paths", paths}, {"overflow", false}};
  };
  // Eleven jobs of 4,900 paths each pass the 50,000 of all jobs: the last one gives its list up.
  std::vector<int64_t> big;
  for (int j = 0; j < 11; ++j)
    big.push_back(add_job("scoped_subtree_resync", "queued", json{{"physical_change_pending", marker(j * 5000, 4900)}}.dump()));
  const int64_t messy = add_job("scoped_subtree_resync", "queued",
                                R"({"physical_change_pending":{"paths":["/b","/a","/b"],"overflow":false},"keep":1})");
  const int64_t huge = add_job("scoped_subtree_resync", "stale",
                               json{{"physical_change_inflight", {{"paths", marker(0, 5001)["paths"]}, {"overflow", false},
                                                                  {"epoch", 3}}}}.dump());
  const int64_t broken = add_job("scoped_subtree_resync", "queued", "not json");
  const int64_t ended = add_job("scoped_subtree_resync", "succeeded", "not json either");
  // A marker value: a row the audit writes gets a new updated_at, so a 7 still there afterwards
  // proves that the row was left alone.
  exec("UPDATE scan_jobs SET updated_at = 7");
  ASSERT_TRUE(scan_job_ledger::audit_physical_change_payloads(conn()).ok());
  for (size_t j = 0; j < 10; ++j) {
    EXPECT_EQ(payload(big[j])["physical_change_pending"]["paths"].size(), 4900u) << j;
    EXPECT_EQ(i64("SELECT updated_at FROM scan_jobs WHERE id = ?1", {big[j]}), 7) << "unchanged jobs are not written";
  }
  // Ten lists make 49,000 paths, and the eleventh would bring them to 53,900. Emptied, it adds
  // nothing, which leaves room for the two distinct paths of the messy job that follows.
  EXPECT_EQ(payload(big[10])["physical_change_pending"], json::parse(R"({"paths":[],"overflow":true})"));
  EXPECT_EQ(payload(messy)["physical_change_pending"]["paths"], json::array({"/a", "/b"}));
  EXPECT_EQ(payload(messy)["keep"], 1);
  EXPECT_EQ(payload(huge)["physical_change_inflight"], json::parse(R"({"paths":[],"overflow":true,"epoch":3})"));
  EXPECT_EQ(text("SELECT status || '|' || payload_json FROM scan_jobs WHERE id = ?1", {broken}),
            R"(failed|{"payload_status":"invalid"})");
  // An ended job keeps even an unreadable payload, because the audit is about jobs that can still
  // run.
  EXPECT_EQ(text("SELECT status || '|' || payload_json FROM scan_jobs WHERE id = ?1", {ended}),
            "succeeded|not json either");
  // A second audit finds nothing to change.
  exec("UPDATE scan_jobs SET updated_at = 7");
  ASSERT_TRUE(scan_job_ledger::audit_physical_change_payloads(conn()).ok());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE updated_at <> 7"), 0);
}

TEST_F(Recovery, ResyncOfAPathOnDemandRunsOnlyItsOpenJob) {
  write(tree / "sub" / "x.txt", "x");
  std::vector<std::string> starts;
  auto report = [&](const std::string& scope, int64_t d) { starts.push_back(scope + "@" + std::to_string(d)); };
  // Each call looks for the open job of this path by its dedupe key; it does not create one. The
  // report comes before that lookup, so a caller hears of the scope even when there is nothing to
  // run.
  auto run = [&] { return scan::run_scoped_resync_for_path(services(), dir, sub(), report); };
  const std::string key = sr::scoped_resync_dedupe_key(dir, sub());
  const int64_t done = add_job("scoped_subtree_resync", "succeeded");
  exec("UPDATE scan_jobs SET normalized_path = ?2, dedupe_key = ?3 WHERE id = ?1", {done, sub(), key});
  EXPECT_EQ(run().error(), "SCAN_JOB_NOT_FOUND");  // an ended job is not open
  EXPECT_EQ(starts, std::vector<std::string>{sub() + "@" + std::to_string(dir)});  // reported all the same

  const int64_t job = add_job("scoped_subtree_resync", "queued");
  exec("UPDATE scan_jobs SET normalized_path = ?2, dedupe_key = ?3, next_run_at = 0 WHERE id = ?1", {job, sub(), key});
  const int64_t full = add_job("directory_scan", "running");
  // A running scan of the same directory would cover this scope too, so the job is put off, and
  // last_error names the scan it waits for. The test then ends that scan and makes the job due
  // again.
  EXPECT_EQ(run().error(), "SCAN_JOB_RETRY_SCHEDULED");  // the full scan goes first
  EXPECT_EQ(text("SELECT last_error FROM scan_jobs WHERE id = ?1", {job}), "full_scan_running:job_id=" + std::to_string(full));
  exec("UPDATE scan_jobs SET status = 'succeeded' WHERE id = ?1", {full});
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {job});
  // Without a watcher bucket the scope is first observed for one window.
  EXPECT_EQ(run().error(), "SCAN_JOB_RETRY_SCHEDULED");
  EXPECT_EQ(text("SELECT phase FROM scan_jobs WHERE id = ?1", {job}), "observing");
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {job});
  // The observation window was opened by the call before. Once the job is due again the claim
  // succeeds, and the whole run takes place inside this call.
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {job}), "succeeded");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1 AND status = 'active'", {sub() + "/x.txt"}), 1);
}

TEST_F(Recovery, TheClaimWaitsForAQuietBucketOrOneObservationWindow) {
  using B = scan::SourceBucketSnapshot;
  const int64_t job = add_job("scoped_subtree_resync", "queued");
  exec("UPDATE scan_jobs SET normalized_path = ?2, next_run_at = 0, phase = 'waiting' WHERE id = ?1", {job, sub()});
  struct Case {
    B bucket;
    const char* reason;  // nullptr: claimed
    int64_t again_at = 1010;
  } cases[] = {{{0, 0, 0, B::State::Suppressed}, "bucket_not_quiet:suppressed"},
               {{1, 0, 0, B::State::Watched}, "bucket_not_quiet:pending_len"},
               {{0, 50, 0, B::State::Watched}, "bucket_not_quiet:event_count"},
               {{0, 49, 12, B::State::Watched}, "bucket_not_quiet:unique_paths"},
               {{0, 49, 11, B::State::Watched}, nullptr},
               // A busy window that ends in 3.2 s: tried again once it has, not 10 s on.
               {{0, 50, 0, B::State::Watched, 3200}, "bucket_not_quiet:event_count", 1004},
               {{0, 49, 12, B::State::Watched, 300}, "bucket_not_quiet:unique_paths", 1001},
               // Pending changes and a suppression wait their whole 10 s, whatever the window.
               {{1, 50, 0, B::State::Watched, 3200}, "bucket_not_quiet:pending_len"},
               {{0, 50, 0, B::State::Suppressed, 3200}, "bucket_not_quiet:suppressed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason ? c.reason : "quiet") + " " + std::to_string(c.bucket.window_left_ms));
    // The case before left the job unreachable or running, so it is put back in the queue with a
    // count of 0; each deferral must then show exactly 1.
    exec("UPDATE scan_jobs SET status = 'queued', next_run_at = 0, retry_count = 0 WHERE id = ?1", {job});
    auto claim = scan::claim_scoped_job(conn(), job, 1000, c.bucket);
    ASSERT_TRUE(claim.ok()) << claim.error();
    if (c.reason) {
      EXPECT_EQ(claim->kind, scan::ScopedClaim::Kind::Deferred);
      EXPECT_EQ(row_state(job), std::string("unreachable|waiting|1|") + c.reason);
      EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {job}), c.again_at);
    } else {
      EXPECT_EQ(claim->kind, scan::ScopedClaim::Kind::Claimed);
      EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {job}), "running");
    }
  }

  // No bucket: a due job is observed for 10 s, then claimed; one not due yet is left alone.
  const B absent{};
  // The quiet case above left the job claimed, so its status, lease and payload are cleared to
  // start the observation from nothing.
  exec("UPDATE scan_jobs SET status = 'queued', phase = 'waiting', next_run_at = 0, lease_owner = NULL, "
       "payload_json = '{}' WHERE id = ?1",
       {job});
  auto first = scan::claim_scoped_job(conn(), job, 2000, absent);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->kind, scan::ScopedClaim::Kind::Observing);
  EXPECT_EQ(text("SELECT status || '|' || phase || '|' || next_run_at FROM scan_jobs WHERE id = ?1", {job}),
            "queued|observing|2010");
  EXPECT_EQ(payload(job)["startup_observation_started_at"], 2000);
  // Halfway through the window the job is not due, and the row is left untouched: a look that
  // comes too early must not extend the wait. At 2010 exactly the window is over and the claim
  // goes through.
  auto early = scan::claim_scoped_job(conn(), job, 2005, absent);
  EXPECT_EQ(early->kind, scan::ScopedClaim::Kind::Deferred);
  EXPECT_EQ(text("SELECT status || '|' || phase FROM scan_jobs WHERE id = ?1", {job}), "queued|observing");
  auto later = scan::claim_scoped_job(conn(), job, 2010, absent);
  EXPECT_EQ(later->kind, scan::ScopedClaim::Kind::Claimed);
}

TEST_F(Recovery, AFreshClaimQueuesTheChangedFilesForTheIndexAgain) {
  using B = scan::SourceBucketSnapshot;
  const std::string d = sub();
  auto entry = [](const std::string& p) {
    return scan::ScanBatchEntry{p, *utils::path_utils::read_file_times(p), std::nullopt};
  };
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) write(tree / "sub" / n, n);
  write(tree / "other.txt", "o");
  exec("INSERT INTO scan_jobs (run_id, kind, dir_id, status) VALUES ('scan-1', 'directory_scan', ?1, 'succeeded')", {dir});
  const int64_t scan_job = conn().last_insert_rowid();
  ASSERT_TRUE(scan::admit_scan_batch(services(), dir, {entry(d + "/a.txt"), entry(d + "/b.txt"), entry(d + "/c.txt"),
                                                       entry((tree / "other.txt").string())},
                                     scan_job, 100)
                  .ok());
  // Admission queued the files for the index. Setting the tasks to done first makes any later
  // "pending" the work of a claim.
  exec("UPDATE file_fts_tasks SET status = 'done'");
  // One line for each file, with its state version and index task, sorted by name in the inner
  // query. A file that was queued again shows both a higher version and a new source.
  auto versions = [&] {
    return text("SELECT group_concat(filename || ':' || state_version || ':' || t.status || ':' || t.source, ',') FROM "
                "(SELECT f.filename, f.state_version, t.status, t.source FROM files f JOIN file_fts_tasks t ON "
                "t.file_id = f.id ORDER BY f.filename) AS t");
  };
  const std::string before = versions();
  const B quiet{0, 0, 0, B::State::Watched};
  auto claim_with = [&](const json& pending, int64_t inflight_epoch) {
    const int64_t job = add_job("scoped_subtree_resync", "queued",
                                json{{"physical_change_pending", pending},
                                     {"physical_change_inflight", {{"paths", json::array()}, {"overflow", false},
                                                                   {"epoch", inflight_epoch}}}}
                                    .dump());
    exec("UPDATE scan_jobs SET normalized_path = ?2, next_run_at = 0 WHERE id = ?1", {job, d});
    auto claim = scan::claim_scoped_job(conn(), job, 1000, quiet);
    EXPECT_TRUE(claim.ok()) << claim.error();
    EXPECT_EQ(claim->kind, scan::ScopedClaim::Kind::Claimed);
    // A claim moves the pending list into flight under the next epoch, 4 to 5 in the first call,
    // and leaves the pending list empty, so changes that arrive during the run are kept apart from
    // those it has taken on.
    EXPECT_EQ(claim->epoch, inflight_epoch + 1);
    EXPECT_EQ(payload(job)["physical_change_inflight"]["epoch"], inflight_epoch + 1);
    EXPECT_EQ(payload(job)["physical_change_pending"]["paths"], json::array());
    exec("UPDATE scan_jobs SET status = 'succeeded' WHERE id = ?1", {job});
  };
  // Named paths: only those files (one named twice, one unknown) go back to pending.
  claim_with({{"paths", {d + "/b.txt", d + "/b.txt", d + "/gone.txt"}}, {"overflow", false}}, 4);
  // b.txt was named twice but goes up by one version only, and the path without a row is passed
  // over. The other files keep version 0 and their finished tasks.
  EXPECT_EQ(versions(), "a.txt:0:done:scan,b.txt:1:pending:watcher_content_changed,c.txt:0:done:scan,"
                        "other.txt:0:done:scan")
      << before;
  // Overflow: every file under the scope, none outside it.
  exec("UPDATE file_fts_tasks SET status = 'done'");
  claim_with({{"paths", json::array()}, {"overflow", true}}, 7);
  // An overflow has no names, so each file under the scope is queued: a and c reach version 1 and
  // b reaches 2. other.txt lies outside the scope and stays done.
  EXPECT_EQ(versions(), "a.txt:1:pending:watcher_content_changed,b.txt:2:pending:watcher_content_changed,"
                        "c.txt:1:pending:watcher_content_changed,other.txt:0:done:scan");
}

TEST_F(Recovery, AnIncompleteWalkOfAVanishedScopeIsProvenMissingOnlyBelowAReadableRoot) {
  write(tree / "keep.txt", "k");
  const int64_t job = add_job("scoped_subtree_resync", "running");
  exec("UPDATE scan_jobs SET lease_owner = 'me', normalized_path = ?2, generation = 3 WHERE id = ?1", {job, sub()});
  const sr::ScopedJobLease lease{job, "me", std::nullopt};
  scan::ScanStats stats;
  stats.total_files = 7;
  stats.unchanged_files = 6;
  stats.errors = 1;
  auto confirm = [&](bool complete) {
    // Recorded anew on each call, because a proven absence deletes the range along with its error.
    record(job, {{sub(), "subtree", "read_dir", "SCAN_PATH_UNAVAILABLE", 2}});
    auto cp = scan::confirm_missing_paths(conn(), *fs_, lease, tree.string(), sub(), dir, stats, complete);
    EXPECT_TRUE(cp.ok()) << cp.error();
    EXPECT_EQ(cp->phase, "cleanup");
    EXPECT_EQ(cp->proof_owner, "me");
    EXPECT_EQ(cp->scan_generation, 3);
    EXPECT_EQ(cp->stats.total_files, 7u);
    return *cp;
  };
  write(tree / "sub" / "x.txt", "x");
  // A complete walk needs no proof; a scope that is still there proves nothing.
  for (bool complete : {true, false}) {
    // In both rounds the folder is on disk, so neither may claim an absence. The error and the
    // range stay, since they still describe something that was not read.
    auto cp = confirm(complete);
    EXPECT_FALSE(cp.confirmed_missing);
    EXPECT_EQ(cp.stats.errors, 1u);
    EXPECT_EQ(*sr::count_job_ranges(conn(), job), 1u);
  }
  fs::remove_all(tree / "sub");
  fs_->fail(tree.string(), EIO);  // an unreadable root proves nothing either
  EXPECT_FALSE(confirm(false).confirmed_missing);
  EXPECT_EQ(*sr::count_job_ranges(conn(), job), 1u);
  fs_->heal(tree.string());
  auto gone = confirm(false);
  // The one failure of the walk was the missing folder itself. Once its absence is proven this is
  // no longer an error, so errors drops from 1 to 0 and the range goes, while the counts of files
  // seen stay.
  EXPECT_TRUE(gone.confirmed_missing);
  EXPECT_EQ(gone.stats.errors, 0u);
  EXPECT_EQ(gone.stats.unchanged_files, 6u);
  EXPECT_EQ(*sr::count_job_ranges(conn(), job), 0u);
}

TEST_F(Recovery, AChangeSeenDuringARunIsCarriedToAFollowUpThatQueuesItForTheIndex) {
  write(tree / "sub" / "a.txt", "a");
  write(tree / "sub" / "deep" / "b.txt", "b");
  const int64_t job = add_job("scoped_subtree_resync", "queued");
  exec("UPDATE scan_jobs SET normalized_path = ?2, dedupe_key = ?3, next_run_at = 0 WHERE id = ?1",
       {job, sub(), sr::scoped_resync_dedupe_key(dir, sub())});
  ASSERT_TRUE(run_job(job).ok());
  ASSERT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {job}), "succeeded");
  exec("UPDATE file_fts_tasks SET status = 'done'");

  // The next run meets a change of a.txt while it walks: the watcher renews the running job.
  const int64_t again = add_job("scoped_subtree_resync", "queued");
  exec("UPDATE scan_jobs SET normalized_path = ?2, dedupe_key = ?3, next_run_at = 0 WHERE id = ?1",
       {again, sub(), sr::scoped_resync_dedupe_key(dir, sub())});
  // The hook stands in for the watcher and fires when the walk opens "deep", after the claim has
  // taken its changes. It uses a connection of its own from the pool. The request finds the
  // running job and renews it, so no second job for the scope appears beside it.
  fs_->on_open(sub() + "/deep", [&] {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    sr::ChurnResyncRequest req;
    req.dir_id = dir;
    req.root_path = tree.string();
    req.scope_path = sub();
    req.source_bucket_key = std::to_string(dir) + "|" + sub();
    req.dirty_paths = {sub() + "/a.txt"};
    req.now = sr::now_secs();
    auto renewed = sr::write_high_churn_resync(c->get(), req);
    ASSERT_TRUE(renewed.ok()) << renewed.error();
    EXPECT_EQ(renewed->job_id, again);
  });
  ASSERT_TRUE(run_job(again).ok());
  // The run still succeeds, and settlement sees the renewal and queues a follow-up. The index
  // tasks are still done at this point: a change that arrives after the claim is only recorded by
  // this run, and the next one acts on it.
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {again}), "succeeded");
  EXPECT_EQ(capture->count_containing("settled job_id=" + std::to_string(again) + " scope=" + sub() +
                                      " incomplete_ranges=0 new_evidence_followup=true"),
            1u);
  const int64_t follow = i64("SELECT id FROM scan_jobs WHERE normalized_path = ?1 AND status = 'queued'", {sub()});
  EXPECT_EQ(payload(follow)["physical_change_pending"]["paths"], json::array({sub() + "/a.txt"}));
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM file_fts_tasks"), "done,done");

  // The follow-up takes the change in flight and queues that file for the index again.
  exec("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {follow});
  // The follow-up's claim queues a.txt because it was named in the pending list. b.txt is walked
  // as well but found unchanged, so its finished task stays.
  ASSERT_TRUE(run_job(follow).ok());
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {follow}), "succeeded");
  EXPECT_EQ(text("SELECT t.status || '|' || t.source FROM file_fts_tasks t JOIN files f ON f.id = t.file_id "
                 "WHERE f.path = ?1",
                 {sub() + "/a.txt"}),
            "pending|watcher_content_changed");
  EXPECT_EQ(text("SELECT t.status FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE f.path = ?1",
                 {sub() + "/deep/b.txt"}),
            "done");
}

TEST_F(Recovery, AJobWhosePayloadCannotBeReadFailsInsteadOfRetryingForEver) {
  write(tree / "sub" / "a.txt", "a");
  // One text is no JSON at all, the other is valid JSON but not an object. Neither can change by
  // waiting, so both end the job with code 3 and a count of 0, where a retry would come back to
  // the same text each time.
  for (const char* bad : {"not json {", "[1,2]"}) {
    SCOPED_TRACE(bad);
    const int64_t job = add_job("scoped_subtree_resync", "queued", bad);
    exec("UPDATE scan_jobs SET normalized_path = ?2, next_run_at = 0 WHERE id = ?1", {job, sub()});
    auto r = run_job(job);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->code, 3);
    EXPECT_EQ(r->message, "SCOPED_SCAN_JOB_PAYLOAD_INVALID");
    // The row holds the general error, and the exact reason is in the message the runner returns.
    EXPECT_EQ(row_state(job), "failed|failed|0|SCAN_JOB_FAILED");
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);  // nothing was walked
  }
}

}  // namespace
}  // namespace scoped_recovery_test
