// The batch statements of the claim, the move to committing, the settlement and the revert leave
// the database exactly as one statement per row did: the row-by-row forms are kept here and both
// run over the same varied rows, the tables compared whole.
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "fixture.h"
#include "fts_queue/sql_parts.h"

namespace fts_queue_test {
namespace {

using namespace q::detail;

using Dump = std::map<std::string, std::vector<std::string>>;

// A time the run wrote from its clock, given relative to the run's second: two runs compared
// need not fall within the same second.
std::string relative_to(const std::string& v, int64_t now, const std::string& now_text) {
  // Handles the clock written as text; the code below handles it as a number of seconds.
  if (v == now_text) return "<now>";
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole string must be a number less than a day from the run's second. A lease of now + 300
  // becomes "<now300>", whichever second the run began in, while the small fixed numbers of the
  // rows (100, 90, 50) and the times 777 and 778 given to the forms are kept as they are and
  // compared exactly.
  if (!v.empty() && end && *end == '\0' && n > now - 86400 && n < now + 86400) return "<now" + std::to_string(n - now) + ">";
  return v;
}

// Every row of the tables a batch statement or its triggers may touch; with `now`, the values of
// the run's clock shown relative to it.
Dump dump(sql::Connection& c, std::optional<int64_t> now = std::nullopt) {
  // Stays empty without `now`, and values are then dumped unchanged. Otherwise it holds the second
  // in UTC, in the layout SQLite's CURRENT_TIMESTAMP uses, so times written by SQL as text can be
  // recognised too.
  std::string now_text;
  if (now) {
    std::time_t t = static_cast<std::time_t>(*now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    now_text = buf;
  }
  Dump out;
  for (const char* t : {"file_fts_tasks", "files", "file_tags", "ocr_fts_activity", "ocr_work", "ocr_schedule",
                        "ocr_documents"}) {
    // Sorting by the first column keeps the order in which a form happened to write its rows out
    // of the comparison. All columns are taken and dumped with their names, so a change to a
    // column neither form is meant to touch shows up as well.
    auto st = c.prepare(std::string("SELECT * FROM ") + t + " ORDER BY 1");
    EXPECT_TRUE(st.ok()) << t;
    if (!st.ok()) continue;
    for (;;) {
      auto r = st->step();
      EXPECT_TRUE(r.ok());
      if (!r.ok() || !*r) break;
      std::string row;
      for (int i = 0; i < st->column_count(); ++i) {
        auto v = st->get_opt_text(i);
        std::string text = v.ok() && *v ? **v : std::string("NULL");
        if (now) text = relative_to(text, *now, now_text);
        row += st->column_name(i) + "=" + text + " ";
      }
      // A table without rows gets no key at all, so a table emptied by one form and not by the
      // other still makes the maps differ.
      out[t].push_back(row);
    }
  }
  return out;
}

// ---- the row-by-row forms ----

constexpr const char* kFence = " WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'";

// Claims the candidates one by one in a single immediate transaction. Claim ids are newly made for
// each claim and would differ between two runs, so the caller passes the ids the batch form gave
// out, by file. A file the batch form did not claim gets a new id here; if this form does claim
// it, the dumps differ, as they should.
std::vector<q::FtsClaimedTask> claim_per_row(sql::Connection& conn, const std::vector<q::FtsTaskCandidate>& cands,
                                             const std::map<int64_t, std::string>& claim_ids) {
  const int64_t now = q::unix_now();
  std::vector<q::FtsClaimedTask> out;
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  EXPECT_TRUE(tx.ok());
  for (const auto& c : cands) {
    // Without an observed version there is nothing to compare the file with, so the candidate is
    // passed over and leaves no entry in the result.
    if (!c.observed_file_state_version) continue;
    auto id = claim_ids.find(c.file_id);
    const std::string claim_id = id == claim_ids.end() ? q::new_claim_id() : id->second;
    const bool removal = c.status == FtsTaskStatus::PendingDelete;
    // Claims only if nothing has changed since the candidate was read: same status, no claim, same
    // source, and a version equal to both the task's and the file's. Checking and writing in one
    // statement leaves no gap between them. RETURNING gives the raised attempt number, which
    // together with the claim id identifies this claim from then on.
    auto st = conn.prepare(
        "UPDATE file_fts_tasks SET status=?1, attempt_id=attempt_id+1, claim_id=?2, lease_owner=?3, "
        "lease_expires_at=?4, lease_heartbeat_at=?5, updated_at=?5 WHERE file_id=?6 AND status=?7 AND claim_id IS "
        "NULL AND source=?8 AND observed_file_state_version=?9 AND observed_file_state_version = (SELECT "
        "f.state_version FROM files f WHERE f.id=?6) RETURNING attempt_id");
    EXPECT_TRUE(st->bind_all({removal ? "processing_delete" : "processing", claim_id, q::kLeaseOwner,
                              now + q::kLeaseSeconds, now, c.file_id, std::string(q::task_status_text(c.status)),
                              c.source, *c.observed_file_state_version})
                    .ok());
    auto row = st->step();
    // No row means the conditions did not hold. A second candidate for the same file ends here
    // too, because the first one has already changed the status and set a claim.
    if (!row.ok() || !*row) continue;
    // The step after this read runs the statement to its end, so that no write statement is still
    // open when the transaction commits.
    const int64_t attempt = *st->get_i64(0);
    (void)st->step();
    q::FtsClaimedTask t;
    // A removal needs no text to be prepared, so it goes straight on to committing, provided the
    // file is really 'deleted' at the observed version. If not, the claim still stands and is
    // returned, with the task left in 'processing_delete' and commit_prepared not set: row 9 of
    // the claim test, whose file is still 'pending_delete'.
    if (removal) {
      auto moved = conn.execute(
          "UPDATE file_fts_tasks SET status='committing', updated_at=?1, lease_heartbeat_at=?1, "
          "actor_dead_failures=0 WHERE file_id=?2 AND claim_id=?3 AND attempt_id=?4 AND status='processing_delete' "
          "AND lease_expires_at>?1 AND observed_file_state_version=?5 AND EXISTS (SELECT 1 FROM files f WHERE "
          "f.id=?2 AND f.status='deleted' AND f.state_version=?5)",
          {q::unix_now(), c.file_id, claim_id, attempt, *c.observed_file_state_version});
      t.commit_prepared = moved.ok() && *moved == 1;
    }
    t.claim = q::TaskClaim{claim_id, c.file_id, attempt};
    t.kind = removal ? FtsTaskStatus::PendingDelete
             : c.status == FtsTaskStatus::Done ? FtsTaskStatus::Done
                                               : FtsTaskStatus::Pending;
    out.push_back(std::move(t));
  }
  EXPECT_TRUE(tx->commit().ok());
  return out;
}

// Answers in the order of the claims, one entry each, so a repeated claim gets its own answer: the
// first move leaves 'processing', and the second then finds no row. A lease that ends exactly now
// has already run out, as the comparison is strict.
std::vector<bool> move_per_row(sql::Connection& conn, const std::vector<q::TaskClaim>& claims) {
  std::vector<bool> moved;
  for (const auto& c : claims) {
    auto n = conn.execute(
        "UPDATE file_fts_tasks SET status = 'committing', updated_at = ?1, lease_heartbeat_at = ?1, "
        "actor_dead_failures = 0 WHERE file_id = ?2 AND claim_id = ?3 AND attempt_id = ?4 AND status = "
        "'processing' AND lease_expires_at > ?1",
        {q::unix_now(), c.file_id, c.claim_id, c.attempt_id});
    EXPECT_TRUE(n.ok());
    moved.push_back(n.ok() && *n == 1);
  }
  return moved;
}

// Returns the number of rows changed. The settlement reads 0 as "the claim no longer holds this
// row"; a failed statement also gives 0 but is recorded as a test failure first.
int64_t run(sql::Connection& conn, const std::string& s, const sql::Params& p) {
  auto n = conn.execute(s, p);
  EXPECT_TRUE(n.ok()) << s << ": " << n.error();
  return n.ok() ? *n : 0;
}

uint64_t settle_per_row(sql::Connection& conn, const std::vector<q::FtsCommitEntry>& batch, int64_t t) {
  // SQL evaluates every right-hand side on the row as it was, so `dirty = 0` does not disturb the
  // CASEs after it. A dirty row goes back to 'pending' with its old hash, revision and visibility,
  // as the file changed during the work. A clean one becomes 'done'; a null ?6 keeps the stored
  // hash, so row 3 keeps "5:6:3". The fence takes ?1 to ?3, which is why the other values start at
  // ?4.
  const std::string content =
      std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'done' END, dirty = 0, "
                  "observed_file_state_version = CASE WHEN dirty = 1 THEN ") +
      kActiveVersion +
      " ELSE observed_file_state_version END, hash = CASE WHEN dirty = 1 THEN hash ELSE COALESCE(?6, hash) END, "
      "content_revision = CASE WHEN dirty = 1 THEN content_revision ELSE ?5 END, source = CASE WHEN dirty = 0 AND "
      "source IN ('scan_modified', 'watcher_content_changed') AND " +
      kFileUnchanged +
      " THEN 'physical_change_applied' ELSE source END, metadata_visible_at = CASE WHEN dirty = 1 THEN "
      "metadata_visible_at ELSE ?4 END, metadata_visible_state_version = CASE WHEN dirty = 1 THEN "
      "metadata_visible_state_version ELSE observed_file_state_version END, error = NULL, " +
      kClearFailure + ", " + kClearClaim + kFence;
  // The requested status ?4 is granted only if the row is clean and the file unchanged; otherwise
  // the task is queued again and its visibility columns stay as they were. A null ?6 leaves an
  // earlier error in place instead of clearing it.
  const std::string metadata =
      std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN ") + kFileUnchanged +
      " THEN ?4 ELSE 'pending' END, dirty = 0, observed_file_state_version = " + kActiveVersion +
      ", metadata_visible_at = CASE WHEN dirty = 0 AND " + kFileUnchanged +
      " THEN ?5 ELSE metadata_visible_at END, metadata_visible_state_version = CASE WHEN dirty = 0 AND " +
      kFileUnchanged + " THEN observed_file_state_version ELSE metadata_visible_state_version END, " + kClearClaim +
      ", error = CASE WHEN ?6 IS NULL THEN error ELSE ?6 END, updated_at = ?5" + kFence;
  // Used as a condition on a row of files, to which the bare status and files.state_version
  // belong. It holds only while the task is still 'committing' under this claim and was claimed at
  // the file's present version.
  const std::string matches =
      "status IN ('deleted', 'pending_delete') AND EXISTS (SELECT 1 FROM file_fts_tasks t WHERE t.file_id = ?1 AND "
      "t.claim_id = ?2 AND t.attempt_id = ?3 AND t.status = 'committing' AND t.observed_file_state_version = "
      "files.state_version)";
  const std::string reasons = q::kReturnableDeletionReasonsSql;
  // Ends a removal whose file may not be removed. A file that is active again gets its task back
  // as 'pending', so that it is indexed anew; for any other the task is closed as 'done' with
  // 'stale_delete_noop' as the note. Either way the claim is released, so the entry counts as
  // settled.
  const std::string not_removable = std::string("UPDATE file_fts_tasks SET status = CASE WHEN ") + kFileActive +
                                    " THEN 'pending' ELSE 'done' END, observed_file_state_version = " +
                                    kActiveVersion + ", dirty = 0, error = CASE WHEN " + kFileActive +
                                    " THEN NULL ELSE 'stale_delete_noop' END, " + kClearFailure + ", " + kClearClaim +
                                    ", updated_at = ?4" + kFence;
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  uint64_t settled = 0;
  for (const auto& e : batch) {
    const auto& c = q::entry_claim(e);
    const sql::Params fence{c.file_id, c.claim_id, c.attempt_id};
    if (auto* cc = std::get_if<q::ContentCommit>(&e)) {
      int64_t n = run(conn, content, {c.file_id, c.claim_id, c.attempt_id, t, q::kContentRevision, cc->hash});
      if (n == 1) {
        // Reads the row again after the update, so a commit without a hash uses the one already
        // stored. A dirty row is 'pending' by now and does not pass its dictionary version on to
        // the file.
        auto hs = q::read_task_hash_status(conn, c.file_id);
        if (hs.ok() && hs->second == "done")
          if (auto v = q::hash_dict_version(hs->first))
            run(conn, "UPDATE files SET dict_version=?1 WHERE id=?2", {*v, c.file_id});
      }
      settled += n;
    } else if (auto* m = std::get_if<q::MetadataCommit>(&e)) {
      int64_t n = run(conn, metadata,
                      {c.file_id, c.claim_id, c.attempt_id, std::string(q::task_status_text(m->next_status)), t,
                       m->error});
      // Looks at the status asked for and at the claim having held, and needs a version in the
      // entry; a failed or pending outcome leaves the file's dictionary version alone.
      if (n == 1 && m->dict_version && m->next_status == FtsTaskStatus::Done)
        run(conn, "UPDATE files SET dict_version=?1 WHERE id=?2", {*m->dict_version, c.file_id});
      settled += n;
    } else if (std::holds_alternative<q::DeleteCommit>(e)) {
      // The file goes first and the task last, because the condition looks for the committing
      // task: with the task gone it could no longer match. COALESCE matters as well: NULL NOT IN
      // (...) is not true in SQL, so a file without a reason would never be removed. If no file is
      // deleted here, the next branch removes just the task of a file whose reason lets it return,
      // and the last one handles files that cannot be removed at all.
      if (run(conn, "DELETE FROM files WHERE id = ?1 AND " + matches + " AND COALESCE(deleted_reason, '') NOT IN " +
                        reasons,
              fence) == 1) {
        run(conn, "DELETE FROM file_tags WHERE file_id = ?1", {c.file_id});
        run(conn, std::string("DELETE FROM file_fts_tasks") + kFence, fence);
        settled += 1;
      } else if (run(conn, std::string("DELETE FROM file_fts_tasks") + kFence + " AND EXISTS (SELECT 1 FROM files "
                           "WHERE id = ?1 AND " + matches + " AND deleted_reason IN " + reasons + ")",
                     fence) == 1) {
        settled += 1;
      } else {
        settled += run(conn, not_removable, {c.file_id, c.claim_id, c.attempt_id, t});
      }
    }
  }
  EXPECT_TRUE(tx->commit().ok());
  return settled;
}

uint64_t revert_per_row(sql::Connection& conn, const std::vector<q::FtsCommitEntry>& batch, const std::string& why,
                        int64_t now) {
  // The text goes back to the queue whatever the dirty flag says, as nothing of it was committed.
  // This form clears the error, and `why` is written only by the other two.
  const std::string content = std::string("UPDATE file_fts_tasks SET status = 'pending', dirty = 0, "
                                          "observed_file_state_version = ") +
                              kActiveVersion + ", error = NULL, " + kClearFailure + ", " + kClearClaim + kFence;
  // Accepts 'processing' as well as 'committing', unlike the other two, so row 11 is reverted here
  // although the settlement passes it over. The requested status is kept when the row is clean and
  // the file unchanged. The claim's values are ?4 to ?6 here, so the shared fence text cannot be
  // appended.
  const std::string metadata =
      std::string("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN NOT ") +
      kFileUnchanged + " THEN 'pending' ELSE ?1 END, dirty = 0, observed_file_state_version = " + kActiveVersion +
      ", error = ?2, " + kClearClaim +
      ", updated_at = ?3 WHERE file_id = ?4 AND claim_id = ?5 AND attempt_id = ?6 AND status IN ('processing', "
      "'committing')";
  // The removal is queued again unless the file is active once more, which then needs indexing
  // instead. COALESCE keeps the version already observed if the file's row no longer exists.
  const std::string removal =
      std::string("UPDATE file_fts_tasks SET status = CASE WHEN ") + kFileActive +
      " THEN 'pending' ELSE 'pending_delete' END, dirty = 0, error = ?1, " + kClearFailure +
      ", observed_file_state_version = COALESCE((SELECT f.state_version FROM files f WHERE f.id = "
      "file_fts_tasks.file_id), observed_file_state_version), " + kClearClaim +
      ", updated_at = ?2 WHERE file_id = ?3 AND claim_id = ?4 AND attempt_id = ?5 AND status = 'committing'";
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  uint64_t changed = 0;
  for (const auto& e : batch) {
    const auto& c = q::entry_claim(e);
    if (auto* m = std::get_if<q::MetadataCommit>(&e))
      changed += run(conn, metadata,
                     {std::string(q::task_status_text(m->next_status)), why, now, c.file_id, c.claim_id, c.attempt_id});
    else if (std::holds_alternative<q::DeleteCommit>(e))
      changed += run(conn, removal, {why, now, c.file_id, c.claim_id, c.attempt_id});
    else
      changed += run(conn, content, {c.file_id, c.claim_id, c.attempt_id});
  }
  EXPECT_TRUE(tx->commit().ok());
  return changed;
}

// ---- the rows ----

struct Row {
  // Rows are written as positional lists, so the order of the members is part of every table
  // below; a new member belongs at the end, with a default.
  int64_t id;
  const char* file_status;  // of the file
  int64_t file_version;
  const char* task_status;
  // Also stored as the version at which the metadata became visible.
  int64_t observed;
  const char* source = "scan";
  const char* claim = nullptr;  // claimed with this id, attempt 1
  int64_t dirty = 0;
  const char* deleted_reason = nullptr;
  int64_t lease_left = 300;  // seconds; at most 0 is an expired lease
  const char* hash = "old:h:1";
};

class BatchForms : public QueueDb {
 protected:
  void build(const std::vector<Row>& rows) {
    // Both forms must start from equal tables. The queue and OCR rows left by the first form, and
    // the schedule's revision, would otherwise show up as differences in the second dump.
    exec("DELETE FROM file_fts_tasks; DELETE FROM file_tags; DELETE FROM files; DELETE FROM tags; "
         "DELETE FROM ocr_work; DELETE FROM ocr_fts_activity; UPDATE ocr_schedule SET revision = 0");
    exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'kept', 'x')");
    const int64_t now = q::unix_now();
    for (const auto& r : rows) {
      // Odd ids become text files and even ones images, for instance "f1.txt" and "f2.png"; the
      // last three characters of the name serve as the extension.
      const std::string name = "f" + std::to_string(r.id) + (r.id % 2 ? ".txt" : ".png");
      exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
           "state_version, can_analyze, extension, status, deleted_reason, dict_version) VALUES (?1, ?2, ?3, 'h', 0, "
           "0, 0, ?4, ?5, 1, ?6, ?7, ?8, 1)",
           {r.id, (root() / name).string(), name, dir, r.file_version, name.substr(name.size() - 3), r.file_status,
            r.deleted_reason ? sql::Value(r.deleted_reason) : sql::Value()});
      exec("INSERT INTO file_tags (file_id, tag_id, created_at) VALUES (?1, 1, 'x')", {r.id});
      // The times 100, 50 and 90 lie far from the clock, so a column a form did write stands out
      // in the dump. Without a claim the lease columns are null and the attempt is 0; with one the
      // attempt is 1, the number claim_of expects.
      exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, dirty, "
           "observed_file_state_version, metadata_visible_at, metadata_visible_state_version, claim_id, attempt_id, "
           "lease_owner, lease_expires_at, lease_heartbeat_at) VALUES (?1, ?2, ?3, 100, ?4, ?5, ?6, ?7, 50, ?7, ?8, ?9, "
           "?10, ?11, ?12)",
           {r.id, dir, r.hash, r.task_status, r.source, r.dirty, r.observed,
            r.claim ? sql::Value(r.claim) : sql::Value(), r.claim ? 1 : 0,
            r.claim ? sql::Value(q::kLeaseOwner) : sql::Value(), r.claim ? sql::Value(now + r.lease_left) : sql::Value(),
            r.claim ? sql::Value(90) : sql::Value()});
    }
  }
  // Builds the rows and runs `form` until one run falls within one second of the clock, which
  // both forms write; its times are dumped relative to that second.
  template <class Form>
  Dump after(const std::vector<Row>& rows, Form form) {
    // A form may run up to six times, the sixth being dumped whatever the clock says. A lambda
    // passed here must therefore overwrite its results, not append to them, or a repeated run
    // would leave entries of an earlier one. Rebuilding the rows each time undoes what the
    // previous try wrote.
    for (int tries = 0;; ++tries) {
      const int64_t start = q::unix_now();
      build(rows);
      form();
      if (q::unix_now() == start || tries == 5) return dump(conn(), start);
    }
  }
};

// The id is the prefix followed by the file's number: claim_of(3) is "c3", and claim_of(3, "x") is
// "x3", a claim no row holds.
q::TaskClaim claim_of(int64_t id, const char* c = "c") { return q::TaskClaim{c + std::to_string(id), id, 1}; }

TEST_F(BatchForms, ClaimsTheSameRowsAndLearnsTheSameAttempts) {
  const std::vector<Row> rows = {
      {1, "active", 1, "pending", 1},                                    // claimable
      {2, "deleted", 3, "pending_delete", 3},                            // removal, prepared
      {3, "deleted", 4, "pending_delete", 3},                            // removal, the file moved on
      {4, "active", 1, "processing", 1, "scan", "other"},                // claimed by another
      {5, "active", 2, "pending", 1},                                    // version moved
      {6, "active", 1, "done", 1},                                       // a candidate of another status
      {7, "active", 1, "pending", 1, "ocr_projection"},                  // claimable, another source
      {8, "active", 1, "done", 1},                                       // done, asked again
      {9, "pending_delete", 2, "pending_delete", 2},                     // in-flight delete: not yet deleted
  };
  auto cand = [](int64_t id, FtsTaskStatus st, const char* source, std::optional<int64_t> v) {
    q::FtsTaskCandidate c;
    c.file_id = id;
    c.status = st;
    c.source = source;
    c.observed_file_state_version = v;
    return c;
  };
  using S = FtsTaskStatus;
  // Each refused candidate fails for a reason of its own. For file 5 neither version works: 1 is
  // the task's but not the file's, 2 is the file's but not the task's. For file 6, 'pending' is
  // not the task's status, and the entry that has the right status lacks a version.
  const std::vector<q::FtsTaskCandidate> cands = {
      cand(1, S::Pending, "scan", 1),  cand(2, S::PendingDelete, "scan", 3), cand(3, S::PendingDelete, "scan", 3),
      cand(4, S::Processing, "scan", 1), cand(5, S::Pending, "scan", 1),   cand(6, S::Pending, "scan", 1),
      cand(7, S::Pending, "ocr_projection", 1), cand(1, S::Pending, "scan", 1),  // the same file twice
      cand(8, S::Done, "scan", 1), cand(8, S::Done, "other", 1), cand(9, S::PendingDelete, "scan", 2),
      cand(5, S::Pending, "scan", 2),  // a second candidate at the file's version, not the task's
      cand(6, S::Done, "scan", std::nullopt)};

  std::vector<q::FtsClaimedTask> batch;
  // The batch form has to run first, since the ids it made are handed to the row-by-row form.
  const Dump new_form = after(rows, [&] {
    auto r = q::claim_batch(conn(), cands, true);
    ASSERT_TRUE(r.ok()) << r.error();
    batch = std::move(*r);
  });
  std::map<int64_t, std::string> ids;
  // One id per file is enough, because a file can be claimed only once in a batch.
  for (const auto& t : batch) ids[t.file_id] = t.claim.claim_id;
  std::vector<q::FtsClaimedTask> per_row;
  const Dump old_form = after(rows, [&] { per_row = claim_per_row(conn(), cands, ids); });
  EXPECT_EQ(new_form, old_form);
  // Must stop the test on a mismatch, as the loop below indexes both lists. Comparing by position
  // also requires both forms to return the claims in the same order.
  ASSERT_EQ(batch.size(), per_row.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].claim, per_row[i].claim) << i;
    EXPECT_EQ(batch[i].commit_prepared, per_row[i].commit_prepared) << i;
    EXPECT_EQ(batch[i].kind, per_row[i].kind) << i;
  }
  // Not a trivial sameness: rows 1, 2, 7, 8 and 9 are claimed, only 2 prepared.
  EXPECT_EQ(batch.size(), 5u);
  EXPECT_EQ(std::count_if(batch.begin(), batch.end(), [](auto& t) { return t.commit_prepared; }), 1);
}

TEST_F(BatchForms, MovesTheSameClaimsToCommitting) {
  const std::vector<Row> rows = {
      {1, "active", 1, "processing", 1, "scan", "c1"},
      {2, "active", 1, "processing", 1, "scan", "c2", 0, nullptr, -5},  // lease ran out
      {3, "active", 1, "processing", 1, "scan", "other"},               // claim taken over
      {4, "active", 1, "committing", 1, "scan", "c4"},                  // already committing
      {5, "deleted", 1, "processing_delete", 1, "scan", "c5"},          // a removal
      {6, "active", 2, "processing", 1, "scan", "c6", 1},               // dirty: moves all the same
  };
  const std::vector<q::TaskClaim> claims = {claim_of(1), claim_of(2), claim_of(3), claim_of(4),
                                            claim_of(5), claim_of(1),  // the same claim again
                                            claim_of(6), claim_of(3, "x")};
  std::vector<bool> moved, per_row;
  const Dump new_form = after(rows, [&] {
    // The move is run inside a transaction the test itself opens and commits, whereas the claim,
    // the settlement and the revert are called without one.
    auto tx = sql::Transaction::begin(conn(), sql::TxBehavior::Immediate);
    auto r = q::claims_to_committing(conn(), claims);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(tx->commit().ok());
    moved = *r;
  });
  const Dump old_form = after(rows, [&] { per_row = move_per_row(conn(), claims); });
  EXPECT_EQ(new_form, old_form);
  EXPECT_EQ(moved, per_row);
  // Spelled out so that two forms wrong in the same way would not pass. Claims 1 and 6 move; 2 has
  // expired, 3 belongs to another, 4 is already committing, 5 is a removal, the second 1 comes too
  // late, and "x3" is unknown.
  EXPECT_EQ(moved, (std::vector<bool>{true, false, false, false, false, false, true, false}));
}

// Committing rows of every kind the settlement and the revert tell apart.
const std::vector<Row> kCommitting = {
    {1, "active", 1, "committing", 1, "scan_modified", "c1"},            // content, clean
    {2, "active", 2, "committing", 1, "scan", "c2", 1},                  // content, dirty
    {3, "active", 1, "committing", 1, "scan", "c3", 0, nullptr, 300, "5:6:3"},  // content, stored hash
    {4, "active", 1, "committing", 1, "scan", "c4"},                     // metadata, done
    {5, "active", 2, "committing", 1, "scan", "c5"},                     // metadata, file moved on
    {6, "deleted", 1, "committing", 1, "scan", "c6", 0, "user_deleted"},       // removal
    {7, "deleted", 1, "committing", 1, "scan", "c7", 0, "physical_missing"},   // removal of a returnable file
    {8, "active", 1, "committing", 1, "scan", "c8"},                     // removal of a file back again
    {9, "deleted", 2, "committing", 1, "scan", "c9", 0, "user_deleted"},       // removal at another version
    {10, "active", 1, "committing", 1, "scan", "other"},                 // claim taken over
    {11, "active", 1, "processing", 1, "scan", "c11"},                   // metadata, still processing
    {12, "pending_delete", 1, "committing", 1, "scan", "c12", 0, "user_deleted"},  // in-flight delete
    {13, "active", 1, "committing", 1, "scan", "c13"},                   // metadata, then content under its claim
    {14, "active", 1, "committing", 1, "scan", "c14"},                   // metadata failed, a message not UTF-8
};

// One entry for each row of kCommitting, plus three that must find nothing: claim 1 a second time,
// claim 13 again under another kind, and "x10", which no row holds. The order matters for 13: the
// metadata entry comes first and releases the claim, so the content entry after it must not take
// effect, even in a form that handles the kinds separately.
std::vector<q::FtsCommitEntry> commit_entries() {
  using S = FtsTaskStatus;
  return {q::ContentCommit{"10:20:7", claim_of(1)},
          q::ContentCommit{"10:20:8", claim_of(2)},
          q::ContentCommit{std::nullopt, claim_of(3)},
          q::MetadataCommit{claim_of(4), S::Done, 9, "FTS_TOO_LARGE"},
          q::MetadataCommit{claim_of(5), S::Done, 9},
          q::DeleteCommit{claim_of(6)},
          q::DeleteCommit{claim_of(7)},
          q::DeleteCommit{claim_of(8)},
          q::DeleteCommit{claim_of(9)},
          q::ContentCommit{"1:1:1", claim_of(10)},
          q::MetadataCommit{claim_of(11), S::Failed},
          q::DeleteCommit{claim_of(12)},
          q::ContentCommit{"10:20:7", claim_of(1)},  // settled twice
          q::MetadataCommit{claim_of(13), S::Pending},
          q::ContentCommit{"2:2:2", claim_of(13)},  // the same claim under another kind
          q::DeleteCommit{claim_of(10, "x")},
          q::MetadataCommit{claim_of(14), S::Failed, std::nullopt, "FTS_EXTRACTION_FAILED: \xff\xfe name"}};
}

TEST_F(BatchForms, SettlesTheSameRowsAsOneStatementPerRow) {
  const auto entries = commit_entries();
  uint64_t batch = 0, per_row = 0;
  const Dump new_form = after(kCommitting, [&] {
    auto r = q::settle_commit_batch(conn(), entries, 777);
    ASSERT_TRUE(r.ok()) << r.error();
    batch = *r;
  });
  const Dump old_form = after(kCommitting, [&] { per_row = settle_per_row(conn(), entries, 777); });
  EXPECT_EQ(new_form, old_form);
  EXPECT_EQ(batch, per_row);
  // Of the 17 entries five settle nothing: the one for row 10, whose claim was taken over, row 11,
  // still processing, the repeated claim 1, the content entry for 13, and "x10". Rows 8 and 9 do
  // count, though their files are not removed, because their tasks are closed or queued again.
  EXPECT_EQ(batch, 12u);
}

TEST_F(BatchForms, RevertsTheSameRowsAsOneStatementPerRow) {
  const auto entries = commit_entries();
  uint64_t batch = 0, per_row = 0;
  const Dump new_form = after(kCommitting, [&] {
    auto r = q::revert_commit_batch(conn(), entries, "EngineError", 778);
    ASSERT_TRUE(r.ok()) << r.error();
    batch = *r;
  });
  const Dump old_form = after(kCommitting, [&] { per_row = revert_per_row(conn(), entries, "EngineError", 778); });
  EXPECT_EQ(new_form, old_form);
  EXPECT_EQ(batch, per_row);
  // The bound only rules out a revert that does next to nothing; the exact figure is checked by
  // the comparison with the row-by-row form. By the statements above that is 13: rows 1 to 9 and
  // 11 to 14, one more than the settlement because row 11 is taken too.
  EXPECT_GT(batch, 8u);
}

}  // namespace
}  // namespace fts_queue_test
