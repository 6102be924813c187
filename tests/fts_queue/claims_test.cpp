// Enqueue, claim, the claim-fenced moves and their stale answers, on the program's schema.
#include <array>
#include <functional>
#include <set>

#include "fixture.h"
#include "ocr/store.h"

namespace fts_queue_test {
namespace {

using Queue = QueueDb;

// Merging is not simply last-wins. A stored scan_modified survives a later manual_reanalysis, yet
// gives way to watcher_content_changed, which in turn survives a reconcile request. With nothing
// stored, the requested source is taken as it is.
TEST(Sources, MergeKeepsAContentChangeAgainstLaterRequests) {
  struct Case {
    std::optional<std::string> stored;
    const char* requested;
    const char* merged;
  } cases[] = {{"scan_modified", "manual_reanalysis", "scan_modified"},
               {"manual_reanalysis", "scan_modified", "scan_modified"},
               {"scan_modified", "watcher_content_changed", "watcher_content_changed"},
               {"watcher_content_changed", "directory_membership_reconcile", "watcher_content_changed"},
               {std::nullopt, "", ""},
               {"scan", "ocr_projection", "ocr_projection"}};
  for (const auto& c : cases) EXPECT_EQ(q::merge_task_source(c.stored, c.requested), c.merged) << c.requested;
  // Status parsing is case-sensitive and never fails: "Processing" with a capital is unknown and
  // reads as Pending, just like any other unknown text tried here. The storage class test further
  // down relies on that fallback for its 'weird' status.
  EXPECT_EQ(q::parse_fts_task_status("pending_delete"), FtsTaskStatus::PendingDelete);
  EXPECT_EQ(q::parse_fts_task_status("Processing"), FtsTaskStatus::Pending);
  EXPECT_EQ(q::parse_fts_task_status(""), FtsTaskStatus::Pending);
}

// Fields are split at colons and only the third counts, so "a:b:7:x" gives 7. The whole field must
// be a number: a trailing space or a lone sign gives no version. 9223372036854775808 is one above
// the int64 maximum and gives none, while the minimum is still accepted.
TEST(Hash, DictionaryVersionIsTheThirdFieldAsASignedDecimal) {
  struct Case {
    const char* hash;
    std::optional<int64_t> version;
  } cases[] = {{"a:b:17", 17},        {"a:b:+5", 5},  {"a:b:-3:tail", -3}, {"a:b:7:x", 7},
               {"a:b", std::nullopt}, {"a:b:x17", std::nullopt},           {"a:b:-", std::nullopt},
               {"a:b:", std::nullopt}, {"a:b:9223372036854775808", std::nullopt},
               {"a:b:-9223372036854775808", INT64_MIN}, {"a:b:1 ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(q::hash_dict_version(c.hash), c.version) << c.hash;
}

// Follows one task through claim, a second enqueue, commit and settlement. The enqueue may only
// mark the running task dirty; it is the settlement that sees the mark and sends the task back to
// pending instead of done.
TEST_F(Queue, EnqueueOfAProcessingTaskKeepsItsClaimAndItsSettlementRequeues) {
  int64_t id = file("a.txt");
  auto c = claim(id);
  EXPECT_EQ(task_status(id), "processing");
  EXPECT_EQ(c.claim_id.size(), 32u);
  EXPECT_EQ(col(id, "lease_owner"), "fts-worker-pool");
  // The lease end is kept so the check after the enqueue can show that queueing again neither
  // shortens nor extends the worker's lease.
  const std::string lease = col(id, "lease_expires_at");

  // The file moves to version 2 while the claim was taken at version 1, so the content being
  // committed is already out of date when it is settled.
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {id});
  ASSERT_TRUE(q::enqueue_task(conn(), id, dir, "scan_modified", 200, 2).ok());
  EXPECT_EQ(task_status(id), "processing");
  EXPECT_EQ(col(id, "claim_id"), c.claim_id);
  EXPECT_EQ(col(id, "lease_expires_at"), lease);
  EXPECT_EQ(col(id, "dirty"), "1");
  EXPECT_EQ(col(id, "source"), "scan_modified");

  // Dirt does not make a claim stale at this step: the worker may still move to committing, and
  // the decision falls at settlement.
  ASSERT_TRUE(q::claim_committing(conn(), dir, c).ok());
  auto n = q::settle_commit_batch(conn(), {q::ContentCommit{"new:h:9", c}}, 300);
  ASSERT_TRUE(n.ok()) << n.error();
  // The batch counts the task as settled although it went back to the queue, so this number must
  // not be read as the number of tasks that became done.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(task_status(id), "pending");
  EXPECT_EQ(col(id, "dirty"), "0");
  EXPECT_EQ(col(id, "claim_id"), "NULL");
  EXPECT_EQ(col(id, "hash"), "old:h:1");  // the content of the old version stays named
  // The revision stays at its starting value along with the hash. Recording "new:h:9" here would
  // name content that belongs to version 1 while the file is at version 2.
  EXPECT_EQ(col(id, "content_revision"), "0");
  // The requeued task carries the file's present version, so the next claim is taken against
  // version 2.
  EXPECT_EQ(col(id, "observed_file_state_version"), "2");
}

// A settled task has no claim to protect, so an enqueue resets it in place. What describes the
// last failure and the visibility goes; what describes the indexed content and the attempt history
// stays.
TEST_F(Queue, EnqueueOfASettledTaskClearsClaimErrorsAndVisibility) {
  int64_t id = file("a.txt", 1, "failed");
  exec("UPDATE file_fts_tasks SET error = 'e', failure_code = 'X', hash = 'keep', attempt_id = 4 WHERE file_id = ?1",
       {id});
  ASSERT_TRUE(q::enqueue_task(conn(), id, dir, "directory_membership_reconcile", 200, 1).ok());
  EXPECT_EQ(task_status(id), "pending");
  for (const char* c : {"error", "failure_code", "metadata_visible_at", "metadata_visible_state_version"})
    EXPECT_EQ(col(id, c), "NULL") << c;
  // The enqueue time passed above, 200, becomes the moment visibility was requested, while the
  // visible columns themselves are emptied until that is done again.
  EXPECT_EQ(col(id, "metadata_visible_requested_at"), "200");
  EXPECT_EQ(col(id, "hash"), "keep");
  // The attempt number goes on from 4 rather than starting over. Claims are matched on it, so a
  // restart could let a number from an earlier attempt come round again.
  EXPECT_EQ(col(id, "attempt_id"), "4");
}

// Pages are ordered by update time and then by file id. The three tasks that must be left out sit
// at 150, between the pages' rows, so a missing filter would show up as an extra row in the second
// page.
TEST_F(Queue, ClaimWindowPagesByAgeAndLeavesUnclaimableTasksOut) {
  int64_t a = file("a.txt", 1, "pending", "scan", 100);
  int64_t b = file("b.txt", 1, "pending", "scan", 100);
  int64_t c = file("c.txt", 1, "pending", "scan", 200);
  int64_t hidden = file("d.txt", 1, "pending", "scan", 150);
  // Pending alone is not enough: a task whose metadata is not visible yet is left out of the
  // window.
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL WHERE file_id = ?1", {hidden});
  int64_t gone = file("e.txt", 1, "pending", "scan", 150);
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {gone});
  int64_t image = file("f.png", 1, "pending", "scan", 150);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {image});

  // The newest marker fixes the upper end of the walk before paging starts. The result wraps an
  // optional, hence the two dereferences: one for the call, one for a queue that may have nothing
  // pending.
  auto top = q::newest_pending_marker(conn());
  ASSERT_TRUE(top.ok() && *top);
  EXPECT_EQ(**top, (q::WindowMarker{200, c}));
  // No lower marker means start at the oldest. The limit of 2 cuts the page after a and b, which
  // share time 100 and are told apart by id alone.
  auto first = q::claim_candidates(conn(), std::nullopt, 200, c, 2);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].file_id, a);
  EXPECT_EQ((*first)[1].file_id, b);
  EXPECT_FALSE((*first)[0].needs_metadata_visibility);
  // The lower marker is exclusive and the upper one inclusive: starting after {100, b} skips both
  // rows at 100 and still returns c, which is itself the upper end {200, c}.
  auto next = q::claim_candidates(conn(), q::WindowMarker{100, b}, 200, c, 10);
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].file_id, c);
}

// Candidates are read first and claimed later, so the claim has to compare each one with the rows
// again. Each of the three differs in another way: the task's source, the file's version, and the
// version held in the candidate itself.
TEST_F(Queue, ClaimSkipsCandidatesThatChangedSinceTheyWereRead) {
  int64_t a = file("a.txt");
  int64_t b = file("b.txt");
  int64_t c = file("c.txt");
  auto cands = q::claim_candidates(conn(), std::nullopt, 100, c, 10);
  ASSERT_TRUE(cands.ok());
  ASSERT_EQ(cands->size(), 3u);
  exec("UPDATE file_fts_tasks SET source = 'manual_reanalysis' WHERE file_id = ?1", {a});
  exec("UPDATE files SET state_version = 5 WHERE id = ?1", {b});
  (*cands)[2].observed_file_state_version.reset();
  // A candidate that no longer matches is dropped from the answer rather than reported as an
  // error, so callers must look at which claims came back and not only at ok().
  auto claimed = q::claim_batch(conn(), *cands, true);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_TRUE(claimed->empty());
  for (int64_t id : {a, b, c}) EXPECT_EQ(task_status(id), "pending");

  // Two claims in a row raise the attempt by two.
  auto first = claim(c);
  // The release gives the task back but does not lower its attempt number, which is why the next
  // claim is the second attempt and not the first again.
  ASSERT_TRUE(q::release_claimed_task(conn(), first).ok());
  auto second = claim(c);
  EXPECT_EQ(second.attempt_id, 2);
  EXPECT_NE(first.claim_id, second.claim_id);
}

// A claim is recognised by claim id and attempt number together, and only while its lease runs.
// The two copies each change one of those fields; the part after expire_lease keeps both right and
// lets the time run out.
TEST_F(Queue, StaleClaimsAnswerStaleOrChangeNothing) {
  int64_t id = file("a.txt");
  auto c = claim(id);
  q::TaskClaim old = c;
  old.attempt_id -= 1;
  q::TaskClaim other = c;
  other.claim_id = std::string(32, '0');
  for (const auto& stale : {old, other}) {
    // The moves answer in two styles. Committing, finishing as done and requeueing return
    // FTS_STALE_CLAIM as an error; failing, releasing and the pipeline finish succeed with false,
    // so those callers must read the value as well as ok().
    EXPECT_EQ(q::claim_committing(conn(), dir, stale).error(), "FTS_STALE_CLAIM");
    EXPECT_EQ(q::finish_task_done(conn(), dir, stale, "x").error(), "FTS_STALE_CLAIM");
    EXPECT_EQ(q::requeue_claimed(conn(), stale).error(), "FTS_STALE_CLAIM");
    EXPECT_FALSE(*q::mark_claimed_failed(conn(), stale, "boom"));
    EXPECT_FALSE(*q::release_claimed_task(conn(), stale));
    EXPECT_FALSE(*q::finish_claimed_tasks(conn(), {stale, FtsTaskStatus::Done}, std::nullopt));
    // The lease lookup has a third style: an empty optional inside a successful result.
    EXPECT_FALSE(q::live_lease_count(conn(), stale)->has_value());
  }
  // For a live claim the value that comes back equals the file's id, so it is not to be used as a
  // number of leases.
  EXPECT_EQ(**q::live_lease_count(conn(), c), id);
  // A clean task that is not a current manual rebuild cannot be requeued.
  EXPECT_EQ(q::requeue_claimed(conn(), c).error(), "FTS_STALE_CLAIM");
  // After all refused calls the row must still belong to the real claim; a stale worker that could
  // alter it would take the task away from the one now holding it.
  EXPECT_EQ(task_status(id), "processing");
  EXPECT_EQ(col(id, "claim_id"), c.claim_id);

  // From here the claim id and attempt are correct and only the time is wrong, which shows that
  // the lease end is checked by the moves themselves.
  expire_lease(id);
  EXPECT_EQ(q::claim_committing(conn(), dir, c).error(), "FTS_STALE_CLAIM");
  EXPECT_FALSE(*q::mark_claimed_failed(conn(), c, "late"));
  EXPECT_FALSE(*q::release_claimed_task(conn(), c));
  EXPECT_FALSE(q::live_lease_count(conn(), c)->has_value());
  // An expired lease does not change the row by itself: the task stays processing, and the late
  // failure text must not have been stored.
  EXPECT_EQ(task_status(id), "processing");
  EXPECT_EQ(col(id, "error"), "NULL");
}

// The skip goes from processing straight to done without passing through committing. It writes the
// hash and revision on the task and copies the hash's third field, 7 for "abc:12:7", to the file's
// dict_version.
TEST_F(Queue, ClaimAwareSkipFinishesDoneAndRecordsTheDictionaryVersion) {
  int64_t id = file("a.txt");
  auto c = claim(id);
  ASSERT_TRUE(q::finish_task_done(conn(), dir, c, "abc:12:7").ok());
  EXPECT_EQ(task_status(id), "done");
  EXPECT_EQ(col(id, "hash"), "abc:12:7");
  // This is the same revision that the reset test below treats as current, so the two tests have
  // to change together if the value does.
  EXPECT_EQ(col(id, "content_revision"), "4295032833");
  EXPECT_EQ(col(id, "claim_id"), "NULL");
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {id}), 7);

  // A hash without a readable third field finishes and leaves the version.
  int64_t other = file("b.txt");
  auto d = claim(other);
  // The version is set to 3 beforehand so that a write of zero or null for the unreadable field
  // "x7" would be noticed.
  exec("UPDATE files SET dict_version = 3 WHERE id = ?1", {other});
  ASSERT_TRUE(q::finish_task_done(conn(), dir, d, "abc:12:x7").ok());
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {other}), 3);

  // A dirty task is stale for the skip and stays as it is.
  int64_t dirty = file("c.txt");
  auto e = claim(dirty);
  // The dirty mark is written directly, without an enqueue, so it is the only thing that differs
  // from the successful skip above.
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {dirty});
  EXPECT_EQ(q::finish_task_done(conn(), dir, e, "abc:12:7").error(), "FTS_STALE_CLAIM");
  EXPECT_EQ(task_status(dirty), "processing");
  EXPECT_EQ(col(dirty, "dirty"), "1");
  // The refusal must also close its transaction. The connection is used on after a stale answer,
  // and one left inside a transaction would hold back every later write made through it.
  EXPECT_TRUE(conn().is_autocommit());
}

// Requeueing a live claim needs a reason: a manual rebuild or a dirty mark. A clean task with an
// ordinary source is refused, as the stale claim test shows.
TEST_F(Queue, RequeueTakesManualRebuildsAndDirtyTasksBack) {
  int64_t rebuild = file("a.txt", 1, "pending", "manual_rebuild");
  auto c = claim(rebuild);
  ASSERT_TRUE(q::requeue_claimed(conn(), c).ok());
  EXPECT_EQ(task_status(rebuild), "pending");
  // The source changes to the retry name on the way back, so a rebuild that was requeued can be
  // told from one that has not run yet.
  EXPECT_EQ(col(rebuild, "source"), "manual_rebuild_retry");
  EXPECT_EQ(col(rebuild, "claim_id"), "NULL");

  int64_t dirty = file("b.txt");
  auto d = claim(dirty);
  exec("UPDATE files SET state_version = 4 WHERE id = ?1", {dirty});
  ASSERT_TRUE(q::enqueue_task(conn(), dirty, dir, "watcher_content_changed", 300, 4).ok());
  ASSERT_TRUE(q::requeue_claimed(conn(), d).ok());
  // For a dirty task the requeue keeps the source and version that the enqueue stored, here
  // version 4, and clears the mark so the next claim starts clean.
  EXPECT_EQ(col(dirty, "source"), "watcher_content_changed");
  EXPECT_EQ(col(dirty, "observed_file_state_version"), "4");
  EXPECT_EQ(col(dirty, "dirty"), "0");
}

// Where a task goes when its worker gives up depends on three things: whether it is dirty, whether
// the file is deleted, and whether the task was processing or committing.
TEST_F(Queue, FailureAndReleaseHonourDirtAndTheFileState) {
  int64_t clean = file("a.txt");
  auto c = claim(clean);
  ASSERT_TRUE(*q::mark_claimed_failed(conn(), c, "extract failed"));
  EXPECT_EQ(task_status(clean), "failed");
  EXPECT_EQ(col(clean, "error"), "extract failed");
  EXPECT_EQ(col(clean, "lease_expires_at"), "NULL");

  int64_t dirty = file("b.txt");
  auto d = claim(dirty);
  // Dirt and a newer file version together mean the failure belongs to old content, so it must not
  // be recorded against the new.
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {dirty});
  exec("UPDATE files SET state_version = 3 WHERE id = ?1", {dirty});
  // The answer is true although the task did not become failed: it says that the claim was live
  // and was given up, not which status followed.
  ASSERT_TRUE(*q::mark_claimed_failed(conn(), d, "extract failed"));
  EXPECT_EQ(task_status(dirty), "pending");
  EXPECT_EQ(col(dirty, "error"), "NULL");
  // The version 3 comes from the file row at this moment, since the task row itself was never told
  // about it.
  EXPECT_EQ(col(dirty, "observed_file_state_version"), "3");

  int64_t gone = file("c.txt");
  // The deletion counts here because the task had reached committing. The same deletion under a
  // merely processing task, at the end of this test, leads to pending instead.
  auto g = committing(gone);
  exec("UPDATE files SET status = 'deleted', state_version = 8 WHERE id = ?1", {gone});
  ASSERT_TRUE(*q::release_claimed_task(conn(), g));
  EXPECT_EQ(task_status(gone), "pending_delete");
  EXPECT_EQ(col(gone, "observed_file_state_version"), "8");

  int64_t moved = file("d.txt");
  auto m = claim(moved);
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {moved});
  ASSERT_TRUE(*q::release_claim_pooled(m));
  EXPECT_EQ(task_status(moved), "pending");  // a released processing task is always pending
}

// A panic is settled from outside the extraction, with the version that was being extracted and an
// incident id. The failure is recorded only while the claim is live and the task is clean.
TEST_F(Queue, AnExtractionPanicFailsTheTaskWithItsIncidentUnlessTheTaskMovedOn) {
  int64_t a = file("a.txt", 4);
  auto c = claim(a);
  ASSERT_TRUE(q::settle_extraction_panic(conn(), c, 4, "fts-extract-1").ok());
  EXPECT_EQ(task_status(a), "failed");
  EXPECT_EQ(col(a, "error"), "FTS_EXTRACTION_PANIC");
  EXPECT_EQ(col(a, "failure_code"), "FTS_EXTRACTION_PANIC");
  EXPECT_EQ(col(a, "failure_incident_id"), "fts-extract-1");
  // The failure keeps the version it happened at, so it can be tied to the content that caused it.
  EXPECT_EQ(col(a, "failure_state_version"), "4");
  EXPECT_EQ(col(a, "claim_id"), "NULL");
  // Settled again (a claim that is gone now) changes nothing and is no failure.
  ASSERT_TRUE(q::settle_extraction_panic(conn(), c, 4, "fts-extract-2").ok());
  EXPECT_EQ(col(a, "failure_incident_id"), "fts-extract-1");

  // Queued again while it was extracted: back to the queue with the new version, no failure.
  int64_t b = file("b.txt", 4);
  auto d = claim(b);
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {b});
  // The extraction ran on version 4 and the file is now at 6. The settlement still passes 4, but
  // the task has to come back with 6.
  exec("UPDATE files SET state_version = 6 WHERE id = ?1", {b});
  ASSERT_TRUE(q::settle_extraction_panic(conn(), d, 4, "fts-extract-3").ok());
  EXPECT_EQ(task_status(b), "pending");
  EXPECT_EQ(col(b, "failure_incident_id"), "NULL");
  EXPECT_EQ(col(b, "observed_file_state_version"), "6");
}

// The count of deaths lives on the task row and survives both the requeue and the next claim,
// which is how three deaths under three different claims add up.
TEST_F(Queue, AnActorDeathRequeuesTheTaskAndFailsItAtTheThirdInARow) {
  int64_t a = file("a.txt");
  // Deaths 1 and 2 store counts 1 and 2 and leave the task pending, so the next round can claim
  // it. The third fails it with the exhausted error.
  for (int death = 1; death <= 3; ++death) {
    auto c = claim(a);
    auto action = q::settle_actor_death(conn(), c);
    ASSERT_TRUE(action.ok()) << action.error();
    if (death < 3) {
      EXPECT_EQ(*action, q::ActorDeadAction::Requeued);
      EXPECT_EQ(task_status(a), "pending");
      EXPECT_EQ(col(a, "error"), "NULL");
      EXPECT_EQ(col(a, "actor_dead_failures"), std::to_string(death));
    } else {
      EXPECT_EQ(*action, q::ActorDeadAction::FailedRetryExhausted);
      EXPECT_EQ(task_status(a), "failed");
      EXPECT_EQ(col(a, "error"), "LUMBRA_ACTOR_DEAD_RETRY_EXHAUSTED");
    }
    // Both outcomes give up the claim; a task left with the dead actor's claim would have to wait
    // for the lease to run out.
    EXPECT_EQ(col(a, "claim_id"), "NULL");
  }
  struct Case {
    const char* name;
    std::function<q::TaskClaim(int64_t)> setup;
    const char* status;
    q::ActorDeadAction action;
  };
  const std::vector<Case> cases = {
      // A dirty task starts counting again.
      {"dirty", [&](int64_t id) {
         auto c = claim(id);
         // The count is set to 2 so that this death would be the third and fail the task if the
         // dirty mark did not take precedence.
         exec("UPDATE file_fts_tasks SET dirty = 1, actor_dead_failures = 2 WHERE file_id = ?1", {id});
         return c;
       }, "pending", q::ActorDeadAction::Requeued},
      // A committing task whose file was deleted meanwhile goes on to its removal.
      {"deleted", [&](int64_t id) {
         auto c = committing(id);
         exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {id});
         return c;
       }, "pending_delete", q::ActorDeadAction::Requeued},
      // A lease that ran out is not this settlement's any more.
      {"expired", [&](int64_t id) {
         auto c = claim(id);
         expire_lease(id);
         return c;
       }, "processing", q::ActorDeadAction::StaleNoop},
  };
  // Each case gets its own file, named after the case. The query below finds the dirty one again
  // by that name.
  for (const auto& k : cases) {
    int64_t id = file(std::string(k.name) + ".txt");
    auto c = k.setup(id);
    auto action = q::settle_actor_death(conn(), c);
    ASSERT_TRUE(action.ok()) << k.name << ": " << action.error();
    EXPECT_EQ(*action, k.action) << k.name;
    EXPECT_EQ(task_status(id), k.status) << k.name;
  }
  // The count must be back at 0 and not merely below the limit, since new content gets its full
  // number of tries.
  EXPECT_EQ(i64("SELECT t.actor_dead_failures FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE f.filename = "
                "'dirty.txt'"),
            0);
}

// Asking for Done is a request: a clean task gets it, while a dirty one goes back to pending and
// the call still answers true.
TEST_F(Queue, PipelineFinishReturnsChangedFilesToTheQueue) {
  int64_t a = file("a.txt");
  auto c = claim(a);
  ASSERT_TRUE(*q::finish_claimed_tasks(conn(), {c, FtsTaskStatus::Done}, std::string("note")));
  EXPECT_EQ(task_status(a), "done");
  // The optional text goes to the error column even when the task ends as done, so a filled error
  // does not by itself mean failure.
  EXPECT_EQ(col(a, "error"), "note");

  int64_t b = file("b.txt");
  auto d = committing(b);
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {b});
  ASSERT_TRUE(*q::finish_claimed_tasks_pooled({d, FtsTaskStatus::Done}));
  EXPECT_EQ(task_status(b), "pending");
  EXPECT_EQ(col(b, "dirty"), "0");
}

// Every kind of claimed task is set up here with a lease that has not run out, because the reset
// must not wait for leases: it returns each row to the waiting state that fits it.
TEST_F(Queue, ResetEndsEveryLease) {
  int64_t proc = file("a.txt");
  claim(proc);
  int64_t commit0 = file("b.txt");
  committing(commit0);
  int64_t commit_current = file("c.txt");
  committing(commit_current);
  // The only difference from the task before it is the revision, which decides whether an
  // interrupted commit has its revision set to -1 or left alone.
  exec("UPDATE file_fts_tasks SET content_revision = 4295032833 WHERE file_id = ?1", {commit_current});
  int64_t removal = file("d.txt", 1, "pending_delete");
  exec("UPDATE files SET status = 'active' WHERE id = ?1", {removal});  // not deleted: stays processing_delete
  claim(removal);
  ASSERT_EQ(task_status(removal), "processing_delete");
  int64_t deleted = file("e.txt");
  committing(deleted);
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {deleted});

  ASSERT_TRUE(q::reset_processing_tasks().ok());
  EXPECT_EQ(task_status(proc), "pending");
  // The interrupted commit started from revision 0 and ends at -1, so it can be told from a task
  // whose revision was never touched.
  EXPECT_EQ(col(commit0, "content_revision"), "-1");
  EXPECT_EQ(col(commit_current, "content_revision"), "4295032833");
  // A removal goes back to waiting for removal even though its file is active: the task's own
  // status decides here, whereas for the committing task after it the file's status does.
  EXPECT_EQ(task_status(removal), "pending_delete");
  EXPECT_EQ(task_status(deleted), "pending_delete");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE claim_id IS NOT NULL OR lease_expires_at IS NOT NULL"), 0);
  // Each task was claimed once, so a minimum of 1 shows that the reset keeps the attempt numbers.
  EXPECT_EQ(i64("SELECT MIN(attempt_id) FROM file_fts_tasks"), 1);
}

// A reanalysis takes one of three ways: a document's task is queued again at the same version, an
// image's file gets a new version, and a running task is only marked dirty. The refused requests
// at the end must wake nobody.
TEST_F(Queue, ReanalysisQueuesDocumentsAndBumpsImages) {
  namespace ocr = tessaro_lib::ocr::runtime;
  (void)ocr::wait_for_work(std::chrono::milliseconds(0));
  int64_t doc = file("a.txt", 1, "done");
  std::vector<std::string> wakes;
  ASSERT_TRUE(q::reanalyze_file(doc, [&] { wakes.push_back("doc"); }).ok());
  // Polling with no wait uses up the wake as well as reading it; the poll before the first request
  // emptied it, so this one can only come from the document.
  EXPECT_TRUE(ocr::wait_for_work(std::chrono::milliseconds(0)));
  EXPECT_EQ(task_status(doc), "pending");
  EXPECT_EQ(col(doc, "source"), "manual_reanalysis");
  // Unlike a plain enqueue, which empties this column, the reanalysis of a document leaves its
  // metadata visible: 50 is the value the fixture wrote.
  EXPECT_EQ(col(doc, "metadata_visible_at"), "50");
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {doc}), 1);

  int64_t png = file("b.png", 2, "done", "scan_modified");
  // The extension is upper case and the file cannot be analysed as text, so the image must be
  // recognised whatever the case of its extension.
  exec("UPDATE files SET can_analyze = 0, extension = 'PNG' WHERE id = ?1", {png});
  ASSERT_TRUE(q::reanalyze_file(png, [&] { wakes.push_back("png"); }).ok());
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {png}), 3);
  // File and task move from version 2 to 3 together. If only the file moved, the task would look
  // out of date to a claim.
  EXPECT_EQ(col(png, "observed_file_state_version"), "3");
  EXPECT_EQ(col(png, "source"), "scan_modified");
  EXPECT_EQ(col(png, "metadata_visible_at"), "NULL");

  int64_t busy = file("c.txt");
  auto c = claim(busy);
  ASSERT_TRUE(q::reanalyze_file(busy, [&] { wakes.push_back("busy"); }).ok());
  EXPECT_EQ(task_status(busy), "processing");
  EXPECT_EQ(col(busy, "claim_id"), c.claim_id);
  EXPECT_EQ(col(busy, "dirty"), "1");

  // Uses up the wake left by the image and the busy document. Without this poll the false expected
  // further down could not be tied to the refused requests.
  EXPECT_TRUE(ocr::wait_for_work(std::chrono::milliseconds(0)));
  int64_t removal = file("d.txt", 1, "pending_delete");
  // A task that is on its way to removal cannot be queued for analysis; doing so would overwrite
  // the pending removal.
  EXPECT_EQ(q::reanalyze_file(removal, [&] { wakes.push_back("removal"); }).error(), "FTS_REANALYZE_DELETE_IN_FLIGHT");
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {removal});
  EXPECT_EQ(q::reanalyze_file(removal, nullptr).error(), "Query returned no rows");
  EXPECT_FALSE(ocr::wait_for_work(std::chrono::milliseconds(0)));
  // The callback ran once for each accepted request, the busy one included, and not for the
  // refused one.
  EXPECT_EQ(wakes, (std::vector<std::string>{"doc", "png", "busy"}));
}

// One call takes a whole page of ids and skips what does not qualify, here an image and the id 999
// that no inserted file has, without failing the rest.
TEST_F(Queue, VersionBumpEnqueueWorksOnWholePages) {
  int64_t a = file("a.txt", 1, "done");
  int64_t b = file("b.txt", 1, "done", "manual_rebuild");
  int64_t image = file("c.png", 1, "done");
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {image});
  std::chrono::nanoseconds spent{0};
  ASSERT_TRUE(q::enqueue_with_state_bump(conn(), dir, 500, spent, {a, b, image, 999}).ok());
  EXPECT_GT(spent.count(), 0);
  for (int64_t id : {a, b}) {
    EXPECT_EQ(task_status(id), "pending");
    // The rebuild source of b is replaced as well, since a settled task has no running work whose
    // source would need keeping.
    EXPECT_EQ(col(id, "source"), "watcher_content_changed");
    EXPECT_EQ(col(id, "observed_file_state_version"), "2");
  }
  EXPECT_EQ(task_status(image), "done");
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {image}), 1);
  // Nothing of another directory changes.
  ASSERT_TRUE(q::enqueue_with_state_bump(conn(), dir + 1, 600, spent, {a}).ok());
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {a}), 2);
}

// Unknown status text and null versions are readable values, while text in an integer column is
// not. The first half shows what a read tolerates, the second what ends it.
TEST_F(Queue, ACandidateRowOfAnotherStorageClassFailsTheWholeRead) {
  int64_t a = file("a.txt");
  int64_t b = file("b.txt");
  exec("UPDATE file_fts_tasks SET status = 'weird', observed_file_state_version = NULL WHERE file_id = ?1", {a});
  // The status argument is matched against the stored text, so 'weird' finds its row, and only the
  // parsed status falls back to Pending.
  auto ok = q::select_claimable_tasks(conn(), "weird", "1=1", 10);
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].status, FtsTaskStatus::Pending);
  EXPECT_FALSE((*ok)[0].observed_file_state_version.has_value());
  EXPECT_FALSE((*ok)[0].claim_id.has_value());
  // Two such statuses in one walk: each reads its own rows.
  int64_t c = file("c.txt");
  exec("UPDATE file_fts_tasks SET status = 'odd', observed_file_state_version = NULL WHERE file_id = ?1", {c});
  const std::array<q::ClaimableWalk, 2> walks{q::ClaimableWalk{"weird", std::nullopt},
                                              q::ClaimableWalk{"odd", std::nullopt}};
  auto both = q::select_claimable_tasks(conn(), walks, "1=1", 10, false);
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  // Compared as a set, so the order of rows between the two walks is left open.
  EXPECT_EQ(std::set<int64_t>({(*both)[0].file_id, (*both)[1].file_id}), std::set<int64_t>({a, c}));

  // SQLite keeps text that is not a number as text even in an integer column, so this stores a
  // value that the typed read cannot take.
  exec("UPDATE file_fts_tasks SET dir_id = 'x' WHERE file_id = ?1", {b});
  auto bad = q::select_claimable_tasks(conn(), "pending", "1=1", 10);
  // The row is not skipped: a silent gap would hide a task that never gets claimed. The error kind
  // lets callers tell damaged data from a failed query.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_info().kind, tessaro_lib::support::DbKind::ColumnType) << bad.error();
}

// A task written without a claim: its guard holds while the row is unclaimed (pending, or done
// with its name not yet visible) at the attempt and version read, and the claim rounds leave it
// out while it is in flight.
TEST_F(Queue, UnclaimedGuardsAndTheInFlightExclusion) {
  const int64_t a = file("a.txt"), b = file("b.txt"), c = file("c.txt"), d = file("d.txt");
  const int64_t e = file("e.bin", 1, "done"), gone = file("f.bin", 1, "done");
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {gone});
  // The guard names what was read: the file, attempt 0 unless given, and version 1, which is the
  // version the fixture gives each of these files.
  auto guard = [&](int64_t id, int64_t attempt = 0) {
    return q::ClaimGuard{std::nullopt, "", id, attempt, 1, false, FtsTaskStatus::Processing};
  };
  auto pending_ids = [&](const std::string& held) {
    // The files to hold out are given as the text of a JSON array and stay in force on this
    // connection until the next call, so the read after it needs no list of its own.
    EXPECT_TRUE(q::hold_out_files(conn(), held).ok());
    auto cands = q::select_claimable_tasks(conn(), "pending", "1", 10, true);
    EXPECT_TRUE(cands.ok()) << cands.error();
    std::vector<int64_t> ids;
    for (const auto& r : cands.value_or({})) ids.push_back(r.file_id);
    return ids;
  };
  EXPECT_EQ(pending_ids("[" + std::to_string(b) + "]"), (std::vector<int64_t>{a, c, d}));
  // Each hold replaces the last one.
  EXPECT_EQ(pending_ids("[" + std::to_string(a) + "," + std::to_string(c) + "]"), (std::vector<int64_t>{b, d}));
  EXPECT_EQ(pending_ids(""), (std::vector<int64_t>{a, b, c, d}));

  const auto taken = claim(b);
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {c});
  // Only a and e hold. The guard for d expects attempt 1 where the row has 0, b has been claimed,
  // the file of c has moved to version 2, and the last file is deleted.
  const std::vector<q::ClaimGuard> guards{guard(a), guard(d, 1), guard(b), guard(c), guard(e), guard(gone)};
  const std::vector<bool> expected{true, false, false, false, true, false};
  auto held = q::claim_guards_hold(conn(), guards);
  // The answer is a variant whose other side is not a list of results, so it has to be tested
  // before it is read.
  auto* v = std::get_if<std::vector<bool>>(&held);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, expected);
  // A guard checked on its own (a worker's write) answers as it does in a batch.
  for (std::size_t i = 0; i < guards.size(); ++i) {
    auto alone = q::claim_guards_hold(conn(), {guards[i]});
    ASSERT_NE(std::get_if<std::vector<bool>>(&alone), nullptr) << "guard " << i;
    EXPECT_EQ(std::get<std::vector<bool>>(alone), std::vector<bool>{expected[i]}) << "guard " << i;
  }
  // The claim's own guard still holds beside them.
  auto own = q::claim_guards_hold(
      conn(), {guard(a), q::ClaimGuard{std::nullopt, taken.claim_id, b, taken.attempt_id, 1, false,
                                       FtsTaskStatus::Processing}});
  ASSERT_NE(std::get_if<std::vector<bool>>(&own), nullptr);
  EXPECT_EQ(std::get<std::vector<bool>>(own), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace fts_queue_test
