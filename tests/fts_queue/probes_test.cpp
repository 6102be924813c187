// Pending-work probes, per-file status, the claim guard and the task writer.
#include "fixture.h"
#include "fts_queue/task_writer.h"

namespace fts_queue_test {
namespace {

using Probe = QueueDb;

// The steps build on one database, so each row added stays in the later counts. A task can be
// outstanding for three reasons here: its name is not yet visible, its content waits, or its
// removal is under way.
TEST_F(Probe, PendingWorkCountsOnlyOutstandingWork) {
  auto counts = q::pending_work_counts();
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->pending_work, 0);
  EXPECT_EQ(counts->total_tasks, 0);
  EXPECT_FALSE(*q::has_pending_work());

  // A done task still counts while metadata_visible_at is NULL, because the name has yet to reach
  // the index. Marking the file deleted takes it out of the count again, although the task row
  // stays.
  int64_t invisible_done = file("a.txt", 1, "done");
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL WHERE file_id = ?1", {invisible_done});
  EXPECT_TRUE(*q::has_pending_work());
  EXPECT_EQ(q::pending_work_counts()->pending_work, 1);
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {invisible_done});
  EXPECT_FALSE(*q::has_pending_work());

  // Neither committing nor failed tasks count as waiting. Together with the unanalysed image they
  // leave the count at 0, so these three rows must show up in total_tasks and nowhere else.
  file("b.txt", 1, "committing");
  file("c.txt", 1, "failed");
  int64_t image = file("d.png");  // pending, visible, not analysed: waits for nothing here
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {image});
  EXPECT_FALSE(*q::has_pending_work());
  EXPECT_EQ(q::pending_work_counts()->pending_work, 0);

  // An ocr_projection task counts even though its file has can_analyze = 0. With source scan the
  // same combination, d.png above, does not count.
  int64_t ocr = file("e.png", 1, "pending", "ocr_projection");
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {ocr});
  file("f.txt");  // ordinary content
  int64_t removal = file("g.txt", 1, "pending_delete");
  exec("DELETE FROM files WHERE id = ?1", {removal});  // the cascade takes its task too
  file("h.txt", 1, "processing_delete");
  counts = q::pending_work_counts();
  // The three are e.png (projection), f.txt (content) and h.txt (removal in progress).
  EXPECT_EQ(counts->pending_work, 3);
  // Seven rows remain: a, b, c, d, e, f and h. The row of g.txt went with its file, while a.txt
  // keeps its row because its file was only marked deleted.
  EXPECT_EQ(counts->total_tasks, 7);
  EXPECT_TRUE(*q::has_pending_work());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {removal}), 0);
}

// Waiting content tasks among files that wait for nothing, above and below them: each is counted
// once, the first waiting file too, whether or not it is analysed itself.
TEST_F(Probe, PendingContentCountsEveryWaitingFileWhereverItStands) {
  // Rows are created in array order. Waiting files stand at positions 3, 5 and 7 with done, failed
  // and unanalysed ones between them, so a count that stops at a gap or takes the first waiting
  // file twice misses the expected 3.
  struct Case {
    const char* status;
    int64_t can_analyze;
    bool counted;
  } cases[] = {{"done", 1, false},   {"done", 1, false},   {"pending", 0, false}, {"pending", 1, true},
               {"done", 1, false},   {"pending", 1, true}, {"failed", 1, false},  {"pending", 1, true},
               {"done", 0, false},   {"done", 1, false}};
  int64_t expected = 0, n = 0;
  for (const auto& c : cases) {
    const int64_t id = file("f" + std::to_string(n++) + ".txt", 1, c.status);
    exec("UPDATE files SET can_analyze = ?2 WHERE id = ?1", {id, c.can_analyze});
    // The bool adds 0 or 1, which keeps the expected total in step with the table when a case is
    // added.
    expected += c.counted;
  }
  EXPECT_EQ(q::pending_work_counts()->pending_work, expected);
  EXPECT_TRUE(*q::has_pending_work());
  // The lowest waiting file alone.
  exec("UPDATE file_fts_tasks SET status = 'done' WHERE status = 'pending'");
  // The lowest analysed file is the first case, f0.txt, which started as done. Making it the sole
  // pending task puts the waiting file at the very bottom of the id range, with nothing waiting
  // above it.
  const int64_t lowest = i64("SELECT MIN(file_id) FROM file_fts_tasks WHERE file_id IN (SELECT id FROM files WHERE "
                             "can_analyze = 1)");
  exec("UPDATE file_fts_tasks SET status = 'pending' WHERE file_id = ?1", {lowest});
  EXPECT_EQ(q::pending_work_counts()->pending_work, 1);
  EXPECT_TRUE(*q::has_pending_work());
}

// An unusable value must read as not set, not as an error: the probe still returns its counts for
// v2 and for a number too large for 64 bits (about 1e20 against a maximum near 9.2e18). A leading
// plus sign is accepted.
TEST_F(Probe, DictionaryVersionIsSetOnlyForAPositiveNumber) {
  struct Case {
    std::optional<const char*> value;
    bool set;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"-4", false}, {"v2", false}, {"12", true}, {"+12", true},
               {"99999999999999999999", false}};
  for (const auto& c : cases) {
    // Clearing the row first gives each case its own value and lets the nullopt case test a
    // missing setting.
    exec("DELETE FROM settings WHERE key = 'current_dict_version'");
    if (c.value) exec("INSERT INTO settings (key, value) VALUES ('current_dict_version', ?1)", {*c.value});
    auto counts = q::pending_work_counts();
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->dict_version_set, c.set) << c.value.value_or("(none)");
  }
}

// The state comes from the status, the failure code and the stored hash together. With the same
// panic code, the hash decides between metadata_only and stale_retained. Another code leaves the
// state current although failed is true, and a committing task reads as updating whatever old code
// its row still carries.
TEST_F(Probe, TaskStatusDetailNamesTheIndexState) {
  struct Case {
    const char* status;
    std::optional<const char*> code;
    const char* hash;
    const char* state;
    bool failed;
  } cases[] = {{"done", std::nullopt, "h", "current", false},
               {"failed", "FTS_EXTRACTION_PANIC", "", "metadata_only", true},
               {"failed", "FTS_EXTRACTION_PANIC", "h", "stale_retained", true},
               {"failed", "OTHER", "", "current", true},
               {"pending_delete", std::nullopt, "", "current", false},
               {"processing_delete", std::nullopt, "", "current", false},
               {"committing", "FTS_EXTRACTION_PANIC", "h", "updating", false}};
  int n = 0;
  for (const auto& c : cases) {
    int64_t id = file("f" + std::to_string(n++) + ".txt", 1, c.status);
    exec("UPDATE file_fts_tasks SET failure_code = ?2, hash = ?3, updated_at = 42 WHERE file_id = ?1",
         {id, c.code ? sql::Value(*c.code) : sql::Value(nullptr), c.hash});
    auto d = q::task_status_detail(conn(), id);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->state, c.state) << c.status << " " << c.hash;
    EXPECT_EQ(d->failed, c.failed) << c.status;
    EXPECT_EQ(d->updated_at, 42);
  }
  // A file without a task row is no error. It gets defaults that read like a task just queued:
  // pending, updating and time 0.
  auto none = q::task_status_detail(conn(), 987654);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->status, "pending");
  EXPECT_EQ(none->state, "updating");
  EXPECT_EQ(none->updated_at, 0);
}

// Each variation copies g and changes one thing, so a refusal can have no other cause. The guard
// itself has to hold first, or the refusals below would prove nothing.
TEST_F(Probe, ClaimGuardHoldsOnlyForTheCurrentClaimAtItsVersion) {
  int64_t id = file("a.txt");
  auto c = claim(id);
  q::ClaimGuard g{std::nullopt, c.claim_id, id, c.attempt_id, 1, false, FtsTaskStatus::Processing};
  // The check answers with a bool or with an error. An error is reported as a test failure and
  // then read as false, so that std::get is not called on the wrong alternative.
  auto holds = [&](q::ClaimGuard x) {
    auto r = q::claim_guard_holds(conn(), x);
    EXPECT_TRUE(std::holds_alternative<bool>(r));
    return std::holds_alternative<bool>(r) && std::get<bool>(r);
  };
  EXPECT_TRUE(holds(g));
  EXPECT_EQ(q::check_claim_guard(g).kind, q::ClaimGuardOutcome::Kind::Accepted);
  auto superseded = g;
  superseded.attempt_id += 1;
  EXPECT_FALSE(holds(superseded));
  auto as_delete = g;
  as_delete.is_delete = true;
  EXPECT_FALSE(holds(as_delete));
  auto epoch = g;
  epoch.ocr_epoch = 12345;  // the stored epoch is 0
  EXPECT_FALSE(holds(epoch));
  // The guard passed above with no epoch given. Once an epoch is given it has to equal the stored
  // one, so 0 passes and 12345 does not.
  epoch.ocr_epoch = 0;
  EXPECT_TRUE(holds(epoch));

  // Without a connection the check cannot run: the write is refused as busy (its task goes back
  // to the queue), not as a database error (which fails the task).
  begin_outage();
  const auto no_connection = q::check_claim_guard(g);
  // The outage has to end before the checks that follow: check_claim_guard takes no connection
  // from its caller and would go on answering Busy where Stale is expected.
  end_outage();
  EXPECT_EQ(no_connection.kind, q::ClaimGuardOutcome::Kind::Busy);
  EXPECT_EQ(no_connection.text.rfind("timed out waiting for connection", 0), 0u) << no_connection.text;

  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {id});
  EXPECT_FALSE(holds(g));
  EXPECT_EQ(q::check_claim_guard(g).kind, q::ClaimGuardOutcome::Kind::Stale);
  // The version goes back to 1 so that the expired lease is the one remaining reason for refusal.
  exec("UPDATE files SET state_version = 1 WHERE id = ?1", {id});
  expire_lease(id);
  EXPECT_FALSE(holds(g));

  // A removal guard for a file in pending_delete at the observed version.
  int64_t r = file("b.txt", 1, "pending_delete");
  exec("UPDATE files SET status = 'pending_delete' WHERE id = ?1", {r});
  auto cands = q::select_claimable_tasks(conn(), "pending_delete", "t.file_id = " + std::to_string(r), 1);
  // The file is in pending_delete and not yet deleted, so the claim stops at processing_delete
  // even with the last argument true. For a file already marked deleted the same call moves the
  // task straight to committing, and this guard would not match.
  auto rc = q::claim_batch(conn(), *cands, true)->front().claim;
  EXPECT_TRUE(holds({std::nullopt, rc.claim_id, r, rc.attempt_id, 1, true, FtsTaskStatus::ProcessingDelete}));

  EXPECT_EQ(q::classify_db_error(sql::DbError::sqlite(5, "database is locked")).kind, q::DbErrorClass::Kind::Busy);
  // 262 is an extended SQLite code, 6 + 256, whose low byte is SQLITE_LOCKED. Comparing the whole
  // number with the primary codes 5 and 6 would miss it and class a passing lock as a lasting
  // error.
  EXPECT_EQ(q::classify_db_error(sql::DbError::sqlite(262, "")).kind, q::DbErrorClass::Kind::Busy);
  EXPECT_EQ(q::classify_db_error(sql::DbError::sqlite(1, "no such table")).kind, q::DbErrorClass::Kind::Other);
}

// The guards of a batch of writes are checked in one statement: each answer is the one its own
// check gives, in the batch's order, whatever the other guards of the batch are.
TEST_F(Probe, BatchClaimGuardsAnswerEachGuardAsItsOwnCheck) {
  auto guard = [](int64_t id, const q::TaskClaim& c) {
    return q::ClaimGuard{std::nullopt, c.claim_id, id, c.attempt_id, 1, false, FtsTaskStatus::Processing};
  };
  // Each refused guard fails for a different reason: attempt, claim id, file version, lease, task
  // status or missing task.
  std::vector<q::ClaimGuard> guards;
  const int64_t current = file("current.txt");
  guards.push_back(guard(current, claim(current)));
  const int64_t superseded = file("superseded.txt");
  guards.push_back(guard(superseded, claim(superseded)));
  guards.back().attempt_id += 1;
  const int64_t other_claim = file("other_claim.txt");
  guards.push_back(guard(other_claim, claim(other_claim)));
  guards.back().claim_id = q::new_claim_id();
  const int64_t moved_on = file("moved_on.txt");
  guards.push_back(guard(moved_on, claim(moved_on)));
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {moved_on});
  const int64_t expired = file("expired.txt");
  guards.push_back(guard(expired, claim(expired)));
  expire_lease(expired);
  const int64_t committing = file("committing.txt");
  guards.push_back(guard(committing, claim(committing)));
  exec("UPDATE file_fts_tasks SET status = 'committing' WHERE file_id = ?1", {committing});
  const int64_t also_current = file("also_current.txt");
  guards.push_back(guard(also_current, claim(also_current)));
  guards.push_back(guards.front());  // no such task
  guards.back().file_id = 987654;

  const auto batch = q::check_claim_guards(guards);
  ASSERT_EQ(batch.size(), guards.size());
  using K = q::ClaimGuardOutcome::Kind;
  // The second accepted guard stands at index 6, behind five refused ones. If answers were
  // returned without the refused entries, or in the database's row order, they would no longer
  // line up with their guards.
  const K expected[] = {K::Accepted, K::Stale, K::Stale, K::Stale, K::Stale, K::Stale, K::Accepted, K::Stale};
  for (std::size_t i = 0; i < guards.size(); ++i) {
    EXPECT_EQ(batch[i].kind, expected[i]) << "guard " << i;
    EXPECT_EQ(batch[i].kind, q::check_claim_guard(guards[i]).kind) << "guard " << i;
  }

  // Without a connection no guard could be checked: every write is refused as busy.
  begin_outage();
  const auto no_connection = q::check_claim_guards(guards);
  end_outage();
  ASSERT_EQ(no_connection.size(), guards.size());
  for (const auto& o : no_connection) EXPECT_EQ(o.kind, K::Busy);
}

// The writer requeues idle tasks but must not take a task from its worker or retry a panic on
// unchanged content. An empty list of ids is a successful job.
TEST_F(Probe, TaskWriterQueuesPendingTasksAndKeepsClaims) {
  EXPECT_TRUE(q::run_insert_pending_sync(dir, {}, "scan").ok());
  int64_t idle = file("a.txt", 3, "done", "scan_modified");
  int64_t busy = file("b.txt");
  auto c = claim(busy);
  int64_t panic = file("c.txt", 4, "failed");
  exec("UPDATE file_fts_tasks SET failure_code = 'FTS_EXTRACTION_PANIC', failure_state_version = 4, error = 'boom' "
       "WHERE file_id = ?1",
       {panic});
  // Both panics were recorded at version 4. c.txt is still at 4 and stays failed with its error;
  // d.txt has moved to 5, so it may be tried again and its failure code is cleared.
  int64_t old_panic = file("d.txt", 5, "failed");
  exec("UPDATE file_fts_tasks SET failure_code = 'FTS_EXTRACTION_PANIC', failure_state_version = 4, error = 'boom' "
       "WHERE file_id = ?1",
       {old_panic});
  // idle is listed twice on purpose: a repeated id must not fail the job.
  auto s = q::run_insert_pending_sync(dir, {idle, busy, panic, old_panic, idle}, "scan");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(task_status(idle), "pending");
  // Queueing with scan does not overwrite the stored scan_modified, so the record that the content
  // changed survives a later plain scan.
  EXPECT_EQ(col(idle, "source"), "scan_modified");
  EXPECT_EQ(col(idle, "observed_file_state_version"), "3");
  EXPECT_EQ(task_status(busy), "processing");
  EXPECT_EQ(col(busy, "claim_id"), c.claim_id);
  // A claimed task keeps its status and claim. The dirty flag alone records that new work arrived
  // while it was being processed.
  EXPECT_EQ(col(busy, "dirty"), "1");
  EXPECT_EQ(task_status(panic), "failed");
  EXPECT_EQ(col(panic, "error"), "boom");
  EXPECT_EQ(task_status(old_panic), "pending");
  EXPECT_EQ(col(old_panic, "failure_code"), "NULL");

  // A file id without a file row fails the whole job: nothing of it is written.
  int64_t fresh = file("e.txt", 1, "done");
  auto bad = q::run_insert_pending_sync(dir, {fresh, 424242}, "manual_rebuild");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("FOREIGN KEY"), std::string::npos) << bad.error();
  // fresh comes before the bad id in the list, so still being done shows that its own update was
  // undone or not made.
  EXPECT_EQ(task_status(fresh), "done");
}

}  // namespace
}  // namespace fts_queue_test
