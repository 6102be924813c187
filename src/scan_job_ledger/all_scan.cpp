// Whole-library scans: one all_scan parent with one directory_scan child per directory, run one
// child at a time by the worker that leases the parent.
#include "scan_job_ledger/ledger_common.h"

namespace tessaro_lib::scan_job_ledger {

using namespace detail;

namespace {

// Builds the result of a directory that was never scanned, in the same shape a real scan reports.
// It carries both success = false and one error, and either of them is enough for
// aggregate_children to mark the whole scan as having errors.
ScanResult cannot_scan(int64_t dir_id, const std::string& path, const std::string& reason) {
  ScanResult r;
  r.directory_id = dir_id;
  r.directory_path = path;
  r.success = false;
  r.stats.errors = 1;
  r.error = reason;
  return r;
}

}  // namespace

// Checks for an open scan and inserts the parent with all its children in one immediate
// transaction, so two callers cannot both find nothing open, and no reader sees a parent with half
// its children. An empty directory list still creates a parent; with no children to wait for,
// aggregate_children closes it as succeeded.
Result<AllScanCreation> create_all_scan(Connection& c, const AllScanRequest& req) {
  return in_immediate(c, [&]() -> Result<AllScanCreation> {
    std::optional<int64_t> open;
    VX_TRY_ASSIGN(open, query_opt<int64_t>(c,
                                           std::string("SELECT id FROM scan_jobs WHERE parent_job_id IS NULL AND "
                                                       "kind = 'all_scan' AND status IN (") +
                                               kOpen + ") LIMIT 1",
                                           {}, [](sql::Statement& s) { return s.get_i64(0); }));
    // An open scan is left as it is: the new request's directories are not added to it, and the 0
    // stands for no id.
    if (open) return AllScanCreation{false, 0};
    json dirs = json::array();
    for (const auto& d : req.directories) dirs.push_back({{"dir_id", d.dir_id}, {"path", d.path}});
    // The last three keys stay null until the scan is closed. read_all_scan_results relies on
    // that: a null resolution is not an object, so an unfinished scan is reported as
    // SCAN_JOB_RESOLUTION_MISSING.
    json payload = {{"request", {{"directories", dirs}, {"kind", "all_scan"}, {"requested_at_ms", req.requested_at_ms}}},
                    {"resolution", nullptr},
                    {"result", nullptr},
                    {"terminal_reason_code", nullptr}};
    // Here next_run_at equals the request time, so the parent is due at once. The same ?3 fills
    // all four time columns.
    VX_TRY(c.execute("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, payload_json, status, phase, "
                         "priority, next_run_at, last_requested_at, created_at, updated_at) VALUES (?1, 'all_scan', "
                         "'all_scan', 'all', ?2, 'queued', 'queued', 20, ?3, ?3, ?3, ?3)",
                         {make_run_id("all-scan", 0), serialize_payload(payload), req.requested_at_ms}));
    // Has to be read before the loop, because each child insert replaces the connection's last row
    // id.
    const int64_t parent = c.last_insert_rowid();
    int64_t seq = 0;
    for (const auto& d : req.directories) {
      const json child = build_directory_payload(false, d.dir_id, d.path, ScanJobSource::AllScan, req.requested_at_ms);
      // Children have no dedupe key and are tied to the parent by parent_job_id. The given path is
      // stored unchanged as both root_path and normalized_path, so the caller must pass it already
      // normalized.
      VX_TRY(c.execute("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, "
                           "payload_json, status, phase, priority, next_run_at, parent_job_id, sequence_no, "
                           "last_requested_at, created_at, updated_at) VALUES (?1, NULL, 'directory_scan', "
                           "'directory', ?2, ?3, ?3, ?4, 'queued', 'queued', 0, ?5, ?6, ?7, ?5, ?5, ?5)",
                           {make_run_id("all-scan-child", d.dir_id), d.dir_id, d.path, serialize_payload(child),
                            req.requested_at_ms, parent, seq}));
      // Numbers follow the request order from 0: three directories get 0, 1 and 2, and
      // claim_next_child takes the lowest one that is claimable.
      ++seq;
    }
    return AllScanCreation{true, parent};
  });
}

// Ignores next_run_at and leases, so it also finds a scan that is not due yet or that a worker is
// running. If several are open, the lowest id wins.
Result<std::optional<int64_t>> find_open_all_scan(Connection& c) {
  return query_opt<int64_t>(c,
                            std::string("SELECT id FROM scan_jobs WHERE parent_job_id IS NULL AND kind = 'all_scan' "
                                        "AND status IN (") +
                                kOpen + ") ORDER BY id LIMIT 1",
                            {}, [](sql::Statement& s) { return s.get_i64(0); });
}

// Only picks a candidate and changes nothing, so the row can be gone or taken by the time the
// caller claims it. The argument of claimable is the number of the SQL parameter that holds the
// current time, here ?1. Among due rows a higher priority wins, then the earlier next_run_at, then
// the lower id.
Result<std::optional<int64_t>> select_due_all_scan(Connection& c, int64_t now_ms) {
  return query_opt<int64_t>(c,
                            "SELECT id FROM scan_jobs WHERE parent_job_id IS NULL AND kind = 'all_scan' AND "
                            "next_run_at <= ?1 AND " +
                                claimable(1) + " ORDER BY priority DESC, next_run_at ASC, id ASC LIMIT 1",
                            {now_ms}, [](sql::Statement& s) { return s.get_i64(0); });
}

// Returns children in every state, finished ones included, in the order in which they are claimed.
Result<std::vector<AllScanChild>> list_children(Connection& c, int64_t parent_id) {
  return sql::query_all<AllScanChild>(
             c,
             "SELECT id, parent_job_id, sequence_no, dir_id, root_path FROM scan_jobs WHERE parent_job_id = ?1 "
             "ORDER BY sequence_no",
             {parent_id},
             [](sql::Statement& s) -> sql::SqlResult<AllScanChild> {
               AllScanChild ch;
               // Each read is checked before its value is used, and the first column that fails
               // ends the row with its own error.
               auto id = s.get_i64(0);
               if (!id) return std::move(id).take_error();
               auto p = s.get_i64(1);
               if (!p) return std::move(p).take_error();
               auto q = s.get_i64(2);
               if (!q) return std::move(q).take_error();
               auto d = s.get_i64(3);
               if (!d) return std::move(d).take_error();
               auto r = s.get_text(4);
               if (!r) return std::move(r).take_error();
               ch = AllScanChild{*id, *p, *q, *d, *r};
               return ch;
             })
      ;
}

// Starts the next child in sequence under the worker's parent lease. An empty answer means either
// that another child is still running under a valid lease or that nothing is claimable, so it does
// not prove that the scan is finished; aggregate_children checks that for itself. Children whose
// directory is gone or disabled are closed as failed on the way.
Result<std::optional<ScanJobClaim>> claim_next_child(Connection& c, const ScanJobClaim& parent,
                                                     const ScanJobLeaseRequest& lease) {
  using None = std::optional<ScanJobClaim>;
  return in_immediate(c, [&]() -> Result<None> {
    // Comes first, so a worker that no longer holds the parent can neither start a child nor fail
    // one.
    VX_TRY(ensure_all_scan_lease(c, parent, lease.now_ms));
    std::optional<int64_t> live;
    // This keeps the children to one at a time. A lease that ends exactly now still counts as
    // live: at now_ms 1000 an expiry of 1000 blocks and 999 does not. A running row without an
    // expiry counts as 0, thus as run out.
    VX_TRY_ASSIGN(live, query_opt<int64_t>(c,
                                           "SELECT id FROM scan_jobs WHERE parent_job_id = ?1 AND status = 'running' "
                                           "AND COALESCE(lease_expires_at, 0) >= ?2 LIMIT 1",
                                           {parent.job_id, lease.now_ms},
                                           [](sql::Statement& s) { return s.get_i64(0); }));
    if (live) return None();
    struct Next {
      int64_t id = 0;
      int64_t dir_id = 0;
      std::string root_path;
      // Three states: true starts the child, false means the directory is disabled, and empty
      // means that the LEFT JOIN found no enabled value for it.
      std::optional<bool> enabled;
    };
    // Each pass returns or moves one child to failed, which takes it out of the next selection, so
    // the loop ends at the latest when the children run out.
    for (;;) {
      std::optional<Next> next;
      VX_TRY_ASSIGN(next, query_opt<Next>(
                              c,
                              "SELECT j.id, j.dir_id, j.root_path, d.enabled FROM scan_jobs j LEFT JOIN "
                              "scan_directories d ON d.id = j.dir_id WHERE j.parent_job_id = ?1 AND " +
                                  claimable(2, "j.") + " ORDER BY j.sequence_no ASC LIMIT 1",
                              {parent.job_id, lease.now_ms}, [](sql::Statement& s) -> sql::SqlResult<Next> {
                                Next n;
                                auto id = s.get_i64(0);
                                if (!id) return std::move(id).take_error();
                                auto d = s.get_i64(1);
                                if (!d) return std::move(d).take_error();
                                auto r = s.get_text(2);
                                if (!r) return std::move(r).take_error();
                                n.id = *id;
                                n.dir_id = *d;
                                n.root_path = *r;
                                if (!s.is_null(3)) {
                                  auto e = s.get_bool(3);
                                  if (!e) return std::move(e).take_error();
                                  n.enabled = *e;
                                }
                                return n;
                              }));
      if (!next) return None();
      if (next->enabled.value_or(false)) {
        // Moves the parent's expiry to the one requested for the child, so the parent's lease does
        // not run out while its new child is still within its own.
        VX_TRY(c.execute("UPDATE scan_jobs SET lease_expires_at = ?1, updated_at = ?2 WHERE id = ?3 AND "
                             "lease_owner = ?4 AND status = 'running'",
                             {lease.lease_expires_at_ms, lease.now_ms, parent.job_id, parent.lease_owner}));
        return start_job(c, next->id, parent.job_id, lease);
      }
      // Tests whether the optional holds a value, not the value itself. A stored true has already
      // returned above, so a value here can only be false.
      const std::string reason = next->enabled ? "SCAN_DIRECTORY_DISABLED" : "SCAN_DIRECTORY_NOT_FOUND";
      json payload;
      // The stored payload is loaded and changed rather than built anew, which keeps the request
      // part of the row.
      VX_TRY_ASSIGN(payload, load_job_payload(c, next->id));
      VX_TRY(require_object(payload));
      payload["result"] = result_value(cannot_scan(next->dir_id, next->root_path, reason));
      payload["resolution"] = {{"kind", "failed"}, {"reason_code", reason}};
      payload["terminal_reason_code"] = reason;
      int64_t n = 0;
      // Repeats the claimable condition of the selection, now with the time in ?3, and requires
      // the same parent, so only a row that is still free to take is closed.
      VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'failed', phase = 'failed', payload_json = ?1, "
                                     "last_error = ?2, lease_owner = NULL, lease_expires_at = NULL, completed_at = ?3, "
                                     "updated_at = ?3 WHERE id = ?4 AND parent_job_id = ?5 AND " + claimable(3),
                                     {serialize_payload(payload), reason, lease.now_ms, next->id, parent.job_id}));
      // A row that no longer matches would be selected again: stop rather than loop.
      if (n != 1) return support::err("SCAN_JOB_STATE_CHANGED");
    }
  });
}

// Extends both leases or neither. The match is on owner and generation, not on the old expiry, so
// a lease that has already run out can still be renewed as long as nobody else has taken the row.
// False means that one of the two is lost and the worker no longer holds the pair; an error means
// that the database failed.
Result<bool> renew_child_and_parent_leases(Connection& c, const ScanJobClaim& parent, const ScanJobClaim& child,
                                           int64_t now_ms, int64_t expires_ms) {
  auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
  if (!tx.ok()) return support::err(tx.error());
  int64_t n = 0;
  VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET lease_expires_at = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                 "status = 'running' AND lease_owner = ?4 AND generation = ?5",
                                 {expires_ms, now_ms, parent.job_id, parent.lease_owner, parent.generation}));
  if (n != 1) return false;  // the guard rolls back
  // Also requires the child to belong to this parent. If no row matches, the parent's new expiry
  // set just above is undone with it.
  VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET lease_expires_at = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                 "status = 'running' AND lease_owner = ?4 AND generation = ?5 AND parent_job_id = ?6",
                                 {expires_ms, now_ms, child.job_id, child.lease_owner, child.generation,
                                  parent.job_id}));
  if (n != 1) return false;
  if (auto cm = tx->commit(); !cm.ok()) return support::err(cm.error());
  return true;
}

// Closes one child with its scan result, in one immediate transaction with the follow-up work: the
// barrier release and, depending on the outcome, a new directory scan or the handling of leftover
// ranges and a pending resync. Both the parent's and the child's lease must still be held.
Status finish_child_job(Connection& c, const ScanJobClaim& parent, const ScanJobClaim& child,
                        const ScanResult& result) {
  return in_immediate(c, [&]() -> Status {
    VX_TRY(ensure_all_scan_lease(c, parent, std::nullopt));
    VX_TRY(ensure_job_lease(c, child));
    if (child.parent_job_id != parent.job_id) return support::err("SCAN_JOB_PARENT_MISMATCH");
    const int64_t now = unix_time_ms();
    // A failed directory gets a separate scan request outside this parent, so the whole-library
    // scan can finish without it. The returned pair is not used; only an error stops the closing.
    // Children failed by claim_next_child get no such request.
    if (!result.success) {
      std::pair<int64_t, bool> r;
      VX_TRY_ASSIGN(r, enqueue_directory_scan(c, DirectoryScanRequest{result.directory_path, result.directory_id, now,
                                                                      true, ScanJobSource::System}));
    }
    json payload;
    VX_TRY_ASSIGN(payload, load_job_payload(c, child.job_id));
    VX_TRY(require_object(payload));
    payload["result"] = result_value(result);
    // If a failed result carries no error text, reason_code becomes SCAN_JOB_FAILED, while
    // terminal_reason_code and last_error stay null.
    if (result.success)
      payload["resolution"] = {{"kind", "completed"}, {"stats", stats_value(result.stats)}};
    else
      payload["resolution"] = {{"kind", "failed"}, {"reason_code", result.error.value_or("SCAN_JOB_FAILED")}};
    payload["terminal_reason_code"] = result.error ? json(*result.error) : json(nullptr);
    // A scan that ran through but met errors is not a failure: success with 3 errors gives
    // completed_with_errors, success with 0 gives succeeded, and both end in phase completed.
    const char* status = !result.success ? "failed" : result.stats.errors > 0 ? "completed_with_errors" : "succeeded";
    const char* phase = result.success ? "completed" : "failed";
    int64_t n = 0;
    // Matches owner and generation again, so a result from an earlier claim cannot overwrite the
    // row of a later one.
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = ?1, phase = ?2, payload_json = ?3, last_error = ?4, "
                                   "lease_owner = NULL, lease_expires_at = NULL, completed_at = ?5, updated_at = ?5 "
                                   "WHERE id = ?6 AND parent_job_id = ?7 AND status = 'running' AND lease_owner = ?8 "
                                   "AND generation = ?9",
                                   {status, phase, serialize_payload(payload), result.error, now, child.job_id,
                                    parent.job_id, child.lease_owner, child.generation}));
    if (n != 1) return support::err("SCAN_JOB_LEASE_LOST");
    VX_TRY(release_directory_barrier(c, child));
    // Only a successful scan may settle ranges and a resync for the directory. After a failure
    // they stay as they are, next to the scan queued above.
    if (result.success) {
      VX_TRY(hand_off_incomplete_ranges(c, child.job_id, child.generation, result.directory_id));
      VX_TRY(supersede_resync(c, child, now));
    }
    return {};
  });
}

// Closes the parent once no child is open and returns the child results it stored. The count, the
// results and the update share one transaction, so no child can change between them.
Result<AllScanAggregate> aggregate_children(Connection& c, const ScanJobClaim& parent) {
  return in_immediate(c, [&]() -> Result<AllScanAggregate> {
    VX_TRY(ensure_all_scan_lease(c, parent, std::nullopt));
    int64_t open = 0;
    VX_TRY_ASSIGN(open, sql::query_i64(c,
                                           std::string("SELECT COUNT(*) FROM scan_jobs WHERE parent_job_id = ?1 AND "
                                                       "status IN (") +
                                               kOpen + ")",
                                           {parent.job_id}));
    // The parent stays as it was, and the caller can try again when the remaining children are
    // done.
    if (open > 0) return support::err("ALL_SCAN_CHILDREN_UNFINISHED");
    AllScanAggregate agg;
    VX_TRY_ASSIGN(agg.results, load_child_results(c, parent.job_id));
    // One bad child marks the whole scan: with two clean children and one that met 2 errors, the
    // parent becomes completed_with_errors. Even if every child failed, the parent's phase is
    // still completed and its status is not failed.
    for (const auto& r : agg.results)
      if (!r.success || r.stats.errors > 0) agg.has_errors = true;
    json results = json::array();
    for (const auto& r : agg.results) results.push_back(result_value(r));
    json payload;
    VX_TRY_ASSIGN(payload, load_job_payload(c, parent.job_id));
    VX_TRY(require_object(payload));
    // The list is stored twice; read_all_scan_results takes the copy under resolution, so that one
    // must keep its shape.
    payload["result"] = {{"results", results}};
    payload["resolution"] = {{"kind", "completed"}, {"results", results}};
    const int64_t now = unix_time_ms();
    int64_t n = 0;
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = ?1, phase = 'completed', payload_json = ?2, "
                                   "lease_owner = NULL, lease_expires_at = NULL, completed_at = ?3, updated_at = ?3 "
                                   "WHERE id = ?4 AND status = 'running' AND lease_owner = ?5",
                                   {agg.has_errors ? "completed_with_errors" : "succeeded", serialize_payload(payload),
                                    now, parent.job_id, parent.lease_owner}));
    if (n != 1) return support::err("SCAN_JOB_LEASE_LOST");
    return agg;
  });
}

// Reads back what aggregate_children stored. The error codes separate an unreadable payload, a
// scan without a resolution, a resolution of another kind, and missing or damaged results.
Result<std::vector<ScanResult>> read_all_scan_results(Connection& c, int64_t parent_id) {
  std::string text;
  VX_TRY_ASSIGN(text,
                    sql::query_text(c, "SELECT payload_json FROM scan_jobs WHERE id = ?1 AND kind = 'all_scan'", {parent_id}));
  // With the last argument false, nlohmann::json reports bad text as a discarded value instead of
  // throwing.
  json p = json::parse(text, nullptr, false);
  if (p.is_discarded()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
  if (!p.is_object() || !p.contains("resolution") || !p["resolution"].is_object())
    return support::err("SCAN_JOB_RESOLUTION_MISSING");
  const json& res = p["resolution"];
  // The default is a null value, so a missing kind compares unequal and is rejected like a wrong
  // one.
  if (res.value("kind", json()) != "completed") return support::err("SCAN_JOB_RESOLUTION_KIND_INVALID");
  if (!res.contains("results")) return support::err("SCAN_JOB_RESULT_MISSING");
  if (!res["results"].is_array()) return support::err("SCAN_JOB_RESULT_CORRUPT");
  std::vector<ScanResult> out;
  // All or nothing: a single result that cannot be converted fails the read, so the caller never
  // takes a shortened list for the full one.
  for (const auto& v : res["results"]) {
    auto r = result_from_value(v);
    if (!r.ok()) return support::err("SCAN_JOB_RESULT_CORRUPT");
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace tessaro_lib::scan_job_ledger
