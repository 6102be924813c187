/*
 * Follows directory scan jobs through the ledger: enqueue, start, lease renewal, finish, requeue
 * or failure, and reading the recorded resolution. The tests run against a real database and check
 * both the returned values and the stored rows. A start yields a claim holding owner and
 * generation, and later calls must present that claim to change the job. The job row, its JSON
 * payload and the directory's active_scan_job_id have to move together, so many tests check more
 * than one of them. Some states are set by direct SQL, for example an old retry count or a damaged
 * payload.
 */
#include "scan_job_ledger/ledger.h"

#include "fixture.h"

namespace scan_jobs_test {
namespace {

namespace L = tessaro_lib::scan_job_ledger;
using L::ScanJobFinish;
using L::ScanJobSource;

class Ledger : public LedgerDb {
 protected:
  // Returns the job id and drops the flag that tells whether a row was inserted. A merged request
  // therefore returns the id of the job it joined.
  int64_t enqueue(int64_t dir, const std::string& path, int64_t at, bool resync = false,
                  ScanJobSource src = ScanJobSource::UserRequested) {
    auto r = L::enqueue_directory_scan_in_transaction(conn, {path, dir, at, resync, src});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->first : -1;
  }
  // No claim and an error both come back as nullopt, but an error also fails the test. A caller
  // that expects no claim thus proves a quiet refusal, not an error. The lease ends kLeaseMs after
  // the time passed in.
  std::optional<L::ScanJobClaim> start(int64_t job, int64_t now, const std::string& owner = "w1") {
    auto r = L::start_job_in_transaction(conn, job, {owner, now, now + L::kLeaseMs});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
  // Read once for each test, so offsets such as now - 50 and now + 10 stay exact however long the
  // test takes.
  int64_t now = L::unix_time_ms();
};

TEST_F(Ledger, EnqueueMergesIntoTheOpenJobOfTheSameKind) {
  const int64_t d = add_dir("/data/a");
  const int64_t first = enqueue(d, "/data/a", now - 50);
  auto second = L::enqueue_directory_scan_in_transaction(conn, {"/data/a", d, now, false, ScanJobSource::System});
  ASSERT_TRUE(second.ok());
  // The same id and a false flag show that the second request joined the first row. The request
  // data is overwritten by the later one, while next_run_at keeps the earlier time.
  EXPECT_EQ(second->first, first);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs"), 1);
  EXPECT_EQ(i64("SELECT last_requested_at FROM scan_jobs WHERE id = ?1", {first}), now);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {first}), now - 50);  // already due: kept
  EXPECT_EQ(payload(first)["request"]["source"], "system");
  EXPECT_EQ(payload(first)["request"]["requested_at_ms"], now);
  // A new row: priority 10, queued, scope directory, due at its creation.
  EXPECT_EQ(i64("SELECT priority FROM scan_jobs WHERE id = ?1", {first}), 10);
  // The dedupe key holds the kind and the directory id but not the path. That is why a request
  // with a renamed path can still join the open job.
  EXPECT_EQ(text("SELECT phase || '/' || scope || '/' || dedupe_key FROM scan_jobs WHERE id = ?1", {first}),
            "queued/directory/directory_scan:" + std::to_string(d));
  EXPECT_EQ(i64("SELECT next_run_at - created_at FROM scan_jobs WHERE id = ?1", {first}), 0);
  // A resync of the same directory is another key.
  EXPECT_NE(enqueue(d, "/data/a", now, true), first);
  // Payload text is compact with sorted keys.
  EXPECT_EQ(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {first}),
            "{\"request\":{\"dir_id\":" + std::to_string(d) +
                ",\"kind\":\"directory_scan\",\"path\":\"/data/a\",\"requested_at_ms\":" + std::to_string(now) +
                ",\"source\":\"system\"},\"resolution\":null,\"result\":null,\"terminal_reason_code\":null}");
}

TEST_F(Ledger, EnqueueMeetingAStaleRetryPullsItsTimeBack) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now, true);
  // A stale job waiting for its retry still counts as open. The new request at now + 10 joins it
  // and moves its time from now + 60000 to now + 10, so a fresh request does not sit out the
  // backoff.
  exec("UPDATE scan_jobs SET status = 'stale', next_run_at = ?1 WHERE id = ?2", {now + 60'000, j});
  enqueue(d, "/data/a", now + 10, true);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {j}), now + 10);
  exec("UPDATE scan_jobs SET status = 'running', next_run_at = ?1 WHERE id = ?2", {now + 60'000, j});
  // A running job also absorbs the request, including its new path, but its next_run_at is left
  // alone.
  enqueue(d, "/b/renamed", now + 20, true);
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {j}), now + 60'000);
  EXPECT_EQ(payload(j)["request"]["path"], "/b/renamed");
}

TEST_F(Ledger, StartTakesTheDirectoryBarrierAndANewGeneration) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now);
  EXPECT_FALSE(start(j, now - 1).has_value());  // not due yet
  auto c = start(j, now);
  ASSERT_TRUE(c.has_value());
  // The generation comes from a counter on the directory, not on the job. It is 1 for the first
  // start and rises with each successful one, which tells a former holder from the current one.
  EXPECT_EQ(c->generation, 1);
  EXPECT_EQ(c->dir_id, d);
  EXPECT_EQ(c->root_path, "/data/a");
  EXPECT_EQ(c->source, ScanJobSource::UserRequested);
  EXPECT_EQ(i64("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {d}), j);
  EXPECT_EQ(text("SELECT status || '/' || phase || '/' || lease_owner FROM scan_jobs WHERE id = ?1", {j}),
            "running/scanning/w1");
  EXPECT_EQ(i64("SELECT lease_expires_at - ?2 FROM scan_jobs WHERE id = ?1", {j, now}), L::kLeaseMs);

  // Another job of the same directory gets nothing and writes nothing.
  const int64_t k = enqueue(d, "/data/a", now, true);
  // The resync has its own key and so its own row, yet both kinds share one barrier on the
  // directory. The refused start must not raise the counter, or the running job's claim would no
  // longer match it.
  EXPECT_FALSE(start(k, now).has_value());
  EXPECT_EQ(i64("SELECT current_generation FROM scan_directories WHERE id = ?1", {d}), 1);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {k}), "queued");

  // A lease ending exactly at now is still live; one millisecond later the job restarts and
  // fences out the old holder.
  const int64_t lapse = now + 100;
  exec("UPDATE scan_jobs SET lease_expires_at = ?1 WHERE id = ?2", {lapse, j});
  EXPECT_FALSE(start(j, lapse, "w2").has_value());
  auto again = start(j, lapse + 1, "w2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->generation, 2);
  // The old claim still carries owner w1 and generation 1, while the job now belongs to w2 at
  // generation 2. The lease check, the barrier release and the finish each refuse it, so a late
  // worker cannot close the new holder's run.
  EXPECT_EQ(L::ensure_job_lease(conn, *c).error(), "SCAN_JOB_LEASE_LOST");
  EXPECT_EQ(L::release_directory_barrier(conn, *c).error(), "SCAN_BARRIER_MISMATCH");
  // The old holder's finish changes nothing.
  EXPECT_EQ(L::finish_scan_job(conn, *c, ScanJobFinish::completed({})).error(), "SCAN_JOB_LEASE_LOST");
  EXPECT_EQ(text("SELECT lease_owner FROM scan_jobs WHERE id = ?1", {j}), "w2");
}

TEST_F(Ledger, StartRefusesDisabledDirectoriesAndReadsTheSourceOfOlderPayloads) {
  const int64_t off = add_dir("/data/off", false);
  const int64_t j = enqueue(off, "/data/off", now);
  // A disabled directory can still have jobs queued; the refusal comes at the start, without an
  // error and without taking the barrier.
  EXPECT_FALSE(start(j, now).has_value());
  EXPECT_TRUE(is_null("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {off}));

  const int64_t d = add_dir("/data/a");
  // Older payloads have no request object. For a resync, a top-level string path and reason are
  // enough to start with source system. The same payload on a directory_scan, or a path that is a
  // number, counts as a missing source. A source that is present but null or unknown is invalid
  // instead of missing, and text that does not parse is corrupt.
  struct Case {
    const char* kind;
    const char* payload;
    const char* error;  // nullptr: starts with source system
  } cases[] = {
      {"directory_resync", R"({"path":"/data/a","reason":"INITIAL_SCAN"})", nullptr},
      {"directory_scan", R"({"path":"/data/a","reason":"INITIAL_SCAN"})", "SCAN_JOB_SOURCE_MISSING"},
      {"directory_resync", R"({"path":3,"reason":"INITIAL_SCAN"})", "SCAN_JOB_SOURCE_MISSING"},
      {"directory_resync", R"({"request":{"source":null}})", "SCAN_JOB_SOURCE_INVALID"},
      {"directory_resync", R"({"request":{"source":"robot"}})", "SCAN_JOB_SOURCE_INVALID"},
      {"directory_resync", "not json", "SCAN_JOB_PAYLOAD_CORRUPT"},
      {"mystery", "{}", "unsupported directory scan job kind: mystery"},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Seconds in next_run_at (written by the directory add) are always due for a millisecond now.
    exec("INSERT INTO scan_jobs (run_id, kind, dir_id, root_path, payload_json, next_run_at) VALUES (?1, ?2, ?3, "
         "'/data/a', ?4, ?5)",
         {"r" + std::to_string(n++), k.kind, d, k.payload, now / 1000});
    const int64_t id = conn.last_insert_rowid();
    auto r = L::start_job_in_transaction(conn, id, {"w", now, now + 1});
    if (!k.error) {
      ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "no claim" : r.error());
      EXPECT_EQ((*r)->source, ScanJobSource::System);
      EXPECT_TRUE((*r)->is_resync);
      // The started job holds the directory. Without freeing it, the later cases would meet the
      // barrier instead of the payload error they are meant to reach.
      exec("UPDATE scan_directories SET active_scan_job_id = NULL");
    } else {
      ASSERT_FALSE(r.ok()) << k.payload;
      EXPECT_EQ(r.error(), k.error);
      EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {id}), "queued");  // rolled back
    }
  }
}

TEST_F(Ledger, CompletedFinishHandsOverAndSupersedesOlderResyncs) {
  const int64_t d = add_dir("/data/a");
  const int64_t older = enqueue(d, "/data/a", now - 10, true);
  const int64_t scan = enqueue(d, "/data/a", now - 5);
  auto c = start(scan, now);
  ASSERT_TRUE(c);
  // The resync was last requested at now - 1, before the scan started at now, so the finished scan
  // already covers it and may cancel it.
  exec("UPDATE scan_jobs SET last_requested_at = ?1 WHERE id = ?2", {now - 1, older});
  // The five counts are positional: the first is total_files (5) and the second new_files (2). The
  // last is the error count; at 0 the job ends as succeeded, and at 1, as in the resync further
  // down, as completed_with_errors.
  ASSERT_TRUE(L::finish_scan_job(conn, *c, ScanJobFinish::completed({5, 2, 1, 2, 0})).ok());
  EXPECT_EQ(text("SELECT status || '/' || phase FROM scan_jobs WHERE id = ?1", {scan}), "succeeded/completed");
  EXPECT_TRUE(is_null("SELECT lease_owner FROM scan_jobs WHERE id = ?1", {scan}));
  EXPECT_TRUE(is_null("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {d}));
  EXPECT_EQ(payload(scan)["resolution"]["kind"], "completed");
  EXPECT_EQ(payload(scan)["result"]["stats"]["total_files"], 5);
  // The canceled row keeps the reason in last_error, so it can be told from a failed one.
  EXPECT_EQ(text("SELECT status || '/' || last_error FROM scan_jobs WHERE id = ?1", {older}),
            "canceled/superseded_by_successful_directory_scan");
  // The job's orphan adoption is queued in the same transaction.
  EXPECT_EQ(text("SELECT task_type || '/' || status || '/' || source_generation FROM file_state_tasks WHERE run_id = "
                 "?1",
                 {"orphan-adoption-" + std::to_string(scan)}),
            "orphan_adoption/queued/1");
  // Reads back what the finish stored in the payload, so the writer and the reader are checked
  // against each other.
  auto res = L::read_job_resolution(conn, scan);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->kind, L::ScanJobResolution::Kind::Completed);
  EXPECT_EQ(res->stats.new_files, 2u);

  // A resync with errors: completed_with_errors, and it supersedes nothing.
  const int64_t r = enqueue(d, "/data/a", now, true);
  const int64_t waiting = enqueue(d, "/data/a", now - 100);  // a scan, not a resync: never superseded
  auto rc = start(r, now + 1);
  ASSERT_TRUE(rc);
  ASSERT_TRUE(L::finish_scan_job(conn, *rc, ScanJobFinish::completed({1, 0, 0, 0, 1})).ok());
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {r}), "completed_with_errors");
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {waiting}), "queued");
}

TEST_F(Ledger, StaleRetryBacksOffByTheRetryCount) {
  const int64_t d = add_dir("/data/a");
  // The delay is 5000 times the new retry count, capped at 12 steps: 0 retries give 5000, 1 gives
  // 10000, 11 give 60000, and 40 also give 60000. The stored count itself is not capped and
  // becomes 41.
  for (int64_t retries : {0, 1, 11, 40}) {
    const int64_t j = enqueue(d, "/data/a", now, true);
    exec("UPDATE scan_jobs SET retry_count = ?1 WHERE id = ?2", {retries, j});
    auto c = start(j, now);
    ASSERT_TRUE(c);
    ASSERT_TRUE(L::finish_scan_job(conn, *c, ScanJobFinish::stale_retry("TRANSIENT_BUSY")).ok());
    // The finish receives no time from the test, so the delay is measured from the row's own
    // updated_at rather than from now.
    EXPECT_EQ(i64("SELECT next_run_at - updated_at FROM scan_jobs WHERE id = ?1", {j}),
              std::min<int64_t>(retries + 1, 12) * 5000);
    EXPECT_EQ(i64("SELECT retry_count FROM scan_jobs WHERE id = ?1", {j}), retries + 1);
    EXPECT_EQ(text("SELECT status || '/' || phase || '/' || last_error FROM scan_jobs WHERE id = ?1", {j}),
              "stale/waiting/TRANSIENT_BUSY");
    // A stale retry names the job itself as its replacement, since the same row will run again.
    EXPECT_EQ(payload(j)["resolution"]["replacement_job_id"], j);
    EXPECT_TRUE(is_null("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {d}));
    // A stale job is still open, so the next enqueue would join it. Closing it gives the next
    // round a new row.
    exec("UPDATE scan_jobs SET status = 'failed' WHERE id = ?1", {j});
  }
}

TEST_F(Ledger, QueueReplacementAndRequeueHandTheWorkToASystemResync) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now);
  auto c = start(j, now);
  ASSERT_TRUE(c);
  ASSERT_TRUE(L::finish_scan_job(conn, *c, ScanJobFinish::queue_replacement("WALK_BROKEN", now)).ok());
  // The finished scan points to its successor by id. The successor is a resync with source system,
  // although the original was a plain scan requested by the user.
  const int64_t repl = payload(j)["replacement_job_id"];
  EXPECT_EQ(text("SELECT kind || '/' || status FROM scan_jobs WHERE id = ?1", {repl}), "directory_resync/queued");
  EXPECT_EQ(payload(repl)["request"]["source"], "system");
  EXPECT_EQ(text("SELECT phase FROM scan_jobs WHERE id = ?1", {j}), "queued_replacement");
  auto res = L::read_job_resolution(conn, j);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->replacement_job_id, repl);
  EXPECT_EQ(res->reason_code, "WALK_BROKEN");

  // Requeue: an unclaimed scan is replaced (merged into the open resync), a resync waits.
  const int64_t scan = enqueue(d, "/data/a", now);
  auto rq = L::requeue_unclaimed_job(conn, scan, now, "TRANSIENT_BUSY");
  ASSERT_TRUE(rq.ok()) << rq.error();
  // Replacing the scan asks for a system resync of the same directory. One is already open from
  // the finish above, so its id comes back and no second resync appears.
  EXPECT_EQ(rq->job_id, repl);
  auto rr = L::requeue_unclaimed_job(conn, repl, now, "TRANSIENT_BUSY");
  ASSERT_TRUE(rr.ok()) << rr.error();
  // A resync needs no replacement: it keeps its id, turns stale and becomes due after one backoff
  // step, at now + 5000.
  EXPECT_EQ(rr->job_id, repl);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {repl}), "stale");
  EXPECT_EQ(i64("SELECT next_run_at FROM scan_jobs WHERE id = ?1", {repl}), now + 5000);
  // A running job is not unclaimed.
  auto running = start(repl, now + 5000);
  ASSERT_TRUE(running);
  EXPECT_EQ(L::requeue_unclaimed_job(conn, repl, now, "X").error(), "SCAN_JOB_NOT_UNCLAIMED");
}

TEST_F(Ledger, FailUnclaimedDistinguishesLiveLapsedFinishedAndMissingJobs) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now);
  ASSERT_TRUE(start(j, now));
  // The lease runs to now + kLeaseMs, so at now + 1 a worker still owns the job and the outcome is
  // StillActive, not an error.
  auto live = L::fail_unclaimed_directory_job(conn, j, now + 1, "X");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, L::UnclaimedFailOutcome::StillActive);
  // One millisecond past the end of the lease the job may be failed without its claim, and the
  // directory is freed with it, so that other jobs of the directory can start.
  auto lapsed = L::fail_unclaimed_directory_job(conn, j, now + L::kLeaseMs + 1, "SCAN_DIRECTORY_NOT_FOUND");
  ASSERT_TRUE(lapsed.ok());
  EXPECT_EQ(*lapsed, L::UnclaimedFailOutcome::Failed);
  EXPECT_TRUE(is_null("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {d}));
  EXPECT_EQ(*L::fail_unclaimed_directory_job(conn, j, now, "X"), L::UnclaimedFailOutcome::AlreadyTerminal);
  // Ids in a fresh database start low, so 9999 matches no job.
  EXPECT_EQ(*L::fail_unclaimed_directory_job(conn, 9999, now, "X"), L::UnclaimedFailOutcome::NotFound);

  // A damaged payload is replaced, and the job still fails.
  const int64_t bad = enqueue(d, "/data/a", now, true);
  exec("UPDATE scan_jobs SET payload_json = 'not json' WHERE id = ?1", {bad});
  // Failing a job must not depend on a readable payload, or a damaged one would stay open. The old
  // text is dropped and a new object is written that marks the payload as invalid and still
  // carries the reason.
  ASSERT_EQ(*L::fail_unclaimed_directory_job(conn, bad, now, "R"), L::UnclaimedFailOutcome::Failed);
  EXPECT_EQ(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {bad}),
            R"({"payload_status":"invalid","resolution":{"kind":"failed","reason_code":"R"},"result":null,"terminal_reason_code":"R"})");
}

TEST_F(Ledger, ResolutionReadsRefuseMalformedRecords) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now);
  // A new job has a null resolution; the error adds the job's status to help the caller.
  EXPECT_EQ(L::read_job_resolution(conn, j).error(), "SCAN_JOB_RESOLUTION_MISSING|status=queued");
  // A replacement id must be a whole number that fits a signed 64-bit integer: 1.5 is not whole,
  // and 9223372036854775808 is one above the maximum. A null reason is treated like an absent one.
  // Stats that are absent are missing, while an object with just some of the counts is corrupt. A
  // kind that is unknown or not a string is invalid.
  struct Case {
    const char* resolution;
    const char* error;
  } cases[] = {
      {R"({"kind":"queued","replacement_job_id":1.5,"reason_code":"x"})", "SCAN_JOB_REPLACEMENT_MISSING"},
      {R"({"kind":"queued","replacement_job_id":9223372036854775808,"reason_code":"x"})", "SCAN_JOB_REPLACEMENT_MISSING"},
      {R"({"kind":"queued","replacement_job_id":4})", "SCAN_JOB_REASON_MISSING"},
      {R"({"kind":"failed","reason_code":null})", "SCAN_JOB_REASON_MISSING"},
      {R"({"kind":"completed"})", "SCAN_JOB_STATS_MISSING"},
      {R"({"kind":"completed","stats":{"total_files":1}})", "SCAN_JOB_STATS_CORRUPT"},
      {R"({"kind":"done"})", "SCAN_JOB_RESOLUTION_KIND_INVALID"},
      {R"({"kind":7})", "SCAN_JOB_RESOLUTION_KIND_INVALID"},
  };
  for (const auto& k : cases) {
    exec("UPDATE scan_jobs SET payload_json = ?1 WHERE id = ?2",
         {std::string(R"({"resolution":)") + k.resolution + "}", j});
    auto r = L::read_job_resolution(conn, j);
    ASSERT_FALSE(r.ok()) << k.resolution;
    EXPECT_EQ(r.error(), k.error) << k.resolution;
  }
  // The array form of the stats reads too.
  exec("UPDATE scan_jobs SET payload_json = ?1 WHERE id = ?2",
       {R"({"resolution":{"kind":"completed","stats":[3,1,1,1,0]}})", j});
  // The row is still queued at this point, yet the read succeeds: the resolution is taken from the
  // payload and not from the status column.
  auto ok = L::read_job_resolution(conn, j);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->stats.total_files, 3u);
}

TEST_F(Ledger, LedgerWritesKeepForeignPayloadKeys) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now, true);
  auto p = payload(j);
  // This key is not part of the ledger's own payload. The start and the finish both run before the
  // text is read, so neither may rebuild the payload from known keys alone. The pairs go in as z,
  // a and are stored as a, z, since nlohmann::json sorts object keys.
  p["scan_checkpoint"] = {{"z", 1}, {"a", 2}};
  exec("UPDATE scan_jobs SET payload_json = ?1 WHERE id = ?2", {p.dump(), j});
  auto c = start(j, now);
  ASSERT_TRUE(c);
  ASSERT_TRUE(L::finish_scan_job(conn, *c, ScanJobFinish::failed("BROKEN")).ok());
  const std::string stored = text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {j});
  EXPECT_NE(stored.find(R"("scan_checkpoint":{"a":2,"z":1})"), std::string::npos) << stored;
  EXPECT_EQ(text("SELECT status || '/' || last_error FROM scan_jobs WHERE id = ?1", {j}), "failed/BROKEN");
}

TEST_F(Ledger, RenewLeaseNeedsTheWholeClaim) {
  const int64_t d = add_dir("/data/a");
  const int64_t j = enqueue(d, "/data/a", now);
  auto c = start(j, now);
  ASSERT_TRUE(c);
  // The renewal stores the given expiry as it is, here now + 99, even though that is earlier than
  // the one set at the start.
  EXPECT_TRUE(*L::renew_lease(conn, *c, now + 10, now + 99));
  EXPECT_EQ(i64("SELECT lease_expires_at FROM scan_jobs WHERE id = ?1", {j}), now + 99);
  // Two copies of the valid claim are each changed in one field, first the generation, then the
  // owner. Both are refused with false rather than an error, so a worker must check the value to
  // learn that it lost the job.
  auto other = *c;
  other.generation += 1;
  EXPECT_FALSE(*L::renew_lease(conn, other, now + 10, now + 5));
  other = *c;
  other.lease_owner = "thief";
  EXPECT_FALSE(*L::renew_lease(conn, other, now + 10, now + 5));
}

}  // namespace
}  // namespace scan_jobs_test
