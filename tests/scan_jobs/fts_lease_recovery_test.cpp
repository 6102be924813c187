/*
 * Checks how claimed full-text tasks whose lease has run out go back to their waiting status. Each
 * test inserts file and task rows straight into a real database, calls recover_fts_task_leases
 * with a set of live claims, a limit and a fixed time, then reads the rows back. Together the
 * tests pin down which rows qualify, in what order the limit is spent, which columns change, and
 * what happens while another connection holds the write lock.
 */
#include "scan_job_ledger/fts_lease_recovery.h"

#include <chrono>
#include <optional>
#include <string>

#include "fixture.h"

namespace scan_jobs_test {
namespace {

namespace L = tessaro_lib::scan_job_ledger;
using tessaro_lib::records::FtsTaskStatus;

// The tests pass this time in, so expiries such as kNow - 30 or kNow + 1 have the same outcome
// whenever they run.
constexpr int64_t kNow = 1'800'000'000;

class LeaseRecovery : public LedgerDb {
 protected:
  // A file (active unless said otherwise, at state_version 9) with a claimed task.
  int64_t task(const std::string& status, std::optional<int64_t> expires, int64_t updated_at,
               std::optional<std::string> claim = "c", bool file_active = true) {
    const std::string path = "/lib/f" + std::to_string(++n_);
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, status, state_version) "
         "VALUES (?1, 'f', 'h', 0, 0, 0, ?2, 9)",
         {path, std::string(file_active ? "active" : "deleted")});
    const int64_t id = conn.last_insert_rowid();
    // The order must match ?1 to ?5 below: file id, updated_at, status, claim, expiry. ?2 also
    // fills lease_heartbeat_at, so a heartbeat that reads null later was cleared by the recovery.
    // The observed version starts at 1 against the file's 9, which makes a refresh visible.
    sql::Params p{id, updated_at, status, claim ? sql::Value(*claim) : sql::Value(sql::Null{}),
                  expires ? sql::Value(*expires) : sql::Value(sql::Null{})};
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, claim_id, attempt_id, lease_owner, "
         "lease_expires_at, lease_heartbeat_at, observed_file_state_version) "
         "VALUES (?1, 1, '', ?2, ?3, ?4, 3, 'owner', ?5, ?2, 1)",
         p);
    return id;
  }
  std::string status(int64_t id) { return text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id}); }
  int64_t observed(int64_t id) {
    return i64("SELECT observed_file_state_version FROM file_fts_tasks WHERE file_id = ?1", {id});
  }
  int n_ = 0;
};

TEST_F(LeaseRecovery, EarliestExpiredClaimsOfBothKindsReturnFirstUpToTheLimit) {
  const int64_t p1 = task("processing", kNow - 10, 5);
  const int64_t p2 = task("processing", kNow - 30, 5);
  const int64_t p3 = task("processing", kNow - 30, 7);
  const int64_t d1 = task("processing_delete", kNow - 30, 6);
  // This row has the smallest updated_at (1) but the latest expiry, so it would be picked early if
  // updated_at were compared before the expiry.
  const int64_t d2 = task("processing_delete", kNow - 1, 1);
  auto n = L::recover_fts_task_leases(conn, {}, 2, kNow);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  // Ties of the expiry go by updated_at: p2 (5) and d1 (6) before p3 (7).
  EXPECT_EQ(status(p2), "pending");
  EXPECT_EQ(status(d1), "pending_delete");
  EXPECT_EQ(status(p3), "processing");
  EXPECT_EQ(status(p1), "processing");
  EXPECT_EQ(status(d2), "processing_delete");
  EXPECT_TRUE(is_null("SELECT claim_id FROM file_fts_tasks WHERE file_id = ?1", {p2}));
  EXPECT_TRUE(is_null("SELECT lease_heartbeat_at FROM file_fts_tasks WHERE file_id = ?1", {p2}));
  // The attempt number survives the recovery, although the claim and heartbeat are cleared.
  EXPECT_EQ(i64("SELECT attempt_id FROM file_fts_tasks WHERE file_id = ?1", {p2}), 3);
  EXPECT_EQ(i64("SELECT updated_at FROM file_fts_tasks WHERE file_id = ?1", {p2}), kNow);
  // The observed version follows an active file for a content task, never for a delete.
  EXPECT_EQ(observed(p2), 9);
  EXPECT_EQ(observed(d1), 1);
}

TEST_F(LeaseRecovery, OnlyExpiredForeignClaimsAreTouched) {
  // An expiry equal to now already counts as expired here, while kNow + 1 does not. Scan job
  // leases differ: they are still live at the exact millisecond.
  const int64_t at_now = task("processing", kNow, 1);
  const int64_t later = task("processing", kNow + 1, 1);
  const int64_t no_lease = task("processing", std::nullopt, 1);
  const int64_t no_claim = task("processing", kNow - 5, 1, std::nullopt);
  const int64_t committing = task("committing", kNow - 5, 1);
  const int64_t live = task("processing", kNow - 50, 1, "mine");
  const int64_t gone_file = task("processing", kNow - 5, 2, "c", /*file_active=*/false);
  // An entry names the claim id, the attempt and the status; these match the row inserted as live,
  // whose attempt is 3. Its lease is the oldest of the expired ones, so the entry is what protects
  // it.
  L::LiveClaims mine{{"mine", 3, FtsTaskStatus::Processing}};
  // The limit of 10 exceeds the seven rows, so the count of 2 comes from the filtering alone.
  auto n = L::recover_fts_task_leases(conn, mine, 10, kNow);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(status(at_now), "pending");
  EXPECT_EQ(status(gone_file), "pending");
  EXPECT_EQ(observed(gone_file), 1);  // no active file: the version stays
  for (int64_t id : {later, no_lease, no_claim, live}) EXPECT_EQ(status(id), "processing") << id;
  EXPECT_EQ(status(committing), "committing");
}

TEST_F(LeaseRecovery, LiveClaimsDoNotCountAgainstTheLimitAndZeroTouchesNothing) {
  const int64_t live = task("processing", kNow - 50, 1, "mine");
  const int64_t other = task("processing", kNow - 40, 1);
  auto zero = L::recover_fts_task_leases(conn, {}, 0, kNow);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
  EXPECT_EQ(status(other), "processing");
  // The live claim is the oldest candidate: skipped, it leaves the limit to the next one.
  auto n = L::recover_fts_task_leases(conn, {{"mine", 3, FtsTaskStatus::Processing}}, 2, kNow);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(status(live), "processing");
  EXPECT_EQ(status(other), "pending");
}

TEST_F(LeaseRecovery, AWriterHoldingTheDatabaseFailsTheCallAndNothingChanges) {
  const int64_t id = task("processing", kNow - 5, 1);
  task("processing", kNow + 60, 1);
  auto other = sql::Connection::open((dir / "vornix.db").string(), sql::kOpenPooled);
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE takes the write lock at once. In WAL mode the other connection can still read,
  // which the first recovery call below relies on.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
  // With nothing to recover (the expired claim is live here) the call needs no write lock: it
  // answers at once.
  ASSERT_TRUE(conn.busy_timeout(std::chrono::milliseconds(0)).ok());
  auto none = L::recover_fts_task_leases(conn, {{"c", 3, FtsTaskStatus::Processing}}, 5, kNow);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0);
  // Without live claims the expired row must be written, which needs the lock held by the other
  // connection. With a busy timeout of 0 the call fails at once instead of waiting.
  auto n = L::recover_fts_task_leases(conn, {}, 5, kNow);
  EXPECT_FALSE(n.ok());
  EXPECT_TRUE(n.error_info().is_busy()) << n.error();
  ASSERT_TRUE(other->execute_batch("ROLLBACK").ok());
  EXPECT_EQ(status(id), "processing");
  // The failed call must not leave a transaction open on the caller's connection.
  EXPECT_TRUE(conn.is_autocommit());
}

}  // namespace
}  // namespace scan_jobs_test
