/*
 * Checks how scan jobs are finished, writers paused and full-text commits settled while SQLite
 * reports itself busy. Ledger callbacks record what they are given and can fail a set number of
 * times, and sleeps are recorded instead of waited out, so retry schedules can be compared
 * exactly. The walk test runs real SQL on an in-memory database, while the settlement test
 * replaces the writes with lambdas. The pause and freeze gates are reached through free functions
 * and outlive a fixture, so tests must leave them as they found them.
 */
#include "scanner/busy_writes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/schema.h"

namespace sc = tessaro_lib::scanner;
namespace sr = tessaro_lib::scanner::sqlite_retry;
namespace fts = tessaro_lib::scanner::fts;
namespace sql = tessaro_lib::support::sqlite;
using tessaro_lib::support::Status;
using Kind = sc::ScanJobOutcome::Kind;

namespace {
// Holds a scripted ledger and the lists it fills. The service is built from deps at the first
// writes() call, so a test that needs different deps must change them before that.
class BusyWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    sleeps.clear();
    deps.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    // Pausing hands back the function that resumes, so the two counters show whether every pause
    // was undone.
    deps.pause_watcher = [this]() -> std::function<void()> {
      ++pauses;
      return [this] { ++resumes; };
    };
    auto& ledger = deps.ledger;
    // The outcome is recorded before the scripted failure, so the size of outcomes is the number
    // of attempts, failed ones included.
    ledger.finish_scan_job = [this](const sc::JobClaim&, const sc::ScanJobOutcome& o) -> Status {
      outcomes.push_back(o);
      if (busy_left > 0) {
        --busy_left;
        return tessaro_lib::support::err("database is locked");
      }
      return {};
    };
    ledger.finish_child_job = [this](const sc::JobLease&, sc::ScanJobRunContext&, const sc::ChildFinish& c) -> Status {
      children.push_back(c);
      return {};
    };
    ledger.forget_active_job = [this](int64_t id) { forgotten.push_back(id); };
  }
  // The service over the fixture's ledger, quiesce steps, watcher and sleeps.
  sc::BusyWrites& writes() {
    if (!service) service.emplace(deps);
    return *service;
  }
  // The lease has to describe the same job as claim, but the field order differs: the lease gives
  // job 5, generation 2, directory 9, and the claim gives 5, 9, 2.
  sc::ScanJobRunContext own(bool replace = false) {
    sc::ScanJobRunContext ctx;
    ctx.own_lease = sc::JobLease{5, 2, 9, std::nullopt, replace};
    return ctx;
  }
  sc::BusyWritesDeps deps;
  std::optional<sc::BusyWrites> service;
  int pauses = 0, resumes = 0;
  std::vector<sc::ScanJobOutcome> outcomes;
  std::vector<sc::ChildFinish> children;
  std::vector<int64_t> forgotten;
  std::vector<int> sleeps;
  // How many of the next ledger writes fail as locked; each failure uses one up.
  int busy_left = 0;
  const sc::JobClaim claim{5, 9, 2};
};
}  // namespace

TEST_F(BusyWrites, FinishingMapsTheRunResultToTheJobOutcome) {
  auto ctx = own();
  sc::ScanStats stats{3, 1, 1, 1, 0};
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, stats, std::nullopt).ok());
  EXPECT_EQ(outcomes.back().kind, Kind::Completed);
  EXPECT_EQ(outcomes.back().stats, stats);
  EXPECT_FALSE(ctx.pending_outcome);
  EXPECT_EQ(forgotten, std::vector<int64_t>{5});

  // With neither stats nor an error there is nothing to report, so the job fails with a general
  // reason.
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(outcomes.back().kind, Kind::Failed);
  EXPECT_EQ(outcomes.back().reason, "SCAN_JOB_FAILED");
  // The busy text is recognised whatever its case and turns into a later retry with a time set,
  // not a failure.
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, std::nullopt, std::string("Database Is Locked")).ok());
  EXPECT_EQ(outcomes.back().kind, Kind::RetryLater);
  EXPECT_EQ(outcomes.back().reason, "TRANSIENT_BUSY");
  EXPECT_GT(outcomes.back().at_ms, 0);
  // An error that is not about a busy database keeps its own text as the reason.
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, std::nullopt, std::string("EACCES on /x")).ok());
  EXPECT_EQ(outcomes.back().reason, "EACCES on /x");
}

TEST_F(BusyWrites, BusyLedgerWritesAreRetriedUnlessAReplacementIsQueued) {
  // With a replacement queued, a busy run asks for that replacement instead of a later retry, and
  // the ledger write itself is not repeated.
  auto replace = own(true);
  busy_left = 1;
  auto r = writes().finish_scan_job(replace, claim, std::nullopt, std::string("database is busy"));
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_EQ(outcomes.size(), 1u);  // tried once
  EXPECT_EQ(outcomes.back().kind, Kind::RequeueReplacement);
  // The outcome that could not be written stays in the context, so it is not lost with the failed
  // write.
  ASSERT_TRUE(replace.pending_outcome);

  auto ctx = own();
  outcomes.clear();
  // Seven failures use up the first attempt and all six retries. The waits add up to 8850 ms, and
  // the exact list also shows that the replacement run above never slept.
  busy_left = 7;
  r = writes().finish_scan_job(ctx, claim, sc::ScanStats{}, std::nullopt);
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_EQ(outcomes.size(), 7u);
  EXPECT_EQ(sleeps, (std::vector<int>{100, 250, 500, 1000, 2000, 5000}));
  ASSERT_TRUE(ctx.pending_outcome);
  EXPECT_EQ(ctx.pending_outcome->kind, Kind::Completed);
  // The job stops counting as active even when its outcome could not be stored.
  EXPECT_EQ(forgotten.back(), 5);
  busy_left = 0;
  // A later write that succeeds clears the kept outcome.
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, sc::ScanStats{}, std::nullopt).ok());
  EXPECT_FALSE(ctx.pending_outcome);
}

TEST_F(BusyWrites, MismatchedClaimsAndChildJobs) {
  auto ctx = own();
  // Same job and directory, but generation 3 against the lease's 2. The call is refused before it
  // touches the ledger or the list of active jobs.
  sc::JobClaim newer{5, 9, 3};
  EXPECT_EQ(writes().finish_scan_job(ctx, newer, sc::ScanStats{}, std::nullopt).error(), "SCAN_JOB_CONTEXT_MISMATCH");
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(forgotten.empty());
  // A parent lease makes this a child job, so the result goes to finish_child_job and the job's
  // own ledger entry is not written.
  ctx.parent_lease = sc::JobLease{1, 2, std::nullopt, std::nullopt, false};
  ASSERT_TRUE(writes().finish_scan_job(ctx, claim, std::nullopt, std::string("database is locked")).ok());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].error, "database is locked");  // passed on, not mapped
  EXPECT_EQ(children[0].dir_id, 9);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(BusyWrites, CompletedWalkIsRecordedInThePayload) {
  auto conn = std::move(sql::Connection::open_memory()).value();
  ASSERT_TRUE(tessaro_lib::database::create_schema(conn).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO scan_directories (id, path, current_generation) VALUES (9, '/d', 2)").ok());
  ASSERT_TRUE(conn.execute("INSERT INTO scan_jobs (id, run_id, kind, dir_id, generation, status, payload_json, "
                           "last_requested_at) VALUES (5, 'r', 'directory_resync', 9, 2, 'running', "
                           "'{\"request\":{\"kind\":\"directory_resync\"}}', 777)")
                  .ok());
  // Without its directory the job has lost its claim: nothing is written.
  EXPECT_EQ(sr::record_completed_walk(conn, claim, sc::ScanStats{10, 2, 3, 5, 1}).error(), "SCAN_JOB_LEASE_LOST");
  EXPECT_EQ(*sql::query_text(conn, "SELECT phase FROM scan_jobs WHERE id = 5"), "queued");
  // The claim holds once the directory names job 5 as its active scan, and the same call then
  // succeeds.
  ASSERT_TRUE(conn.execute("UPDATE scan_directories SET active_scan_job_id = 5 WHERE id = 9").ok());
  ASSERT_TRUE(sr::record_completed_walk(conn, claim, sc::ScanStats{10, 2, 3, 4, 1}).ok());
  auto payload = nlohmann::json::parse(*sql::query_text(conn, "SELECT payload_json FROM scan_jobs WHERE id = 5"));
  // The walk is added beside the request already in the payload, not written over it.
  EXPECT_EQ(payload["request"]["kind"], "directory_resync");
  // The stamp is the job's last_requested_at, which ties the recorded walk to that request.
  EXPECT_EQ(payload["completed_directory_walk"]["request_stamp"], 777);
  EXPECT_EQ(payload["completed_directory_walk"]["stats"]["errors"], 1);
  EXPECT_EQ(payload["completed_directory_walk"]["phase"], "finalize");
  // processed counts new + modified + unchanged.
  EXPECT_EQ(*sql::query_text(conn, "SELECT phase || '/' || total || '/' || processed FROM scan_jobs WHERE id = 5"),
            "finalize/10/9");
}

TEST_F(BusyWrites, PauseGatesPauseOnceAndResumeAfterTheLastHolder) {
  // These two counts are shared beyond this fixture, so the test compares against their starting
  // values instead of zero.
  uint32_t depth = sr::fts_daemon_pause_depth(), freeze = sr::index_write_freeze_count();
  auto a = sr::acquire_write_slots(writes().watcher_gate());
  auto b = sr::acquire_write_slots(writes().watcher_gate());
  // Two holders cause one pause, and both shared counts rise by one, not two.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(sr::fts_daemon_pause_depth(), depth + 1);
  EXPECT_EQ(sr::index_write_freeze_count(), freeze + 1);
  sr::drop_write_slots(a);
  // b still holds the watcher gate, so dropping a must not resume it.
  EXPECT_EQ(resumes, 0);
  // A copy of b's slot, so the same hold can be released twice, as overlapping clean-up paths
  // might do.
  sr::Slot again = b.watcher;
  sr::release_write_slot(again);  // the last watcher holder
  EXPECT_EQ(resumes, 1);
  sr::release_write_slot(again);  // a second release of a count already at zero
  EXPECT_EQ(resumes, 1);
  // b still carries the watcher slot already released through the copy. Dropping it must bring the
  // other two counts back to where they started.
  sr::drop_write_slots(b);
  EXPECT_EQ(sr::fts_daemon_pause_depth(), depth);
  EXPECT_EQ(sr::index_write_freeze_count(), freeze);
}

TEST_F(BusyWrites, FailedDrainReleasesEveryGate) {
  // Set before the first writes() call, so the service is built with the failing step.
  deps.quiesce.drain_and_request = [] {
    return Status(tessaro_lib::support::err("FTS_INFLIGHT_DRAIN_TIMEOUT|active=2"));
  };
  EXPECT_EQ(writes().remove_scan_directory_quiesced(1).error(), "FTS_INFLIGHT_DRAIN_TIMEOUT|active=2");
  // The watcher was paused before the drain failed, so the early return has to resume it and empty
  // all three gates.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(sr::fts_pause_gate()->holders(), 0u);
  EXPECT_EQ(sr::index_write_freeze_gate()->holders(), 0u);
  EXPECT_EQ(writes().watcher_gate()->holders(), 0u);
}

TEST_F(BusyWrites, CommitSettlementRetriesAndAlwaysWakesTheDaemon) {
  namespace q = tessaro_lib::fts_queue;
  auto conn = std::move(sql::Connection::open_memory()).value();
  // busy is counted down after each test of it: calls one and two fail, the third succeeds, and
  // later calls find it below zero and succeed too.
  int wakes = 0, busy = 2;
  uint64_t settled = 2;
  std::string reason;
  // In order: mark the batch done, put it back with a reason, wake the daemon, sleep between
  // attempts.
  const fts::SettlementWrites settlement{
      [&](sql::Connection&, const std::vector<fts::FtsCommitEntry>&, int64_t) -> sql::SqlResult<uint64_t> {
         // Code 5 is SQLite's SQLITE_BUSY, the kind of error that is worth another attempt.
         if (busy-- > 0) return sql::DbError::sqlite(5, "database is locked");
         return settled;
       },
       [&](sql::Connection&, const std::vector<fts::FtsCommitEntry>&, std::string_view why,
           int64_t) -> sql::SqlResult<uint64_t> {
         reason = why;
         return uint64_t{0};
       },
       [&] { ++wakes; }, deps.sleep};
  // One content commit and one delete, so a full settlement counts 2.
  const std::vector<fts::FtsCommitEntry> batch{q::ContentCommit{"h", {"c", 1, 1}}, q::DeleteCommit{{"c", 2, 1}}};
  auto ok = fts::settle_claimed_commit(conn, batch, std::nullopt, settlement);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->kind, fts::CommitSettlement::Kind::MarkedSuccess);
  EXPECT_EQ(ok->settled, 2u);
  EXPECT_EQ(sleeps, (std::vector<int>{100, 250}));
  // No rows settled means the claims were no longer current. That is reported as a stale no-op,
  // not as an error.
  settled = 0;
  EXPECT_EQ(fts::settle_claimed_commit(conn, batch, std::nullopt, settlement)->kind,
            fts::CommitSettlement::Kind::StaleNoop);
  // A failed commit goes through the second callback, which receives the failure's name as its
  // reason. It still counts as reverted when no rows change.
  auto reverted = fts::settle_claimed_commit(conn, batch, fts::CommitFailure::EngineError, settlement);
  EXPECT_EQ(reverted->kind, fts::CommitSettlement::Kind::Reverted);
  EXPECT_EQ(reverted->failure, fts::CommitFailure::EngineError);
  EXPECT_EQ(reason, "EngineError");
  // One wake for each of the three settlements, whatever their result; the two busy attempts add
  // none.
  EXPECT_EQ(wakes, 3);
}
