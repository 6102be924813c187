// Commit-batch settlement and revert, removal commits, on the program's schema.
#include "db_ops/files.h"
#include "fixture.h"
#include "fts_queue/task_writer.h"
#include "scanner/busy_writes.h"

namespace fts_queue_test {
namespace {

using Settle = QueueDb;
namespace fts = tessaro_lib::scanner::fts;

// The third field of the hash is the dictionary version: sha:4:17 stores 17 on the file. The time
// 777 becomes the moment the name was visible, and the claim is released in the same settlement.
TEST_F(Settle, ContentCommitFinishesWithHashRevisionAndDictionaryVersion) {
  int64_t id = file("a.txt", 1, "pending", "scan_modified");
  auto c = committing(id);
  auto n = q::settle_commit_batch(conn(), {q::ContentCommit{"sha:4:17", c}}, 777);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(task_status(id), "done");
  EXPECT_EQ(col(id, "hash"), "sha:4:17");
  EXPECT_EQ(col(id, "content_revision"), "4295032833");
  // scan_modified turns into physical_change_applied once the changed content is in the index. The
  // plain scan source of b.txt further down stays as it is.
  EXPECT_EQ(col(id, "source"), "physical_change_applied");
  EXPECT_EQ(col(id, "metadata_visible_at"), "777");
  EXPECT_EQ(col(id, "metadata_visible_state_version"), "1");
  EXPECT_EQ(col(id, "claim_id"), "NULL");
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {id}), 17);

  // An absent hash keeps the stored one; a third field that is not a number keeps dict_version.
  int64_t other = file("b.txt");
  auto d = committing(other);
  ASSERT_TRUE(q::settle_commit_batch(conn(), {q::ContentCommit{std::nullopt, d}}, 778).ok());
  EXPECT_EQ(col(other, "hash"), "old:h:1");
  EXPECT_EQ(col(other, "source"), "scan");
  // These files start with dict_version 0. The 1 matches the last field of the kept hash old:h:1.
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {other}), 1);

  // Settling again under the same claim changes nothing.
  EXPECT_EQ(*q::settle_commit_batch(conn(), {q::ContentCommit{"x:y:99", c}}, 900), 0u);
  EXPECT_EQ(*q::settle_commit_batch(conn(), {}, 900), 0u);
}

// The status in a MetadataCommit is where the task should end up. It is honoured when the file is
// still at the claimed version; otherwise the task goes back to pending so that the newer version
// gets written.
TEST_F(Settle, MetadataCommitRecordsVisibilityOnlyForAnUnchangedFile) {
  int64_t same = file("a.txt");
  int64_t changed = file("b.txt");
  // Rows from the fixture already count as visible. Without this reset the NULL expected for the
  // changed file could not show that nothing was recorded.
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  auto a = committing(same);
  auto b = committing(changed);
  // The version has to rise after the claim was taken, so that the entry in the batch describes
  // version 1 while the file is at 2.
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {changed});
  auto n = q::settle_commit_batch(
      conn(), {q::MetadataCommit{a, FtsTaskStatus::Pending}, q::MetadataCommit{b, FtsTaskStatus::Done}}, 640);
  ASSERT_TRUE(n.ok()) << n.error();
  // The count covers rows settled under their claim, including the one sent back to pending, and
  // is not a count of finished tasks.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(task_status(same), "pending");
  EXPECT_EQ(col(same, "metadata_visible_at"), "640");
  EXPECT_EQ(col(same, "metadata_visible_state_version"), "1");
  EXPECT_EQ(task_status(changed), "pending");
  EXPECT_EQ(col(changed, "metadata_visible_at"), "NULL");
  EXPECT_EQ(col(changed, "observed_file_state_version"), "2");
}

TEST_F(Settle, RemovalDeletesTheFileOnlyWhenItIsStillDeletedAtItsVersion) {
  // Brings a removal to the point just before settlement and returns its file id with its claim.
  // The file must be marked deleted before claiming, since that lets the claim go straight to
  // committing. OR IGNORE is there because the helper runs three times and shares one tag.
  auto removal = [&](const char* name) {
    int64_t id = file(name, 1, "pending_delete");
    exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {id});
    exec("INSERT OR IGNORE INTO tags (name) VALUES ('kept')");
    exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'kept'", {id});
    auto cands = q::select_claimable_tasks(conn(), "pending_delete", "t.file_id = " + std::to_string(id), 1);
    auto claimed = q::claim_batch(conn(), *cands, true);
    EXPECT_TRUE(claimed.ok() && claimed->size() == 1u);
    EXPECT_TRUE(claimed->front().commit_prepared);
    EXPECT_EQ(claimed->front().kind, FtsTaskStatus::PendingDelete);
    EXPECT_EQ(task_status(id), "committing");
    return std::pair(id, claimed->front().claim);
  };
  auto [gone, g] = removal("a.txt");
  auto [back, b] = removal("b.txt");
  auto [moved, m] = removal("c.txt");
  // Both changes come after the claims. One file has returned at the same version; the other is
  // still marked deleted, but at version 5 instead of 1.
  exec("UPDATE files SET status = 'active' WHERE id = ?1", {back});
  exec("UPDATE files SET state_version = 5 WHERE id = ?1", {moved});
  // Makes sure the tag link exists beforehand; otherwise finding none after the removal would mean
  // nothing.
  ASSERT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {gone}), 1);
  auto n = q::settle_commit_batch(conn(), {q::DeleteCommit{g}, q::DeleteCommit{b}, q::DeleteCommit{m}}, 50);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {gone}), 0);
  // A file that came back needs its content indexed again, so its task is queued. The file whose
  // version moved keeps its row, and its task ends as done with a note that the removal did
  // nothing.
  EXPECT_EQ(task_status(back), "pending");
  EXPECT_EQ(col(back, "error"), "NULL");
  EXPECT_EQ(task_status(moved), "done");
  EXPECT_EQ(col(moved, "error"), "stale_delete_noop");
}

TEST_F(Settle, AMissingFileOutlivesItsRemovalAndItsReturnRevivesTheSameRowWithItsTags) {
  exec("INSERT OR IGNORE INTO tags (name) VALUES ('mine')");
  // kept says whether the file row outlives the removal. It does for the two reasons that mean the
  // file was not found; with another reason, or none, the row and its tag links go.
  struct Case {
    const char* name;
    const char* reason;
    bool kept;
  } cases[] = {{"gone.txt", "physical_missing", true},
               {"unseen.txt", "scan_snapshot_missing", true},
               {"excluded.txt", "excluded", false},
               {"removed.txt", "directory_removed", false},
               {"plain.txt", nullptr, false}};
  std::vector<int64_t> ids;
  std::vector<q::FtsCommitEntry> batch;
  for (const auto& c : cases) {
    int64_t id = file(c.name, 1, "pending_delete");
    exec("UPDATE files SET status = 'deleted', deleted_reason = ?2 WHERE id = ?1",
         {id, c.reason ? sql::Value(std::string(c.reason)) : sql::Value(nullptr)});
    exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'mine'", {id});
    auto cands = q::select_claimable_tasks(conn(), "pending_delete", "t.file_id = " + std::to_string(id), 1);
    auto claimed = q::claim_batch(conn(), *cands, true);
    ASSERT_TRUE(claimed.ok() && claimed->size() == 1u && claimed->front().commit_prepared);
    ids.push_back(id);
    batch.push_back(q::DeleteCommit{claimed->front().claim});
  }
  auto n = q::settle_commit_batch(conn(), batch, 50);
  ASSERT_TRUE(n.ok()) << n.error();
  // The count is five because it covers settled removals, whether or not the file row was kept.
  EXPECT_EQ(*n, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The bool serves as the expected row count, 1 when kept and 0 when not. The task row goes in
    // both cases, so a kept file has no work left in the queue.
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND status = 'deleted'", {ids[i]}), cases[i].kept);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {ids[i]}), cases[i].kept);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {ids[i]}), 0);
  }

  // The files come back: the kept rows are revived under their old ids, the others are new.
  std::vector<tessaro_lib::utils::path_utils::ScannedFile> back;
  for (const auto& c : cases) {
    tessaro_lib::utils::path_utils::ScannedFile f;
    f.path = (root() / c.name).string();
    f.filename = c.name;
    f.extension = "txt";
    f.file_hash = f.path + ":1:1";
    f.can_analyze = true;
    back.push_back(f);
  }
  // Ids come back in the order of the files passed in, which is what lets the loop compare them
  // with ids by index.
  auto revived = tessaro_lib::db_ops::batch_insert_files_on(conn(), nullptr, back, dir, "scan", std::nullopt, 60);
  ASSERT_TRUE(revived.ok()) << revived.error();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // For a row that was not kept, this also requires its old id not to be handed out again. If
    // the insert reused freed ids, a new file could take the number of a removed one and the
    // comparison would fail.
    EXPECT_EQ((*revived)[i] == ids[i], cases[i].kept);
    // Revival has to clear deleted_reason along with the status.
    EXPECT_EQ(text("SELECT status || '/' || IFNULL(deleted_reason, '-') FROM files WHERE id = ?1", {(*revived)[i]}),
              "active/-");
    EXPECT_EQ(task_status((*revived)[i]), "pending");
    EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {(*revived)[i]}), cases[i].kept);
  }
}

// RAISE(ABORT) undoes the failing statement alone and leaves the transaction open, so the
// settlement itself must roll back what it had already written for the other entries. The revert
// runs into the same trigger and has to leave the rows alone as well.
TEST_F(Settle, AFailureInTheMiddleOfABatchLeavesEveryTaskAsItWas) {
  int64_t a = file("a.txt");
  int64_t b = file("b.txt");
  int64_t c = file("c.txt");
  auto ca = committing(a);
  auto cb = committing(b);
  auto cc = committing(c);
  // SQLite accepts no bound parameters inside a trigger, hence the id in the text. A TEMP trigger
  // belongs to one connection, so the settlement must run on the connection that created it.
  exec("CREATE TEMP TRIGGER fail_c BEFORE UPDATE ON file_fts_tasks WHEN OLD.file_id = " + std::to_string(c) +
       " BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  const std::vector<q::FtsCommitEntry> batch{q::ContentCommit{"n:1:2", ca}, q::MetadataCommit{cb, FtsTaskStatus::Done},
                                             q::ContentCommit{"n:1:2", cc}};
  auto n = q::settle_commit_batch(conn(), batch, 10);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().find("disk gone"), std::string::npos) << n.error();
  auto r = q::revert_commit_batch(conn(), batch, "EngineError", 10);
  ASSERT_FALSE(r.ok());
  exec("DROP TRIGGER temp.fail_c");
  // No transaction may stay open after the two failures, or the next one on this connection could
  // not begin.
  EXPECT_TRUE(conn().is_autocommit());
  for (auto [id, claim] : {std::pair(a, ca), std::pair(b, cb), std::pair(c, cc)}) {
    EXPECT_EQ(task_status(id), "committing");
    EXPECT_EQ(col(id, "claim_id"), claim.claim_id);
    EXPECT_EQ(col(id, "hash"), "old:h:1");
  }
  // The version on the file has to go back together with the task rows: the 2 from n:1:2 must not
  // remain.
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {a}), 0);
}

// The gate is asked with the statements run and the write lock held: a no leaves every row as
// it was, a yes settles the batch as the plain settlement does.
TEST_F(Settle, AGatedSettlementCommitsOnlyWhenItsGateSaysSo) {
  int64_t a = file("a.txt");
  int64_t b = file("b.txt");
  auto ca = committing(a);
  auto cb = committing(b);
  const std::vector<q::FtsCommitEntry> batch{q::ContentCommit{"g:1:6", ca}, q::MetadataCommit{cb, FtsTaskStatus::Done}};
  const std::string path = database::current_locations().database_path.string();
  auto opened = sql::Connection::open(path, sql::kOpenPooled);
  ASSERT_TRUE(opened.ok()) << opened.error();
  sql::Connection other = std::move(opened).value();
  // With a timeout of zero the second connection gives up at once. The gate runs inside the
  // settlement on this same thread, so waiting there for the write lock could not succeed.
  ASSERT_TRUE(other.busy_timeout(std::chrono::milliseconds(0)).ok());
  // The refusal comes first because it leaves the claims valid, so the same batch can then be
  // accepted.
  for (const bool yes : {false, true}) {
    int asked = 0;
    auto n = q::settle_commit_batch_if(conn(), batch, 70, [&] {
      ++asked;
      // Another writer is held off while the gate waits; a reader still sees the rows as they were.
      EXPECT_FALSE(other.execute_batch("BEGIN IMMEDIATE").ok());
      EXPECT_EQ(*sql::query_text(other, "SELECT status FROM file_fts_tasks WHERE file_id = ?1", {a}), "committing");
      return yes;
    });
    // A refusal is a successful result without a value, which keeps it apart from a database error
    // and from a batch that settled 0 rows.
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(conn().is_autocommit());
    EXPECT_EQ(n->has_value(), yes);
    EXPECT_EQ(task_status(a), yes ? "done" : "committing") << yes;
    EXPECT_EQ(task_status(b), yes ? "done" : "committing") << yes;
    EXPECT_EQ(col(a, "hash"), yes ? "g:1:6" : "old:h:1");
    EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {a}), yes ? 6 : 0);
    if (yes) {
      EXPECT_EQ(**n, 2u);
    }
  }
}

// Each attempt takes the batch from the start, so no task can be settled without the others. The
// claims are made before the lock is taken.
TEST_F(Settle, ALockedDatabaseRerunsTheWholeBatch) {
  int64_t a = file("a.txt");
  int64_t b = file("b.txt");
  auto ca = committing(a);
  auto cb = committing(b);
  const std::string path = database::current_locations().database_path.string();
  auto opened = sql::Connection::open(path, sql::kOpenPooled);
  ASSERT_TRUE(opened.ok()) << opened.error();
  sql::Connection commit_conn = std::move(opened).value();
  // A timeout of zero makes each locked attempt fail at once and reach the retry code, instead of
  // waiting inside SQLite for a lock that this thread holds.
  ASSERT_TRUE(commit_conn.busy_timeout(std::chrono::milliseconds(0)).ok());
  exec("BEGIN IMMEDIATE");  // the test's connection holds the write lock
  std::vector<int> sleeps;
  int wakes = 0;
  // The sleep callback replaces real waiting and also controls the lock. The first two attempts
  // find the database locked; the second sleep commits the blocking transaction, so the third
  // attempt goes through.
  const fts::SettlementWrites writes{nullptr, nullptr, [&] { ++wakes; }, [&](std::chrono::milliseconds d) {
                                       sleeps.push_back(static_cast<int>(d.count()));
                                       if (sleeps.size() == 2) exec("COMMIT");
                                     }};
  auto s = fts::settle_claimed_commit(commit_conn, {q::ContentCommit{"h:1:3", ca}, q::ContentCommit{"h:1:4", cb}},
                                      std::nullopt, writes);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->kind, fts::CommitSettlement::Kind::MarkedSuccess);
  EXPECT_EQ(s->settled, 2u);
  // Two waits for three attempts, and one wake-up for the whole settlement, not one per attempt.
  EXPECT_EQ(sleeps, (std::vector<int>{100, 250}));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "done");
  // Each file takes the version from its own hash: b ends with 4, not the 3 of a.
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {b}), 4);

  // A batch whose claims all went stale settles nothing, once.
  auto again = fts::settle_claimed_commit(commit_conn, {q::ContentCommit{"h:1:5", ca}}, std::nullopt);
  EXPECT_EQ(again->kind, fts::CommitSettlement::Kind::StaleNoop);
}

TEST_F(Settle, RevertHandsTheBatchBackToTheQueue) {
  int64_t content = file("a.txt");
  int64_t meta = file("b.txt");
  int64_t removal = file("c.txt", 1, "pending_delete");
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {removal});
  auto cc = committing(content);
  auto cm = committing(meta);
  auto cands = q::select_claimable_tasks(conn(), "pending_delete", "1=1", 5);
  auto cr = q::claim_batch(conn(), *cands, true)->front().claim;
  // Passing a CommitFailure makes the settlement undo the claims instead of finishing them, and
  // its name becomes the error text on the metadata and removal tasks.
  auto s = fts::settle_claimed_commit(conn(),
                                      {q::ContentCommit{"z:z:1", cc}, q::MetadataCommit{cm, FtsTaskStatus::Done},
                                       q::DeleteCommit{cr}},
                                      fts::CommitFailure::RecvFailed);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->kind, fts::CommitSettlement::Kind::Reverted);
  EXPECT_EQ(s->settled, 3u);
  EXPECT_EQ(task_status(content), "pending");
  // The hash z:z:1 of the failed commit must not be stored, since its content was not confirmed as
  // written.
  EXPECT_EQ(col(content, "hash"), "old:h:1");
  // A metadata task returns to the status its entry carries, here done, with the failure noted in
  // error. The removal goes back to pending_delete so that it can be claimed again.
  EXPECT_EQ(task_status(meta), "done");
  EXPECT_EQ(col(meta, "error"), "RecvFailed");
  EXPECT_EQ(task_status(removal), "pending_delete");
  EXPECT_EQ(col(removal, "error"), "RecvFailed");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE claim_id IS NOT NULL"), 0);
}

TEST_F(Settle, RemovalCommitOutsideTheClaim) {
  using K = q::DeleteCommitOutcome::Kind;
  // With the last argument false the claim stops at processing_delete even for a deleted file.
  // Moving on to committing is then left to commit_claimed_removal, which looks at the file again
  // at that moment.
  auto claimed_removal = [&](const char* name, const char* file_status) {
    int64_t id = file(name, 1, "pending_delete");
    exec("UPDATE files SET status = ?2 WHERE id = ?1", {id, file_status});
    auto cands = q::select_claimable_tasks(conn(), "pending_delete", "t.file_id = " + std::to_string(id), 1);
    auto claimed = q::claim_batch(conn(), *cands, false);
    EXPECT_EQ(task_status(id), "processing_delete");
    return std::pair(id, claimed->front().claim);
  };
  auto [del, d] = claimed_removal("a.txt", "deleted");
  auto out = q::commit_claimed_removal(conn(), d);
  EXPECT_EQ(out.kind, K::Committing);
  EXPECT_EQ(out.file_id, del);
  EXPECT_EQ(task_status(del), "committing");
  // The call works on a task in processing_delete, so repeating it with the same claim does not
  // hand out the removal twice.
  EXPECT_EQ(q::commit_claimed_removal(conn(), d).kind, K::NotApplied);  // already committing

  auto [restored, r] = claimed_removal("b.txt", "active");
  EXPECT_EQ(q::commit_claimed_removal(conn(), r).kind, K::NotApplied);
  // The file is active again, so the removal is dropped and its task closed with the lease
  // cleared. Settling a removal already in committing differs: it puts the task of a returned file
  // back to pending.
  EXPECT_EQ(task_status(restored), "done");
  EXPECT_EQ(col(restored, "error"), "stale_delete_noop");
  EXPECT_EQ(col(restored, "lease_expires_at"), "NULL");

  auto [dirty, y] = claimed_removal("c.txt", "active");
  // dirty means that other work arrived during the claim. Closing the task as done would lose it,
  // so the task is queued and carries no error.
  exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {dirty});
  EXPECT_EQ(q::commit_claimed_removal(conn(), y).kind, K::NotApplied);
  EXPECT_EQ(task_status(dirty), "pending");
  EXPECT_EQ(col(dirty, "error"), "NULL");

  auto [late, l] = claimed_removal("d.txt", "deleted");
  expire_lease(late);
  EXPECT_EQ(q::commit_claimed_removal(conn(), l).kind, K::NotApplied);
  // With the lease expired the claim has no say over the row, so the task is left exactly as it
  // stands.
  EXPECT_EQ(task_status(late), "processing_delete");
}

}  // namespace
}  // namespace fts_queue_test

namespace fts_queue_test {
namespace {

// A projection borrows the task row of an already indexed file. Queueing it saves the row's own
// state as JSON in ocr_documents, and settling it puts that state back and clears the copy.
TEST_F(Settle, ProjectionCommitRestoresTheSavedNativeState) {
  int64_t id = file("scan.png", 2, "done", "scan");
  exec("UPDATE files SET can_analyze = 0, extension = 'png' WHERE id = ?1", {id});
  exec("UPDATE file_fts_tasks SET hash = 'native:1:2', content_revision = 4295032833 WHERE file_id = ?1", {id});
  exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty) "
       "VALUES (?1, 2, 'v', 'success', 0)",
       {id});
  // The image has can_analyze = 0 and a finished task, yet it is queued, because the source is
  // ocr_projection.
  ASSERT_TRUE(tessaro_lib::fts_queue::run_insert_pending_sync(dir, {id}, "ocr_projection").ok());
  EXPECT_EQ(task_status(id), "pending");
  EXPECT_EQ(col(id, "source"), "ocr_projection");
  EXPECT_TRUE(opt_text("SELECT native_state_json FROM ocr_documents WHERE file_id = ?1", {id}).has_value());

  auto c = committing(id);
  auto n = q::settle_commit_batch(conn(), {q::ProjectionCommit{c, std::nullopt}}, 99);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(task_status(id), "done");
  EXPECT_EQ(col(id, "source"), "scan");
  EXPECT_EQ(col(id, "hash"), "native:1:2");
  // The time is restored too: 100 is the value from before the projection, not the settlement time
  // 99.
  EXPECT_EQ(col(id, "updated_at"), "100");
  EXPECT_EQ(col(id, "claim_id"), "NULL");
  EXPECT_FALSE(opt_text("SELECT native_state_json FROM ocr_documents WHERE file_id = ?1", {id}).has_value());
}

// Tasks of files without text that the daemon wrote without claiming them: one statement settles
// the rows still as they were read, and leaves every row that moved on as it is.
TEST_F(Settle, UnclaimedWritesSettleOnlyRowsStillAsRead) {
  const int64_t name_only = file("a.bin");
  const int64_t empty_text = file("b.txt", 1, "pending", "scan_modified");
  const int64_t newer_version = file("c.txt");
  const int64_t requeued_later = file("d.txt");
  const int64_t gone = file("e.txt");
  const int64_t removed = file("f.txt");
  const int64_t claimed = file("g.txt");
  const int64_t raised_only = file("i.txt");
  // A file read by name only is queued done, its name not yet visible.
  const int64_t name_unseen = file("h.bin", 1, "done");
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL WHERE file_id = ?1",
       {name_unseen});
  // Without a claim to match, an entry carries what was read: file version 1, update time 100,
  // source and status. Settlement compares these with the row to find out whether it moved on.
  auto as_read = [&](int64_t id, const char* source = "scan", FtsTaskStatus status = FtsTaskStatus::Pending) {
    return std::pair(q::TaskClaim{"", id, 0}, q::UnclaimedTask{1, 100, source, status});
  };
  std::vector<q::FtsCommitEntry> batch;
  for (int64_t id : {name_only, newer_version, requeued_later, gone, removed, claimed, raised_only}) {
    auto [c, u] = as_read(id);
    // The 9 is the dictionary version for the file. A metadata entry has to name it because it
    // brings no hash to take it from.
    batch.push_back(q::MetadataCommit{c, FtsTaskStatus::Done, 9, std::nullopt, u});
  }
  auto [ec, eu] = as_read(empty_text, "scan_modified");
  // Another dictionary version in the same batch: each file gets its own.
  batch.push_back(q::ContentCommit{"0:0:8", ec, eu});
  auto [nc, nu] = as_read(name_unseen, "scan", FtsTaskStatus::Done);
  batch.push_back(q::MetadataCommit{nc, FtsTaskStatus::Done, 9, std::nullopt, nu});

  // What the scan and the claim path do meanwhile.
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {newer_version});
  // Queued again at the same time, 100, so the time cannot reveal the change; the version and the
  // source do.
  ASSERT_TRUE(q::enqueue_task(conn(), newer_version, dir, "scan_modified", 100, 2).ok());
  // The opposite case: version and source are as read, and the time 101 against 100 is what shows
  // that the task was queued again.
  ASSERT_TRUE(q::enqueue_task(conn(), requeued_later, dir, "scan", 101, 1).ok());
  exec("UPDATE file_fts_tasks SET metadata_visible_at = 60 WHERE file_id = ?1", {requeued_later});
  exec("DELETE FROM files WHERE id = ?1", {gone});
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {removed});
  ASSERT_TRUE(q::enqueue_delete_task(conn(), removed, dir, 100, "scan_snapshot_missing", 1).ok());
  const auto claim_taken = claim(claimed);
  // A walk that marks the file seen raises its version without queueing it.
  exec("UPDATE files SET state_version = 3 WHERE id = ?1", {raised_only});

  // A failed commit has nothing to undo: the rows are still pending.
  auto reverted = q::revert_commit_batch(conn(), batch, "FTS_TEST_FAILURE", 700);
  ASSERT_TRUE(reverted.ok()) << reverted.error();
  EXPECT_EQ(*reverted, 0u);
  EXPECT_EQ(task_status(name_only), "pending");
  EXPECT_EQ(col(name_only, "error"), "NULL");

  auto n = q::settle_commit_batch(conn(), batch, 777);
  ASSERT_TRUE(n.ok()) << n.error();
  // Three of the nine entries settle: name_only, empty_text and name_unseen. raised_only is
  // changed as well but is not counted, since it is still waiting.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(task_status(name_only), "done");
  EXPECT_EQ(task_status(name_unseen), "done");
  EXPECT_EQ(col(name_unseen, "metadata_visible_at"), "777");
  EXPECT_EQ(col(name_unseen, "metadata_visible_state_version"), "1");
  EXPECT_EQ(col(name_only, "metadata_visible_at"), "777");
  EXPECT_EQ(col(name_only, "updated_at"), "777");
  // A metadata entry leaves the stored hash alone, while the content entry for empty_text replaces
  // it.
  EXPECT_EQ(col(name_only, "hash"), "old:h:1");
  EXPECT_EQ(task_status(empty_text), "done");
  EXPECT_EQ(col(empty_text, "hash"), "0:0:8");
  EXPECT_EQ(col(empty_text, "content_revision"), "4295032833");
  EXPECT_EQ(col(empty_text, "source"), "physical_change_applied");
  EXPECT_EQ(col(empty_text, "updated_at"), "777");
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {name_only}), 9);
  EXPECT_EQ(i64("SELECT dict_version FROM files WHERE id = ?1", {empty_text}), 8);
  EXPECT_EQ(task_status(newer_version), "pending");
  EXPECT_EQ(col(newer_version, "observed_file_state_version"), "2");
  EXPECT_EQ(task_status(requeued_later), "pending");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {gone}), 0);
  EXPECT_EQ(task_status(removed), "pending_delete");
  EXPECT_EQ(task_status(claimed), "processing");
  EXPECT_EQ(col(claimed, "claim_id"), claim_taken.claim_id);
  // Left at version 1, no claim would take it.
  EXPECT_EQ(task_status(raised_only), "pending");
  // The task takes over version 3 and stays pending, so a later claim can pick the file up at its
  // current version.
  EXPECT_EQ(col(raised_only, "observed_file_state_version"), "3");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 3);

  // Settled once: the same entries change nothing again.
  EXPECT_EQ(*q::settle_commit_batch(conn(), batch, 800), 0u);
  EXPECT_EQ(col(name_only, "updated_at"), "777");
}

}  // namespace
}  // namespace fts_queue_test
