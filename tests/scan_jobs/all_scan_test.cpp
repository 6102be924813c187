/*
 * Follows a whole-library scan through the job ledger: one parent row, one child row for each
 * requested directory, and a final result gathered on the parent. An orchestrator first claims the
 * parent, then claims and finishes children one after another, and aggregates when none is left
 * open. Claims carry a lease and a generation, and a write with an outdated claim is refused. The
 * cases cover the full run, directories that cannot be scanned, a lapsed lease and an empty
 * library.
 */
#include "scan_job_ledger/ledger.h"

#include "fixture.h"

namespace scan_jobs_test {
namespace {

namespace L = tessaro_lib::scan_job_ledger;
using tessaro_lib::records::ScanResult;

class AllScan : public LedgerDb {
 protected:
  // Claims the parent for one lease starting at the given time. On failure it records the failure
  // and returns an empty claim, so the calling test goes on and its later checks fail as well.
  L::ScanJobClaim start_parent(int64_t parent, int64_t at) {
    auto c = L::start_job_in_transaction(conn, parent, {"orchestrator", at, at + L::kLeaseMs});
    EXPECT_TRUE(c.ok() && c->has_value()) << (c.ok() ? "no claim" : c.error());
    return c.ok() && *c ? **c : L::ScanJobClaim{};
  }
  // An empty answer means that no child can be claimed at that time. A ledger error also returns
  // empty, but it has marked the test as failed first.
  std::optional<L::ScanJobClaim> next_child(const L::ScanJobClaim& parent, int64_t at) {
    auto r = L::claim_next_child(conn, parent, {"orchestrator", at, at + L::kLeaseMs});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
  // Taken once per test; later moments are passed as offsets from it, so a lease can lapse without
  // waiting.
  int64_t now = L::unix_time_ms();
};

TEST_F(AllScan, ParentWithChildrenRunsOneChildAtATimeAndAggregates) {
  const int64_t a = add_dir("/lib/a"), b = add_dir("/lib/b");
  auto made = L::create_all_scan(conn, {{{a, "/lib/a"}, {b, "/lib/b"}}, now});
  ASSERT_TRUE(made.ok() && made->created) << (made.ok() ? "" : made.error());
  const int64_t parent = made->parent_job_id;
  // Three rows, the parent and its two children, share the same due time.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE next_run_at = ?1", {now}), 3);
  auto kids = L::list_children(conn, parent);
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].sequence_no, 0);
  EXPECT_EQ((*kids)[1].dir_id, b);
  // rfind with start 0 looks at the front of the string alone, so 0 means the run id starts with
  // this prefix. The part after it is left open.
  EXPECT_EQ(text("SELECT run_id FROM scan_jobs WHERE id = ?1", {(*kids)[0].id}).rfind("all-scan-child-" + std::to_string(a) + "-", 0), 0u);
  EXPECT_EQ(payload((*kids)[0].id)["request"]["source"], "all_scan");

  // A second request while the first is open inserts nothing.
  auto again = L::create_all_scan(conn, {{{a, "/lib/a"}}, now});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs"), 3);
  EXPECT_EQ(*L::find_open_all_scan(conn), parent);
  EXPECT_EQ(*L::select_due_all_scan(conn, now), parent);

  auto pc = start_parent(parent, now);
  auto c0 = next_child(pc, now);
  ASSERT_TRUE(c0);
  EXPECT_EQ(c0->parent_job_id, parent);
  EXPECT_FALSE(next_child(pc, now + 1).has_value());  // child 0 still holds a live lease
  // One call extends both leases together, so the parent does not lapse while its child is still
  // being walked.
  EXPECT_TRUE(*L::renew_child_and_parent_leases(conn, pc, *c0, now + 2, now + 2 * L::kLeaseMs));

  // A child claim of another parent is refused and changes nothing.
  auto foreign = *c0;
  foreign.parent_job_id = parent + 100;
  ScanResult ok{a, "/lib/a", true, {3, 3, 0, 0, 0}, std::nullopt};
  EXPECT_EQ(L::finish_child_job(conn, pc, foreign, ok).error(), "SCAN_JOB_PARENT_MISMATCH");
  ASSERT_TRUE(L::finish_child_job(conn, pc, *c0, ok).ok());
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {c0->job_id}), "succeeded");
  // Child 1 is still queued, so the parent cannot be closed yet.
  EXPECT_EQ(L::aggregate_children(conn, pc).error(), "ALL_SCAN_CHILDREN_UNFINISHED");

  // A failed child asks for a system resync of its directory.
  auto c1 = next_child(pc, now + 3);
  ASSERT_TRUE(c1);
  ScanResult bad{b, "/lib/b", false, {0, 0, 0, 0, 1}, std::string("WALK_BROKEN")};
  ASSERT_TRUE(L::finish_child_job(conn, pc, *c1, bad).ok());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE kind = 'directory_resync' AND dir_id = ?1", {b}), 1);
  // The failed child is finished as well: nothing is left to claim, and the aggregation below may
  // run.
  EXPECT_FALSE(next_child(pc, now + 4).has_value());

  auto agg = L::aggregate_children(conn, pc);
  ASSERT_TRUE(agg.ok()) << agg.error();
  EXPECT_TRUE(agg->has_errors);
  ASSERT_EQ(agg->results.size(), 2u);
  EXPECT_EQ(agg->results[1].error, "WALK_BROKEN");
  EXPECT_EQ(text("SELECT status || '/' || phase FROM scan_jobs WHERE id = ?1", {parent}),
            "completed_with_errors/completed");
  // The results read back from the parent's row must equal those the aggregation returned.
  auto stored = L::read_all_scan_results(conn, parent);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, agg->results);
}

TEST_F(AllScan, ChildrenOfGoneOrDisabledDirectoriesFailOnTheWay) {
  const int64_t off = add_dir("/lib/off", false), on = add_dir("/lib/on");
  auto made = L::create_all_scan(conn, {{{off, "/lib/off"}, {999, "/lib/gone"}, {on, "/lib/on"}}, now});
  ASSERT_TRUE(made.ok());
  auto pc = start_parent(made->parent_job_id, now);
  // A single call passes over the first two children, ending them as failed with their reason, and
  // returns the third. Their stored results count one error each, so they appear in the aggregate
  // like other failures.
  auto c = next_child(pc, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir_id, on);
  auto kids = *L::list_children(conn, made->parent_job_id);
  EXPECT_EQ(text("SELECT last_error FROM scan_jobs WHERE id = ?1", {kids[0].id}), "SCAN_DIRECTORY_DISABLED");
  EXPECT_EQ(text("SELECT last_error FROM scan_jobs WHERE id = ?1", {kids[1].id}), "SCAN_DIRECTORY_NOT_FOUND");
  EXPECT_EQ(payload(kids[0].id)["result"]["stats"]["errors"], 1);
  EXPECT_EQ(payload(kids[0].id)["result"]["success"], false);
}

TEST_F(AllScan, AnInterruptedChildIsRestartedWhenItsLeaseLapses) {
  const int64_t a = add_dir("/lib/a");
  auto made = L::create_all_scan(conn, {{{a, "/lib/a"}}, now});
  auto pc = start_parent(made->parent_job_id, now);
  auto c0 = next_child(pc, now);
  ASSERT_TRUE(c0);
  // Both leases ended at now + kLeaseMs, so one millisecond later they can be taken over.
  const int64_t later = now + L::kLeaseMs + 1;  // both leases lapsed: a new orchestrator takes over
  auto pc2 = start_parent(made->parent_job_id, later);
  auto again = next_child(pc2, later);
  ASSERT_TRUE(again);
  // The same row is claimed again rather than a new one added. The higher generation is what tells
  // the two runs apart.
  EXPECT_EQ(again->job_id, c0->job_id);
  EXPECT_EQ(again->generation, c0->generation + 1);
  // The old orchestrator's writes are fenced out.
  EXPECT_FALSE(*L::renew_child_and_parent_leases(conn, pc, *c0, later, later + 5));
  ScanResult ok{a, "/lib/a", true, {}, std::nullopt};
  // The parent claim is current here, but the child claim is from the earlier generation, so it
  // alone is enough for the refusal.
  EXPECT_EQ(L::finish_child_job(conn, pc2, *c0, ok).error(), "SCAN_JOB_LEASE_LOST");
}

TEST_F(AllScan, AnEmptyLibraryEndsSucceededWithNoResults) {
  auto made = L::create_all_scan(conn, {{}, now});
  auto pc = start_parent(made->parent_job_id, now);
  // With no children there is nothing unfinished, so the parent may be closed at once, with an
  // empty array stored as its results.
  auto agg = L::aggregate_children(conn, pc);
  ASSERT_TRUE(agg.ok());
  EXPECT_FALSE(agg->has_errors);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {made->parent_job_id}), "succeeded");
  EXPECT_EQ(payload(made->parent_job_id)["result"]["results"], json::array());
  // A child payload whose result is still null is not a result.
  exec("INSERT INTO scan_jobs (run_id, kind, parent_job_id, sequence_no, payload_json) VALUES ('x', "
       "'directory_scan', ?1, 0, '{\"result\":null}')",
       {made->parent_job_id});
  // A null result is reported as corrupt instead of being skipped, so a child cannot silently drop
  // out of the list.
  EXPECT_EQ(L::load_child_results(conn, made->parent_job_id).error(), "SCAN_JOB_RESULT_CORRUPT");
}

}  // namespace
}  // namespace scan_jobs_test
