/*
 * Runs the coordinator on a ledger database with a fake walker in place of the directory walk, and
 * then checks the back-off table, the retry delays, the progress events and the handoff to the
 * indexing daemon. A request becomes a ledger row, a job thread claims it and calls the walker,
 * the walker finishes the row, and the outcome goes back to the caller. Tests steer this by
 * holding the walker, making directories fail or moving a manual clock. Clock and handoff must be
 * chosen before the coordinator is built, and the job threads must have ended before the fixture
 * goes away.
 */
#include "coordinator/coordinator.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "database/database.h"
#include "scanner/busy_writes.h"
#include "fixture.h"

namespace scan_jobs_test {
namespace {

namespace C = tessaro_lib::coordinator;
namespace L = tessaro_lib::scan_job_ledger;
using namespace std::chrono_literals;

// Finishes every claimed job through the ledger, as the walk does; can hold a job until released.
class FakeWalker : public C::ScanWalker {
 public:
  explicit FakeWalker(std::string db) : db_(std::move(db)) {}
  // Called on a job thread. It notes the claim and what it can observe at that moment, waits while
  // the walker is held, and then ends the row in the ledger. The lock covers the first part alone,
  // so a test can read the claims during the ledger write.
  C::WalkOutcome run_directory_scan_job(const L::ScanJobClaim& claim, C::ScanProgressPublisher&) override {
    {
      std::unique_lock lk(mu);
      claims.push_back(claim);
      pause_depths.push_back(tessaro_lib::scanner::sqlite_retry::fts_daemon_pause_depth());
      auto c = tessaro_lib::database::open_pooled_connection(db_);
      // The claimed row already counts as running here, so a single walk gives 1. A higher maximum
      // would mean that two directory jobs overlapped.
      running_max = std::max<int64_t>(
          running_max, *sql::query_i64(*c, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND kind LIKE "
                                           "'directory_%'"));
      cv.notify_all();
      // Waiting gives up the mutex, so claim_count and release can get in while a walk is held.
      cv.wait(lk, [&] { return !hold; });
    }
    auto c = tessaro_lib::database::open_pooled_connection(db_);
    C::WalkOutcome out;
    // A claim without a directory is looked up as 0. The chosen text goes both into the ledger row
    // and into the outcome.
    if (auto f = fail_with.find(claim.dir_id.value_or(0)); f != fail_with.end()) {
      (void)L::finish_scan_job(*c, claim, L::ScanJobFinish::failed(f->second));
      out.result = tessaro_lib::support::err(f->second);
      return out;
    }
    // The ledger has the last word: if it refuses to finish the row, the walk answers with that
    // error instead of its stats.
    auto st = L::finish_scan_job(*c, claim, L::ScanJobFinish::completed(stats));
    if (st.ok()) out.result = stats;
    else out.result = tessaro_lib::support::err(st.error());
    return out;
  }
  // Gives back the prepared results and leaves the ledger rows alone, so tests of whole-library
  // scans see just what the coordinator does with the answer.
  tessaro_lib::support::Result<std::vector<C::ScanResult>> run_all_scan_job(const L::ScanJobClaim&,
                                                                            C::ScanProgressPublisher&) override {
    return all_results;
  }
  // The number of looks is counted so that a test can tell a repeated look from a single one.
  tessaro_lib::support::Result<bool> room_for_scan() override {
    ++room_looks;
    return room.load();
  }
  // Job threads add claims while a test polls.
  std::size_t claim_count() {
    std::lock_guard lk(mu);
    return claims.size();
  }
  // Waits up to 20 s for at least n claims and returns false if they do not come. More than n also
  // passes, so tests that need an exact number check it separately.
  bool wait_claims(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return claims.size() >= n; });
  }
  // The flag changes under the mutex the waiting walk uses, so the wake-up cannot fall between its
  // check and its sleep.
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  // Guards claims, pause_depths, running_max and the held flag once job threads are running.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<L::ScanJobClaim> claims;
  std::vector<uint32_t> pause_depths;  // the daemon's pause while each walk ran
  int64_t running_max = 0;
  C::ScanStats stats{4, 4, 0, 0, 0};
  // Read by the walk without the mutex, so tests change it while no walk is running.
  std::map<int64_t, std::string> fail_with;  // by directory: the walk ends the job failed so
  std::vector<C::ScanResult> all_results;  // what a whole-library scan answers
  // Atomic, because a test changes it while the coordinator may be asking from another thread.
  std::atomic<bool> room{true};
  std::atomic<int> room_looks{0};

 private:
  std::string db_;
};

// Holds the parts a coordinator needs. A test prepares directories and rows first, may replace the
// clock, the handoff or the walker's settings, and then calls build().
class Coord : public LedgerDb {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the database path below is made from the base fixture's
    // directory.
    LedgerDb::SetUp();
    db = (dir / "vornix.db").string();
    walker = std::make_shared<FakeWalker>(db);
  }
  void TearDown() override {
    // Job threads outlive the calls that started them: let them end before the database and
    // the fixture they report to go away.
    if (coord) {
      // A held walk would keep its thread alive until the wait gives up, so the walker is let go
      // before waiting.
      walker->release();
      EXPECT_TRUE(coord->wait_for_job_threads(20s));
    }
    // Dropped before the base tear-down, so the coordinator is gone when the database under it is
    // taken away.
    coord.reset();
    LedgerDb::TearDown();
  }
  // Wires the coordinator to this fixture and lets it adopt what the ledger already holds. Rows
  // that are due before this call are therefore run without a request.
  void build(bool with_walker = true) {
    C::CoordinatorDeps d;
    // The copy lets the connection factory own its path instead of reaching back into the fixture.
    const std::string path = db;
    // Each call opens its own pooled connection, so a job thread does not share the one the test
    // queries with. An open error is passed on as the result.
    d.connection = [path]() -> tessaro_lib::support::Result<std::shared_ptr<sql::Connection>> {
      auto c = tessaro_lib::database::open_pooled_connection(path);
      if (!c.ok()) return tessaro_lib::support::err(c.error());
      return std::make_shared<sql::Connection>(std::move(c).value());
    };
    d.progress = std::make_shared<C::ScanProgressPublisher>(
        [this](const std::string& ev, const std::string& payload) {
          // Events can arrive from job threads while the test reads them, hence the lock on both
          // sides.
          std::lock_guard lk(events_mu);
          events.push_back(ev + " " + payload);
          return tessaro_lib::support::Status();
        },
        nullptr);
    scheduler = std::make_shared<tessaro_lib::deadline_scheduler::DeadlineScheduler>(clock);
    d.scheduler = scheduler;
    // The default handoff is built without a daemon, so it has nothing to offer and does not hold
    // scans back.
    d.handoff = handoff ? handoff : std::make_shared<tessaro_lib::scanner::ScopedFtsHandoff>(clock);
    d.incidents = std::make_shared<C::IncidentTable>();
    // Left empty on request, to show what becomes of a claimed job when nothing can walk it.
    if (with_walker) d.walker = walker;
    d.wake_file_state_worker = [this] { ++file_state_wakes; };
    coord = C::Coordinator::create(std::move(d));
    coord->adopt_at_startup();
  }
  // Polls every 50 ms, 400 times at most, which makes about 20 s, and evaluates the condition one
  // last time for the answer.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  }
  std::string db;
  std::shared_ptr<tessaro_lib::support::Clock> clock = tessaro_lib::support::Clock::real();
  std::shared_ptr<tessaro_lib::scanner::ScopedFtsHandoff> handoff;  // none: one of the fixture's clock
  std::shared_ptr<FakeWalker> walker;
  std::shared_ptr<tessaro_lib::deadline_scheduler::DeadlineScheduler> scheduler;
  std::shared_ptr<C::Coordinator> coord;
  std::mutex events_mu;
  std::vector<std::string> events;
  std::atomic<int> file_state_wakes{0};
};

TEST_F(Coord, AManualScanRunsUnderALeaseAndAnswersItsStats) {
  const int64_t d = add_dir("/lib/photos");
  build();
  auto start = coord->request_manual_scan(d);
  ASSERT_EQ(start.kind, C::ManualScanStart::Kind::Started) << start.text;
  // Blocks until the job thread reports, so the ledger checks below see the finished row.
  auto out = start.outcome->recv();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, C::ManualOutcome::Kind::Completed);
  EXPECT_EQ(out->stats.new_files, 4u);
  ASSERT_EQ(walker->claim_count(), 1u);
  // The owner names the process, the way the scan was started and the job, so a lease can be
  // traced back to its run.
  EXPECT_EQ(walker->claims[0].lease_owner,
            "pid:" + std::to_string(::getpid()) + ":manual:" + std::to_string(start.job_id));
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {start.job_id}), "succeeded");
  EXPECT_TRUE(is_null("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {d}));
  // The outcome arrives before the worker has fully ended, so its last steps are waited for before
  // the counters and events are checked.
  EXPECT_TRUE(wait_for([&] { return !coord->worker_active(); }));
  EXPECT_GE(file_state_wakes.load(), 1);
  // The daemon indexes nothing of the directory while it is walked, and goes on once it ended.
  EXPECT_EQ(walker->pause_depths, std::vector<uint32_t>{1});
  EXPECT_EQ(tessaro_lib::scanner::sqlite_retry::fts_daemon_pause_depth(), 0u);
  // Progress: preparing, then complete with the directory's name; no reason code, a null retry time.
  std::lock_guard lk(events_mu);
  ASSERT_GE(events.size(), 2u);
  // The whole event text is compared, key order included. The name is the last component of the
  // directory's path.
  EXPECT_EQ(events[0], "scan-progress {\"status\":\"preparing\",\"dirId\":" + std::to_string(d) +
                           ",\"dirName\":\"photos\",\"current\":0,\"total\":1,\"currentFile\":\"\",\"elapsedSecs\":0,"
                           "\"estimatedRemainingSecs\":0,\"progressBasis\":\"directories\",\"dbConfirmedFiles\":0,"
                           "\"errors\":0,\"incompleteRanges\":0,\"nextRetryAt\":null}");
  EXPECT_NE(events[1].find("\"status\":\"complete\",\"dirId\":" + std::to_string(d) + ",\"dirName\":\"photos\""),
            std::string::npos);
  EXPECT_EQ(events[1].find("reasonCode"), std::string::npos);
}

TEST_F(Coord, ADirectoryHeldByADeadRunIsFreedAndScannedAtOnce) {
  const int64_t d = add_dir("/lib/docs");
  // The process that ran this job was killed: its row still runs and holds the directory.
  exec("INSERT INTO scan_jobs (run_id, kind, dir_id, status, phase, generation, lease_owner) VALUES "
       "('dead', 'directory_scan', ?1, 'running', 'scanning', 3, 'pid:1:manual:1')",
       {d});
  const int64_t dead = conn.last_insert_rowid();
  // The directory points at the dead job with generation 3, which is what would keep a new scan
  // from starting.
  exec("UPDATE scan_directories SET active_scan_job_id = ?1, current_generation = 3 WHERE id = ?2", {dead, d});
  build();
  auto start = coord->request_manual_scan(d);
  ASSERT_EQ(start.kind, C::ManualScanStart::Kind::Started) << start.text;
  auto out = start.outcome->recv();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, C::ManualOutcome::Kind::Completed) << out->text;
  // The old row is closed rather than deleted, with a phase and a reason that tell it from a
  // cancel by the user.
  EXPECT_EQ(text("SELECT status || '|' || phase || '|' || last_error FROM scan_jobs WHERE id = ?1", {dead}),
            "canceled|recovered|recovered_before_new_scan");
  // The new claim raises the generation from 3 to 4, so the dead run's generation is no longer the
  // current one.
  EXPECT_EQ(i64("SELECT current_generation FROM scan_directories WHERE id = ?1", {d}), 4);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {start.job_id}), "succeeded");
}

TEST_F(Coord, ASecondScanWhileOneRunsIsQueuedAndRunsAfter) {
  const int64_t a = add_dir("/lib/a"), b = add_dir("/lib/b");
  build();
  // Set before the first request, so the first job is sure to be still running when the second one
  // comes.
  walker->hold = true;
  auto first = coord->request_manual_scan(a);
  ASSERT_EQ(first.kind, C::ManualScanStart::Kind::Started);
  ASSERT_TRUE(walker->wait_claims(1));
  auto second = coord->request_manual_scan(b);
  // The second request is not lost: it becomes a queued resync row, and the answer carries a code
  // instead of an outcome to wait for.
  ASSERT_EQ(second.kind, C::ManualScanStart::Kind::Queued);
  EXPECT_EQ(second.text, "TRANSIENT_BUSY");
  EXPECT_EQ(text("SELECT kind || '/' || status FROM scan_jobs WHERE id = ?1", {second.job_id}),
            "directory_resync/queued");
  // A whole-library scan meanwhile is refused and writes nothing.
  const int64_t rows = i64("SELECT COUNT(*) FROM scan_jobs");
  auto all = coord->request_scan_all();
  EXPECT_FALSE(all.started);
  EXPECT_EQ(all.error, "ERROR_SYSTEM_BUSY_NO_FTS");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs"), rows);
  walker->release();
  ASSERT_TRUE(first.outcome->recv().has_value());
  // No further request is made after the release, so the second claim shows that the coordinator
  // picks up the queued row by itself.
  ASSERT_TRUE(walker->wait_claims(2));
  EXPECT_EQ(walker->claims[1].job_id, second.job_id);
  EXPECT_TRUE(wait_for([&] { return text("SELECT status FROM scan_jobs WHERE id = ?1", {second.job_id}) == "succeeded"; }));
  EXPECT_EQ(walker->running_max, 1);  // never two directory jobs running
}

TEST_F(Coord, AnUnknownDirectoryIsRefusedWithThePublicCode) {
  build();
  auto start = coord->request_manual_scan(4242);
  EXPECT_EQ(start.kind, C::ManualScanStart::Kind::Refused);
  EXPECT_EQ(start.text, "SCAN_JOB_FAILED");
  EXPECT_FALSE(coord->worker_active());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs"), 0);
  // Codes meant for the caller pass unchanged. An internal one such as a barrier mismatch is
  // replaced by the general failure code.
  EXPECT_EQ(C::normalize_scan_failure("SCAN_DIRECTORY_DISABLED", "x"), "SCAN_DIRECTORY_DISABLED");
  EXPECT_EQ(C::normalize_scan_failure("SCAN_BARRIER_MISMATCH", "x"), "SCAN_JOB_FAILED");
}

TEST_F(Coord, DueJobsOfBothUnitsRunInDueOrderWithoutACommand) {
  const int64_t a = add_dir("/lib/a"), b = add_dir("/lib/b");
  // As milliseconds the seconds row is due at secs * 1000 and the other at secs * 1000 - 1000.
  // Compared raw, the seconds value would be far smaller and would wrongly run first; it is also
  // inserted first, so insertion order does not help either.
  const int64_t secs = L::unix_time_secs() - 100;
  // The seconds row is due one second after the milliseconds row.
  exec("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, payload_json, priority, "
       "next_run_at) VALUES ('s', 'directory_resync:1', 'directory_resync', 'directory', ?1, '/lib/a', ?2, 10, ?3)",
       {a, L::serialize_payload(L::initial_resync_payload(a, "/lib/a", 0)), secs});
  const int64_t first_secs = conn.last_insert_rowid();
  exec("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, payload_json, priority, "
       "next_run_at) VALUES ('m', 'directory_resync:2', 'directory_resync', 'directory', ?1, '/lib/b', ?2, 10, ?3)",
       {b, L::serialize_payload(L::initial_resync_payload(b, "/lib/b", 0)), secs * 1000 - 1000});
  const int64_t first_ms = conn.last_insert_rowid();
  build();
  ASSERT_TRUE(walker->wait_claims(2));
  EXPECT_EQ(walker->claims[0].job_id, first_ms);
  EXPECT_EQ(walker->claims[1].job_id, first_secs);
  EXPECT_EQ(walker->claims[0].lease_owner, "pid:" + std::to_string(::getpid()) + ":resync:" + std::to_string(first_ms));
  // A directory that has not been claimed before starts at 0, so its first claim makes this 1.
  EXPECT_EQ(i64("SELECT current_generation FROM scan_directories WHERE id = ?1", {b}), 1);
}

TEST_F(Coord, TheStartUpReconciliationResyncsEveryEnabledDirectoryOnceWithoutACommand) {
  const int64_t a = add_dir("/lib/a"), b = add_dir("/lib/b");
  add_dir("/lib/off", false);
  // b already has an open resync (a crash left it): the start-up one merges into it.
  exec("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, payload_json, priority, "
       "next_run_at) VALUES ('old', ?1, 'directory_resync', 'directory', ?2, '/lib/b', ?3, 10, ?4)",
       {"directory_resync:" + std::to_string(b), b, L::serialize_payload(L::initial_resync_payload(b, "/lib/b", 0)),
        L::unix_time_ms() + 3'600'000});
  auto n = C::enqueue_startup_reconciliation(conn);
  ASSERT_TRUE(n.ok()) << n.error();
  // The merged directory counts like the new one, and the disabled one does not: two in total,
  // with two queued rows.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE kind = 'directory_resync' AND status = 'queued'"), 2);
  // A second start before any pass ran queues nothing more.
  ASSERT_TRUE(C::enqueue_startup_reconciliation(conn).ok());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE kind = 'directory_resync'"), 2);
  build();
  // Both claims must come now, so merging has also brought the hour-old-to-come row forward to the
  // present.
  ASSERT_TRUE(walker->wait_claims(2));
  std::set<int64_t> dirs;
  for (const auto& c : walker->claims) dirs.insert(c.dir_id.value_or(0));
  EXPECT_EQ(dirs, (std::set<int64_t>{a, b}));
  EXPECT_TRUE(walker->claims[0].is_resync);
}

TEST_F(Coord, TheStartUpBringsForwardABurstsResyncWhoseSuppressionEndedWithTheLastRun) {
  const int64_t a = add_dir("/lib/a");
  const int64_t later = L::unix_time_secs() + 300;
  // Inserts a scoped resync due in 300 s and returns its id. The key also serves as the run id and
  // as the last part of the path, so the rows do not collide.
  auto scoped = [&](const std::string& key, const std::string& status, const std::string& payload) {
    exec("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, payload_json,"
         " status, phase, priority, next_run_at) VALUES ('r-' || ?1, ?1, 'scoped_subtree_resync', 'subtree', ?2, '/lib/a',"
         " '/lib/a/' || ?1, ?3, ?4, 'queued', 5, ?5)",
         {key, a, payload, status, later});
    return conn.last_insert_rowid();
  };
  // The end of the suppression is the same second as next_run_at, which is what marks the wait as
  // the burst's own.
  const std::string burst = R"({"source_bucket_key":"1|/lib/a/burst","suppressed_until":)" + std::to_string(later) + "}";
  const int64_t waiting = scoped("burst", "queued", burst);
  const int64_t denied = scoped("locked", "unreachable", burst);  // its back-off is the access's, not the burst's
  const int64_t damaged = scoped("damaged", "queued", "{not json");  // neither blocks the start nor moves
  ASSERT_TRUE(C::enqueue_startup_reconciliation(conn).ok());
  // Read after the reconciliation, so a time it set to the present cannot be later than this.
  const int64_t now = L::unix_time_secs();
  auto next_run = [&](int64_t id) { return i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {id}); };
  EXPECT_LE(next_run(waiting), now);
  // The payload is moved along with the column; otherwise the row would be due while its own data
  // still said suppressed.
  EXPECT_LE(i64("SELECT json_extract(payload_json,'$.suppressed_until') FROM scan_jobs WHERE id = ?1", {waiting}), now);
  EXPECT_EQ(next_run(denied), later);
  EXPECT_EQ(next_run(damaged), later);
}

TEST_F(Coord, WithoutAWalkAClaimedJobWaitsInsteadOfBeingLost) {
  const int64_t a = add_dir("/lib/a");
  build(/*with_walker=*/false);
  auto start = coord->request_manual_scan(a);
  ASSERT_EQ(start.kind, C::ManualScanStart::Kind::Started);
  auto out = start.outcome->recv();
  ASSERT_TRUE(out.has_value());
  // The scan counts as started, but its outcome says queued. The row ends up stale with a reason
  // instead of staying in the running state, where it would keep the directory held.
  EXPECT_EQ(out->kind, C::ManualOutcome::Kind::Queued);
  EXPECT_EQ(out->text, "SCAN_WALK_UNAVAILABLE");
  EXPECT_EQ(text("SELECT status || '/' || last_error FROM scan_jobs WHERE id = ?1", {start.job_id}),
            "stale/SCAN_WALK_UNAVAILABLE");
}

TEST_F(Coord, KicksDuringAPassAreNotLost) {
  const int64_t a = add_dir("/lib/a");
  build();
  // Many requests from many threads while nothing is due, then one due job: it runs once.
  std::vector<std::thread> ts;
  // The 160 requests from 8 threads come while nothing is due, so they must fold into passes that
  // find nothing.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] {
    for (int k = 0; k < 20; ++k) coord->request_pass();
  });
  for (auto& t : ts) t.join();
  auto e = L::enqueue_directory_scan_in_transaction(conn, {"/lib/a", a, L::unix_time_ms(), true, L::ScanJobSource::System});
  ASSERT_TRUE(e.ok());
  // The row was put in the ledger directly, which does not tell the coordinator, so a pass is
  // asked for.
  coord->request_pass();
  ASSERT_TRUE(walker->wait_claims(1));
  EXPECT_TRUE(wait_for([&] { return !coord->worker_active(); }));
  // Checked after the worker has ended, when a second run of the same row would already have been
  // recorded.
  EXPECT_EQ(walker->claim_count(), 1u);
}

TEST_F(Coord, AHandoffStageOfMinutesIsLookedAtAgainEveryTwoSecondsAtMost) {
  // The scheduler and the handoff must share this clock, so both are replaced before build() hands
  // them on.
  auto manual = std::make_shared<tessaro_lib::support::ManualClock>();
  clock = manual;
  handoff = std::make_shared<tessaro_lib::scanner::ScopedFtsHandoff>(manual, /*daemon_present=*/true);
  build();
  ASSERT_TRUE(wait_for([&] { return scheduler->queued() == 0; }));  // the start-up pass has run
  // Offer, accept and a dispatch report bring the handoff to draining, the long stage this test is
  // about.
  ASSERT_TRUE(handoff->offer());
  ASSERT_TRUE(handoff->accept_offer(handoff->generation()));
  handoff->append_outcome({tessaro_lib::scanner::HandoffAppendOutcome::Kind::Dispatched, 0});
  ASSERT_EQ(handoff->state(), tessaro_lib::scanner::HandoffState::Draining);  // 300 s to its end
  // Turns the scheduler's queued instants into distances from the manual time, so the list shows
  // both how many wake-ups are armed and how far off they are.
  const auto due_in = [&] {
    std::vector<std::chrono::milliseconds> out;
    for (auto at : scheduler->due_instants())
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - manual->now()));
    return out;
  };
  coord->arm_handoff_deadline();
  // The stage ends in 300 s, but the wake-up is armed for 2 s, the shorter of the two. A change
  // made by the daemon is thus noticed early.
  EXPECT_EQ(due_in(), std::vector<std::chrono::milliseconds>{2s});
  coord->arm_handoff_deadline();  // one wake-up at a time
  EXPECT_EQ(due_in().size(), 1u);
  // The wake-up finds the stage still open and arms the next one, again 2 s ahead.
  manual->advance(2s);
  ASSERT_TRUE(wait_for([&] { return due_in() == std::vector<std::chrono::milliseconds>{2s}; }));
  EXPECT_EQ(handoff->state(), tessaro_lib::scanner::HandoffState::Draining);
  // The stage's end is seen at the next turn: the drain goes on to its retry pause.
  manual->advance(298s);
  EXPECT_TRUE(wait_for([&] { return handoff->state() == tessaro_lib::scanner::HandoffState::DrainRetry; }));
}

TEST_F(Coord, AScanTheFullDiskStoppedIsQueuedAgainOnceThereIsRoomAndOnlyThen) {
  auto manual = std::make_shared<tessaro_lib::support::ManualClock>();
  clock = manual;
  const int64_t full = add_dir("/lib/full"), removed = add_dir("/lib/removed"), queued = add_dir("/lib/queued"),
                other = add_dir("/lib/other");
  build();
  ASSERT_TRUE(wait_for([&] { return scheduler->queued() == 0; }));  // the start-up pass has run
  walker->room = false;
  // Three directories fail for lack of space and one for a missing permission. Just the first kind
  // may lead to a scan that is queued again.
  for (int64_t d : {full, removed, queued}) walker->fail_with[d] = "database or disk is full";
  walker->fail_with[other] = "PERMISSION_DENIED";
  for (int64_t d : {full, removed, queued, other}) {
    auto start = coord->request_manual_scan(d);
    ASSERT_EQ(start.kind, C::ManualScanStart::Kind::Started) << start.text;
    auto out = start.outcome->recv();
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->kind, C::ManualOutcome::Kind::Failed);
    // The next request has to find no running job, or it would be queued instead of started.
    ASSERT_TRUE(wait_for([&] { return !coord->worker_active(); }));
  }
  // No walk is running at this point, so the table can be emptied. From here on a repeated scan
  // would succeed.
  walker->fail_with.clear();
  // Meanwhile one directory is removed and another gets a job of its own, not yet due.
  exec("DELETE FROM scan_directories WHERE id = ?1", {removed});
  // This job is due in an hour, so it stays queued for the whole test and stands for a scan that
  // is already planned.
  exec("INSERT INTO scan_jobs (run_id, kind, dir_id, status, next_run_at) VALUES ('later', 'directory_scan', ?1, "
       "'queued', ?2)",
       {queued, L::unix_time_ms() + 3'600'000});
  const auto jobs_of = [&](int64_t d) { return i64("SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1", {d}); };
  const auto due_in = [&] {
    std::vector<std::chrono::milliseconds> out;
    for (auto at : scheduler->due_instants())
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - manual->now()));
    return out;
  };
  // The scheduler sleeps on the real clock: an empty action makes it look at the moved one.
  const auto advance = [&](std::chrono::seconds d) {
    manual->advance(d);
    ASSERT_TRUE(scheduler->schedule_after(0ns, [] {}).ok());
  };
  // One look for room at a time, 5 s apart, while the disk stays full: nothing is queued.
  EXPECT_EQ(due_in(), std::vector<std::chrono::milliseconds>{5s});
  advance(5s);
  // Waiting for both the count and the newly armed wake-up avoids looking in the gap between them.
  ASSERT_TRUE(wait_for([&] { return walker->room_looks.load() == 1 && due_in().size() == 1; }));
  EXPECT_EQ(due_in(), std::vector<std::chrono::milliseconds>{5s});
  EXPECT_EQ(jobs_of(full), 1);
  EXPECT_EQ(walker->claim_count(), 4u);
  // Room again: the stopped scan runs by itself, once; the removed, the queued and the directory
  // that failed for another reason get nothing.
  walker->room = true;
  advance(5s);
  // Four claims came from the manual scans, so the fifth is the repeated one.
  ASSERT_TRUE(wait_for([&] { return walker->claim_count() == 5u && !coord->worker_active(); }));
  EXPECT_EQ(walker->claims.back().dir_id, full);
  EXPECT_TRUE(wait_for([&] {
    return text("SELECT status FROM scan_jobs WHERE dir_id = ?1 ORDER BY id DESC LIMIT 1", {full}) == "succeeded";
  }));
  // The full directory has its failed row and the repeated one. The queued directory also has two,
  // its failed row and the job inserted above, so nothing was added for it. The other two keep
  // just their failed row.
  EXPECT_EQ(jobs_of(full), 2);
  EXPECT_EQ(jobs_of(removed), 1);
  EXPECT_EQ(jobs_of(queued), 2);
  EXPECT_EQ(jobs_of(other), 1);
  // One look found no room and one found it. Room is asked for once per wake-up, not once per
  // directory.
  EXPECT_EQ(walker->room_looks.load(), 2);
  advance(30s);
  // The absence of something cannot be waited for, so a short real pause gives a wrong extra look
  // time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(walker->room_looks.load(), 2);  // nothing left to wait for: no more looks
  EXPECT_EQ(walker->claim_count(), 5u);
}

TEST_F(Coord, AWholeLibraryScanChildTheFullDiskStoppedIsResumedAlone) {
  auto manual = std::make_shared<tessaro_lib::support::ManualClock>();
  clock = manual;
  const int64_t full = add_dir("/lib/full"), done = add_dir("/lib/done");
  build();
  ASSERT_TRUE(wait_for([&] { return scheduler->queued() == 0; }));
  // The result carries the raw disk error. The coordinator has to read it before the public code
  // replaces it, or it could not tell which directory to resume.
  C::ScanResult stopped;
  stopped.directory_id = full;
  stopped.error = "database or disk is full";
  C::ScanResult fine;
  fine.directory_id = done;
  fine.success = true;
  walker->all_results = {stopped, fine};
  auto all = coord->request_scan_all();
  ASSERT_TRUE(all.started) << all.error;
  auto out = all.outcome->recv();
  ASSERT_TRUE(out.has_value() && out->ok());
  EXPECT_EQ(*(**out)[0].error, "SCAN_JOB_FAILED");  // the public code, as before
  ASSERT_TRUE(wait_for([&] { return !coord->worker_active(); }));
  manual->advance(5s);
  ASSERT_TRUE(scheduler->schedule_after(0ns, [] {}).ok());
  // The fake walker makes no claims for a whole-library scan, so the first claim is the resumed
  // directory.
  ASSERT_TRUE(walker->wait_claims(1));
  EXPECT_EQ(walker->claims[0].dir_id, full);
  // Rows with a parent belong to the whole-library scan and are left out. A single word without a
  // comma also proves that there is exactly one such row.
  EXPECT_EQ(text("SELECT group_concat(kind) FROM scan_jobs WHERE dir_id = ?1 AND parent_job_id IS NULL", {full}),
            "directory_resync");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1 AND parent_job_id IS NULL", {done}), 0);
}

TEST(Backoff, TableAndDelays) {
  C::RetryBackoffTable t;
  std::vector<int64_t> got;
  for (int i = 0; i < 13; ++i) got.push_back(t.schedule_retry_backoff(7, 1'000'000));
  // The first delay is 5 s, and the 12th and 13th are both 60 s, so the delay grows with repeated
  // failures up to a limit.
  EXPECT_EQ(got.front(), 5);
  EXPECT_EQ(got[11], 60);
  EXPECT_EQ(got.back(), 60);
  C::RetryBackoffTable u;
  u.schedule_retry_backoff(1, 10'000);  // due at 15 000
  // At 12 500 there are 2.5 s left, which are rounded up to 3. Rounding down would wake the caller
  // before the job is due. At the due time itself nothing remains.
  EXPECT_EQ(u.remaining_retry_backoff(1, 12'500), 3);
  EXPECT_FALSE(u.remaining_retry_backoff(1, 15'000).has_value());
  using tessaro_lib::scanner::scan::is_retryable_scan_error;
  EXPECT_TRUE(is_retryable_scan_error("database is locked"));
  // The blank after the colon is part of the pattern, so the same text without it is not retried.
  EXPECT_TRUE(is_retryable_scan_error("timed out waiting for connection: x"));
  EXPECT_FALSE(is_retryable_scan_error("timed out waiting for connection:x"));
  EXPECT_TRUE(is_retryable_scan_error("GITIGNORE_UNAVAILABLE|/a: b"));
  // This code is found inside a longer text, not just at its start.
  EXPECT_TRUE(is_retryable_scan_error("oops SCAN_BARRIER_MISMATCH"));
  EXPECT_FALSE(is_retryable_scan_error("SCAN_JOB_FAILED"));
}

TEST_F(LedgerDb, DirectoryAndScopedDelaysReadBothUnitsAndTheBackoff) {
  const int64_t now = 1'700'000'000'000;
  exec("INSERT INTO scan_jobs (run_id, kind, status, next_run_at) VALUES ('a', 'directory_resync', 'stale', ?1)",
       {now + 10'000});
  exec("INSERT INTO scan_jobs (run_id, kind, status, next_run_at) VALUES ('b', 'directory_resync', 'queued', ?1)",
       {now + 10'001});
  exec("INSERT INTO scan_jobs (run_id, kind, status, next_run_at) VALUES ('c', 'scoped_subtree_resync', 'queued', 0)");
  exec("INSERT INTO scan_jobs (run_id, kind, status, next_run_at) VALUES ('d', 'directory_resync', 'succeeded', 0)");
  C::RetryBackoffTable t;
  // The rows have ids 1 to 4 in the order of insertion. 10 000 ms give 10 s, and one millisecond
  // more is rounded up to 11 s. The double star unwraps first the result and then the optional
  // delay.
  EXPECT_EQ(**C::directory_resync_delay(conn, t, 1, now), 10);
  EXPECT_EQ(**C::directory_resync_delay(conn, t, 2, now), 11);
  // A due scoped job still waits out its back-off, so a back-off retry has a timer to arm.
  t.schedule_retry_backoff(3, now - 2'500);
  EXPECT_EQ(**C::scoped_retry_delay(conn, t, 3, now), 3);
  t.schedule_retry_backoff(4, now);
  // Row 4 has succeeded, so it gets no delay, even though a back-off was entered for it just
  // before.
  EXPECT_FALSE(C::directory_resync_delay(conn, t, 4, now)->has_value());
  EXPECT_FALSE(t.remaining_retry_backoff(4, now).has_value());  // cleared for a finished job
}

TEST(Progress, FinishedEventsAndRetryTimes) {
  // Without callbacks nothing is sent; the test looks at the event text alone.
  C::ScanProgressPublisher p(nullptr, nullptr);
  auto partial = C::ScanProgressUpdate::finished_code(5, 7, "SCAN_PARTIAL_RETRY_QUEUED");
  partial.dir_name = "dir-7";
  // A scoped successor stores seconds: the event carries milliseconds.
  const std::string ev = p.event_json(partial, C::IncompleteRangeSummary{3, 1'700'000'000});
  EXPECT_NE(ev.find("\"errors\":3,\"incompleteRanges\":3,\"nextRetryAt\":1700000000000,\"reasonCode\":"
                    "\"SCAN_PARTIAL_RETRY_QUEUED\""),
            std::string::npos)
      << ev;
  // The confirmed files are 2 + 3 + 4 = 9, not the total of 10. A completed scan reports no errors
  // here, although its stats count one.
  auto done = C::ScanProgressUpdate::finished_completed(5, 7, {10, 2, 3, 4, 1});
  const std::string ok = p.event_json(done, std::nullopt);
  EXPECT_NE(ok.find("\"dbConfirmedFiles\":9,\"errors\":0"), std::string::npos) << ok;
}

}  // namespace
}  // namespace scan_jobs_test

namespace scan_jobs_test {
namespace {

TEST(Handoff, EveryStageEndsEvenWhenTheDaemonGoesQuiet) {
  auto clock = std::make_shared<tessaro_lib::support::ManualClock>();
  // Without a daemon nobody could accept, so the offer is refused at once instead of running into
  // its timeout.
  EXPECT_FALSE(tessaro_lib::scanner::ScopedFtsHandoff(clock).offer());  // no daemon: nothing to offer
  int wakes = 0;
  tessaro_lib::scanner::ScopedFtsHandoff h(clock, true, [&] { ++wakes; });
  ASSERT_TRUE(h.offer());
  EXPECT_FALSE(h.advance_and_check_free());
  clock->advance(std::chrono::seconds(2));  // nobody accepted within the window
  EXPECT_TRUE(h.advance_and_check_free());
  // A settled handoff has to be released before the next offer can be made.
  h.release_settled();
  ASSERT_TRUE(h.offer());
  ASSERT_TRUE(h.accept_offer(h.generation()));
  // An accepted handoff has 300 s to report. At 299 s it still blocks, and one second later it is
  // free.
  clock->advance(std::chrono::seconds(299));
  EXPECT_FALSE(h.advance_and_check_free());
  clock->advance(std::chrono::seconds(1));  // accepted, never reported: settled all the same
  EXPECT_TRUE(h.advance_and_check_free());
  EXPECT_EQ(h.state(), tessaro_lib::scanner::HandoffState::Settled);
  // The daemon ends its generation: the handoff settles and wakes the scan scheduler.
  h.release_settled();
  ASSERT_TRUE(h.offer());
  h.stop_generation(h.generation(), {tessaro_lib::scanner::HandoffAppendOutcome::Kind::Empty, 0});
  EXPECT_EQ(h.state(), tessaro_lib::scanner::HandoffState::Settled);
  // The count includes the two timeouts above, so a stage that just runs out does not call the
  // wake callback; the daemon's stop does.
  EXPECT_EQ(wakes, 1);
  // A user-started scan reserves the handoff; a second reservation is refused.
  h.release_settled();
  // The reservation shuts out the daemon side as well, so an offer is refused while it lasts.
  ASSERT_TRUE(h.reserve_for_scan_all().ok());
  EXPECT_EQ(h.reserve_for_scan_all().error(), "ERROR_SYSTEM_BUSY_NO_FTS");
  EXPECT_FALSE(h.offer());
}

using tessaro_lib::scanner::HandoffAppendOutcome;
using tessaro_lib::scanner::HandoffState;
using OutKind = HandoffAppendOutcome::Kind;

// A handoff with a daemon present, on a manual clock. The clock is declared before h because h is
// built from it, and the callback keeps a pointer to this object, so a fixture must stay where it
// was made.
struct HandoffFixture {
  std::shared_ptr<tessaro_lib::support::ManualClock> clock = std::make_shared<tessaro_lib::support::ManualClock>();
  int wakes = 0;
  tessaro_lib::scanner::ScopedFtsHandoff h{clock, true, [this] { ++wakes; }};
  // Brings the handoff to the accepted state. A failed ASSERT here leaves this helper alone, and
  // the calling test continues.
  void accept() {
    ASSERT_TRUE(h.offer());
    ASSERT_TRUE(h.accept_offer(h.generation()));
  }
};

TEST(Handoff, SmallFirstBatchOfDeletesOpensAWindowUntilOneSecondAfterTheAccept) {
  struct Case {
    uint64_t deletes;
    std::chrono::milliseconds report_after;
    // The budget is 192 less the deletes already reported: 191 leave 1 and 10 leave 182. With 192
    // nothing is left, so no window opens.
    std::optional<uint64_t> budget;
  } cases[] = {{191, std::chrono::milliseconds(0), 1},
               {10, std::chrono::milliseconds(600), 182},
               {192, std::chrono::milliseconds(0), std::nullopt},
               {10, std::chrono::milliseconds(1000), std::nullopt}};  // reported when the window had ended
  for (const auto& c : cases) {
    HandoffFixture f;
    f.accept();
    f.clock->advance(c.report_after);
    f.h.append_outcome({OutKind::DispatchedDeletes, c.deletes});
    EXPECT_EQ(f.h.state(), HandoffState::Draining);
    auto w = f.h.open_batch_window();
    ASSERT_EQ(w.has_value(), c.budget.has_value()) << c.deletes;
    if (!w) {
      // With no window the drain may settle at the next call. The report alone leaves it draining.
      f.h.settle_if_drained();
      EXPECT_EQ(f.h.state(), HandoffState::Settled) << c.deletes;
      continue;
    }
    EXPECT_EQ(w->budget, *c.budget);
    // While the window is open and has budget the drain does not settle.
    f.h.settle_if_drained();
    EXPECT_EQ(f.h.state(), HandoffState::Draining);
    // The window ends 1000 ms after the accept, not after the report: for the 600 ms case just 400
    // ms remain.
    f.clock->advance(std::chrono::milliseconds(1000) - c.report_after);
    EXPECT_FALSE(f.h.open_batch_window());
    f.h.settle_if_drained();
    EXPECT_EQ(f.h.state(), HandoffState::Settled);
    EXPECT_EQ(f.wakes, 1);
  }
}

TEST(Handoff, RenewedClaimsSpendTheBudgetAndHoldTheDrainUntilReported) {
  HandoffFixture f;
  f.accept();
  f.h.append_outcome({OutKind::DispatchedDeletes, 100});
  const uint64_t gen = f.h.generation();
  // The generation must be the current one, so a late call from another round does not claim
  // anything.
  EXPECT_FALSE(f.h.renew_in_window(gen + 1));
  ASSERT_TRUE(f.h.renew_in_window(gen));
  EXPECT_FALSE(f.h.renew_in_window(gen));  // already claimed
  f.h.settle_if_drained();
  EXPECT_EQ(f.h.state(), HandoffState::Draining);  // a claim is outstanding
  // 100 deletes left 92 and this report brings 120. The budget stops at zero; an unsigned
  // subtraction would wrap to a huge number and keep the window open.
  f.h.append_outcome({OutKind::DispatchedDeletes, 120});
  EXPECT_FALSE(f.h.open_batch_window());  // budget 92 spent, not below 0
  f.h.settle_if_drained();
  EXPECT_EQ(f.h.state(), HandoffState::Settled);
  // Another report in the window closes it.
  HandoffFixture g;
  g.accept();
  g.h.append_outcome({OutKind::DispatchedDeletes, 5});
  ASSERT_TRUE(g.h.renew_in_window(g.h.generation()));
  // The 5 deletes had left 187 and no time has passed, so it is the kind of report that closes the
  // window.
  g.h.append_outcome({OutKind::Dispatched, 0});
  EXPECT_FALSE(g.h.open_batch_window());
}

TEST(Handoff, ReportsMoveAnAcceptedHandoff) {
  struct Case {
    HandoffAppendOutcome out;
    HandoffState to;
    int wakes;
  } cases[] = {{{OutKind::Dispatched, 0}, HandoffState::Draining, 0},
               {{OutKind::DispatchedPartialDeletes, 0}, HandoffState::Draining, 0},
               {{OutKind::Empty, 0}, HandoffState::Settled, 1},
               {{OutKind::DbError, 0}, HandoffState::Settled, 1},
               {{OutKind::NoDispatch, 0}, HandoffState::Settled, 1}};
  for (const auto& c : cases) {
    HandoffFixture f;
    f.accept();
    f.h.append_outcome(c.out);
    EXPECT_EQ(f.h.state(), c.to) << c.out.text();
    EXPECT_EQ(f.wakes, c.wakes) << c.out.text();
    EXPECT_FALSE(f.h.open_batch_window());
  }
}

TEST(Handoff, DrainTimesOutIntoRetryAndBack) {
  HandoffFixture f;
  f.accept();
  f.h.append_outcome({OutKind::DispatchedDeletes, 3});
  f.clock->advance(std::chrono::seconds(299));
  EXPECT_FALSE(f.h.advance_and_check_free());
  EXPECT_EQ(f.h.state(), HandoffState::Draining);
  f.clock->advance(std::chrono::seconds(1));
  // The end of the drain time does not free the handoff. It moves to a retry pause, which still
  // blocks.
  EXPECT_FALSE(f.h.advance_and_check_free());
  EXPECT_EQ(f.h.state(), HandoffState::DrainRetry);
  // A directory claim meanwhile fails instead of waiting.
  EXPECT_EQ(f.h.wait_for_drain(std::chrono::milliseconds(0)).error(), "FTS_HANDOFF_DRAIN_TIMEOUT");
  // The pause lasts 5 s. After it the drain starts over with a full 300 s, not with what was left
  // before.
  f.clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(f.h.advance_and_check_free());
  EXPECT_EQ(f.h.state(), HandoffState::Draining);
  ASSERT_TRUE(f.h.deadline());
  EXPECT_EQ(*f.h.deadline(), f.clock->now() + std::chrono::seconds(300));
}

TEST(Handoff, ReservationWithdrawsAnOfferAndLateDaemonCallsChangeNothing) {
  HandoffFixture f;
  ASSERT_TRUE(f.h.offer());
  const uint64_t offered = f.h.generation();
  ASSERT_TRUE(f.h.reserve_for_scan_all().ok());
  EXPECT_EQ(f.h.state(), HandoffState::Idle);
  // Withdrawing the offer raises the generation, so an accept for the earlier number, on its way
  // at that moment, is refused.
  EXPECT_EQ(f.h.generation(), offered + 1);
  EXPECT_FALSE(f.h.accept_offer(offered));
  EXPECT_FALSE(f.h.accept_offer(f.h.generation()));  // reserved: no accept at all
  f.h.release_scan_all();
  // The daemon may accept before the offer; the offer then goes straight to Accepted.
  ASSERT_TRUE(f.h.accept_offer(f.h.generation()));
  ASSERT_TRUE(f.h.offer());
  EXPECT_EQ(f.h.state(), HandoffState::Accepted);
  // Stopping a generation ends only an offer that is still open.
  HandoffFixture g;
  ASSERT_TRUE(g.h.offer());
  // A stop for the generation before this one is ignored, and the open offer stays.
  g.h.stop_generation(g.h.generation() - 1, {OutKind::Empty, 0});
  EXPECT_EQ(g.h.state(), HandoffState::Offered);
  g.h.stop_generation(g.h.generation(), {OutKind::Empty, 0});
  EXPECT_EQ(g.h.state(), HandoffState::Settled);
  EXPECT_EQ(g.wakes, 1);
  const uint64_t before = g.h.generation();
  g.h.release_settled();
  EXPECT_EQ(g.h.state(), HandoffState::Idle);
  // Releasing also starts a new generation, so calls from the finished round no longer fit.
  EXPECT_EQ(g.h.generation(), before + 1);
  g.h.release_settled();  // not settled: nothing
  EXPECT_EQ(g.h.generation(), before + 1);
}

TEST(Handoff, WaitForDrainReturnsOnceTheDaemonReportedAndSettled) {
  HandoffFixture f;
  f.accept();
  std::thread daemon([&] {
    // The pause makes it likely that the main thread is already waiting when the report comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.h.append_outcome({OutKind::DispatchedDeletes, 2});
    // The daemon's loop: settles once the waiter has closed the window the report opened.
    for (int i = 0; i < 2000 && f.h.state() == HandoffState::Draining; ++i) {
      // Settling has no effect while the window is open, so it is tried again every 5 ms. The 2000
      // turns bound the loop to roughly 10 s if the test goes wrong.
      f.h.settle_if_drained();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const uint64_t gen = f.h.generation();
  auto slot = f.h.wait_for_drain(std::chrono::milliseconds(10'000));
  // Joined before the ASSERT: returning with a thread that can still be joined would end the whole
  // program.
  daemon.join();
  ASSERT_TRUE(slot.ok()) << slot.error();
  EXPECT_EQ(f.h.state(), HandoffState::Idle);
  // The drained handoff is released as part of the wait, which leaves it idle with the next
  // generation.
  EXPECT_EQ(f.h.generation(), gen + 1);
  // The drained handoff holds the daemon's claims until the caller lets go.
  namespace retry = tessaro_lib::scanner::sqlite_retry;
  EXPECT_EQ(retry::fts_daemon_pause_depth(), 1u);
  EXPECT_FALSE(f.h.accept_offer(f.h.generation()));
  // Until the slot is let go the daemon cannot accept, although the handoff itself is idle again.
  retry::release_write_slot_shared(*slot);
  EXPECT_EQ(retry::fts_daemon_pause_depth(), 0u);
  EXPECT_TRUE(f.h.accept_offer(f.h.generation()));
}

TEST(Handoff, ThePausedOrFrozenDaemonTakesNoOfferAndNoFollowUp) {
  namespace retry = tessaro_lib::scanner::sqlite_retry;
  // The pause and the freeze are two separate gates, and either one alone must keep the daemon
  // out.
  for (auto gate : {retry::fts_pause_gate(), retry::index_write_freeze_gate()}) {
    HandoffFixture f;
    ASSERT_TRUE(f.h.offer());
    ASSERT_EQ(f.h.open_generation(), f.h.generation());
    EXPECT_TRUE(f.h.offer_pending());
    auto slot = retry::acquire_write_slot(gate);
    EXPECT_FALSE(f.h.accept_offer(f.h.generation()));
    // The refused accept leaves the offer open, so the same generation can be accepted once the
    // gate is free.
    EXPECT_EQ(f.h.state(), HandoffState::Offered);
    retry::release_write_slot_shared(slot);
    ASSERT_TRUE(f.h.accept_offer(f.h.generation()));
    EXPECT_FALSE(f.h.open_generation());  // taken: no second round until it is reported
    f.h.append_outcome({OutKind::DispatchedDeletes, 10});
    slot = retry::acquire_write_slot(gate);
    // The refusal does not use up the claim: the same call succeeds after the release.
    EXPECT_FALSE(f.h.renew_in_window(f.h.generation()));
    retry::release_write_slot_shared(slot);
    EXPECT_TRUE(f.h.renew_in_window(f.h.generation()));
  }
}

// What the daemon's commit decision reads: 1 holds the commit while the handoff expects more,
// 2 and 3 say that nothing more comes (3 after a first batch of deletes).
TEST(Handoff, DrainStateFollowsTheDaemonsReports) {
  HandoffFixture f;
  EXPECT_EQ(f.h.drain_state(), 0);
  f.accept();
  // Accepted but not reported yet still reads as 0; the value changes with the first report.
  EXPECT_EQ(f.h.drain_state(), 0);
  f.h.append_outcome({OutKind::DispatchedDeletes, 10});
  EXPECT_EQ(f.h.drain_state(), 1);  // the follow-up window is open
  ASSERT_TRUE(f.h.renew_in_window(f.h.generation()));
  // The outstanding claim now holds the commit as well, not just the open window.
  EXPECT_EQ(f.h.drain_state(), 1);
  f.h.append_outcome({OutKind::DispatchedDeletes, 5});
  // 10 and 5 deletes leave plenty of the budget, so it is the end of the second that closes the
  // window.
  f.clock->advance(std::chrono::seconds(1));  // the window ends
  EXPECT_EQ(f.h.drain_state(), 3);
  // The drain runs out and goes to its pause. The answer must stay 3 there, or the daemon would
  // hold a commit for work that is not coming.
  f.clock->advance(std::chrono::seconds(300));
  f.h.advance_and_check_free();  // drain retry: nothing more either
  EXPECT_EQ(f.h.state(), HandoffState::DrainRetry);
  EXPECT_EQ(f.h.drain_state(), 3);

  HandoffFixture g;
  g.accept();
  // Content opens no window even with a count given, so the state goes straight to 2.
  g.h.append_outcome({OutKind::Dispatched, 4});  // content, no window
  EXPECT_EQ(g.h.drain_state(), 2);
  g.h.settle_if_drained();
  EXPECT_EQ(g.h.drain_state(), 0);
  EXPECT_FALSE(g.h.open_generation());  // settled: claims wait for the scan side's release
  g.h.release_settled();
  // After the release a round is open to the daemon again, under the new generation.
  EXPECT_EQ(g.h.open_generation(), g.h.generation());
}

}  // namespace
}  // namespace scan_jobs_test
