// Directory jobs: requests, start under a lease and the directory barrier, and their ends.
#include "scan_job_ledger/ledger.h"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "scan_job_ledger/ledger_common.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/retry_jobs.h"
#include "support/log.h"
#include "support/clock.h"
#include "support/json_value.h"

namespace tessaro_lib::scan_job_ledger {

using namespace detail;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// These two strings are stored in the kind column and also start the dedupe key, and the SQL in
// this file compares against them literally, so a changed spelling here would split new rows from
// the queries.
const char* kind_text(bool is_resync) { return is_resync ? "directory_resync" : "directory_scan"; }

// "stale" and "unreachable" are not ends: such a job can still be taken up again.
// fail_unclaimed_directory_job uses this to tell a job that is already over from one it could not
// touch.
bool is_terminal(std::string_view s) {
  return s == "succeeded" || s == "completed_with_errors" || s == "failed" || s == "canceled" || s == "no_op";
}

}  // namespace

// ---- time and small helpers ----

int64_t unix_time_ms() { return support::Clock::real()->unix_time_ms(); }
int64_t unix_time_secs() { return support::Clock::real()->unix_time_secs(); }

// Tests the room before adding, because overflow of a signed integer is undefined. With a = kMax -
// 2 and b = 5, a is greater than kMax - 5, so the answer is kMax; b = 0 passes both tests and
// gives a.
int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// Brings a stored time to milliseconds whichever unit it was written in: the recovery functions
// store seconds in updated_at and completed_at, while finish_scan_job stores milliseconds. Values
// from kMillisecondCutoff up come back unchanged, smaller ones are multiplied by 1000, and the two
// range checks keep that product from overflowing.
int64_t as_millis(int64_t stored) {
  if (stored >= kMillisecondCutoff) return stored;
  if (stored > kMax / 1000) return kMax;
  if (stored < kMin / 1000) return kMin;
  return stored * 1000;
}

// Grows by five seconds a retry and then stays level: a count of 0 gives 5000 ms, 3 gives 20000
// ms, 11 or more gives 60000 ms. A negative count is lifted to one step, and sat_add keeps a count
// of kMax from wrapping before the cap applies.
int64_t retry_backoff_ms(int64_t retry_count) {
  const int64_t steps = std::min<int64_t>(std::max<int64_t>(sat_add(retry_count, 1), 1), 12);
  return steps * 5000;
}

const char* source_text(ScanJobSource s) {
  switch (s) {
    case ScanJobSource::UserRequested:
      return "user_requested";
    case ScanJobSource::AllScan:
      return "all_scan";
    case ScanJobSource::System:
      return "system";
  }
  // Reached when the enum holds a value outside the cases above, for instance after a cast from an
  // integer.
  return "system";
}

// Inverse of source_text, so the two lists must stay in step. An unknown word gives no value
// instead of a default, which lets start_job refuse the job with SCAN_JOB_SOURCE_INVALID.
std::optional<ScanJobSource> source_from_text(std::string_view s) {
  if (s == "user_requested") return ScanJobSource::UserRequested;
  if (s == "all_scan") return ScanJobSource::AllScan;
  if (s == "system") return ScanJobSource::System;
  return std::nullopt;
}

// Joins prefix, number, process id and wall-clock nanoseconds, for example
// "directory_scan-7-4321-" followed by the time. The process id separates two processes that ask
// at the same instant; a clock set before 1970 is written as 0, so no minus sign gets into the id.
std::string make_run_id(std::string_view prefix, int64_t number) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(prefix) + "-" + std::to_string(number) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(ns < 0 ? 0 : ns);
}

namespace detail {

// JSON null counts as an empty object, but arrays, numbers and strings pass through unchanged. A
// caller that goes on to set keys therefore has to call require_object as well.
Result<json> parse_payload(const std::string& text) {
  // The last argument switches exceptions off: bad text comes back as a discarded value, which the
  // next line turns into an error result.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
  if (v.is_null()) return json::object();
  return v;
}

// A payload that is valid JSON but not an object cannot take the ledger's keys; the ledger never
// writes one, so it is treated as damaged.
Status require_object(const json& payload) {
  if (!payload.is_object()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
  return {};
}

json stats_value(const ScanStats& s) { return support::json::to_value(s); }
json result_value(const ScanResult& r) { return support::json::to_value(r); }

Result<ScanResult> result_from_value(const json& v) { return support::json::read_value<ScanResult>(v); }
Result<ScanStats> stats_from_value(const json& v) { return support::json::read_value<ScanStats>(v); }

}  // namespace detail

std::string serialize_payload(const json& payload) { return support::json::dump_sorted(payload); }

// Writes the request part and leaves resolution, result and terminal_reason_code as null.
// finish_scan_job and the requeue functions fill them later; until then read_job_resolution
// answers SCAN_JOB_RESOLUTION_MISSING, because null is not an object.
json build_directory_payload(bool is_resync, int64_t dir_id, std::string_view path, ScanJobSource source,
                             int64_t requested_at_ms) {
  json request = {{"dir_id", dir_id},
                  {"kind", kind_text(is_resync)},
                  {"path", std::string(path)},
                  {"requested_at_ms", requested_at_ms},
                  {"source", source_text(source)}};
  return json{{"request", std::move(request)},
              {"resolution", nullptr},
              {"result", nullptr},
              {"terminal_reason_code", nullptr}};
}

// Adds top-level keys to the normal resync payload. The request object is present too, so
// start_job takes the source from there; "reason" and "path" are the keys its fallback looks for
// in payloads that have no request.
json initial_resync_payload(int64_t dir_id, std::string_view path, int64_t requested_at_ms) {
  json p = build_directory_payload(true, dir_id, path, ScanJobSource::System, requested_at_ms);
  p["path"] = std::string(path);
  p["source_generation"] = nullptr;
  p["current_generation"] = 0;
  p["reason"] = "INITIAL_SCAN";
  return p;
}

// ---- inside the caller's transaction ----

Result<std::pair<int64_t, bool>> enqueue_directory_scan(Connection& c, const DirectoryScanRequest& req) {
  const char* kind = kind_text(req.is_resync);
  // The key is kind plus directory, such as "directory_scan:7". A scan and a resync of the same
  // directory have different keys, so one can be open while the other is queued.
  const std::string key = std::string(kind) + ":" + std::to_string(req.dir_id);
  std::optional<int64_t> open;
  VX_TRY_ASSIGN(open, query_opt<int64_t>(c,
                                         std::string("SELECT id FROM scan_jobs WHERE dedupe_key = ?1 AND kind = ?2 "
                                                     "AND status IN (") +
                                             kOpen + ") LIMIT 1",
                                         {key, kind}, [](sql::Statement& s) { return s.get_i64(0); }));
  const std::string payload = serialize_payload(
      build_directory_payload(req.is_resync, req.dir_id, req.root_path, req.source, req.requested_at_ms));
  // An open job with this key absorbs the new request: path and payload are replaced as a whole,
  // and no second row appears.
  if (open) {
    // A waiting job can be moved forward but not back: with next_run_at 9000 and a request at 5000
    // it becomes 5000, while 3000 stays 3000. A job waiting out its retry delay is thus pulled
    // ahead by a fresh request, with its retry_count unchanged. For a running job the time is left
    // alone.
    VX_TRY(c.execute(
        "UPDATE scan_jobs SET root_path = ?1, normalized_path = ?1, payload_json = ?2, last_requested_at = ?3, "
        "next_run_at = CASE WHEN status = 'running' THEN next_run_at ELSE MIN(next_run_at, ?3) END, "
        "updated_at = ?3 WHERE id = ?4",
        {req.root_path, payload, req.requested_at_ms, *open}));
    // False tells the caller that the id belongs to a job that was already there.
    return std::pair<int64_t, bool>(*open, false);
  }
  // next_run_at equals the request time, so the job is due as soon as the clock reaches it. The
  // path is bound once and stored as both root_path and normalized_path.
  VX_TRY(c.execute(
      "INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, payload_json, "
      "status, phase, priority, next_run_at, last_requested_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'directory', ?4, ?5, ?5, ?6, 'queued', 'queued', 10, ?7, ?7, ?7, ?7)",
      {make_run_id(kind, req.dir_id), key, kind, req.dir_id, req.root_path, payload, req.requested_at_ms}));
  // Has to be read before another insert runs on this connection, since SQLite keeps just the
  // latest row id.
  return std::pair<int64_t, bool>(c.last_insert_rowid(), true);
}

// Claims a job in up to three steps: read the row if it is due and claimable, take the directory's
// barrier, then mark the job running under the lease. An empty answer means "not now": not due,
// wrong parent, held elsewhere, or directory disabled or busy. An error means the row itself
// cannot be used. The steps depend on each other, so the caller must hold a transaction around
// them.
Result<std::optional<ScanJobClaim>> start_job(Connection& c, int64_t job_id, std::optional<int64_t> parent,
                                              const ScanJobLeaseRequest& lease) {
  struct Row {
    std::string kind;
    std::optional<int64_t> dir_id;
    std::optional<std::string> root_path;
    std::string payload;
    int64_t generation = 0;
  };
  using None = std::optional<ScanJobClaim>;
  std::optional<Row> row;
  // "IS ?2" instead of "=" lets an empty parent match NULL, so a top-level job and a child job are
  // both found, but just with the parent the caller names. The number given to claimable is the
  // index of the parameter that carries the current time, and it has to follow any change in the
  // parameter list.
  VX_TRY_ASSIGN(row, query_opt<Row>(
                         c,
                         "SELECT kind, parent_job_id, dir_id, root_path, payload_json, generation FROM scan_jobs "
                         "WHERE id = ?1 AND parent_job_id IS ?2 AND next_run_at <= ?3 AND " + claimable(3),
                         {job_id, parent, lease.now_ms}, [](sql::Statement& s) -> sql::SqlResult<Row> {
                           Row r;
                           auto k = s.get_text(0);
                           if (!k) return std::move(k).take_error();
                           r.kind = *k;
                           // Column 1, parent_job_id, is selected but not read, which is why the
                           // indexes go from 0 to 2.
                           auto d = s.get_opt_i64(2);
                           if (!d) return std::move(d).take_error();
                           r.dir_id = *d;
                           auto p = s.get_opt_text(3);
                           if (!p) return std::move(p).take_error();
                           r.root_path = *p;
                           auto j = s.get_text(4);
                           if (!j) return std::move(j).take_error();
                           r.payload = *j;
                           auto g = s.get_i64(5);
                           if (!g) return std::move(g).take_error();
                           r.generation = *g;
                           return r;
                         }));
  if (!row) return None();
  // An all_scan job has no directory of its own: it takes no barrier, keeps its generation and
  // does not have its payload read. Its phase is "orchestrating", and its claim carries no dir_id,
  // so release_directory_barrier does nothing for it.
  if (row->kind == "all_scan") {
    int64_t n = 0;
    // COALESCE keeps the time of the first start when a job is claimed again after a retry. The
    // parent test means an all_scan row that has a parent is not claimed here.
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'running', phase = 'orchestrating', "
                                   "lease_owner = ?2, lease_expires_at = ?3, started_at = COALESCE(started_at, ?4), "
                                   "updated_at = ?4 WHERE id = ?1 AND parent_job_id IS NULL AND " + claimable(4),
                                   {job_id, lease.lease_owner, lease.lease_expires_at_ms, lease.now_ms}));
    if (n != 1) return None();
    ScanJobClaim claim;
    claim.lease_owner = lease.lease_owner;
    claim.job_id = job_id;
    claim.generation = row->generation;
    claim.source = ScanJobSource::System;
    return None(std::move(claim));
  }
  if (row->kind != "directory_scan" && row->kind != "directory_resync")
    return support::err("unsupported directory scan job kind: " + row->kind);
  if (!row->dir_id) return support::err("directory job is missing dir_id");
  json payload = json::parse(row->payload, nullptr, false);
  if (payload.is_discarded()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
  ScanJobSource source = ScanJobSource::System;
  // The lookup by pointer avoids inserting missing keys. A source that is present but not a known
  // string is an error; the fallback below applies when the source is absent, not when it is bad.
  const json::json_pointer ptr("/request/source");
  if (payload.is_object() && payload.contains(ptr)) {
    const json& s = payload.at(ptr);
    std::optional<ScanJobSource> parsed;
    if (s.is_string()) parsed = source_from_text(s.get<std::string>());
    if (!parsed) return support::err("SCAN_JOB_SOURCE_INVALID");
    source = *parsed;
  } else if (row->kind == "directory_resync" && payload.is_object() && payload.value("reason", json()) == "INITIAL_SCAN" &&
             payload.contains("path") && payload["path"].is_string()) {
    source = ScanJobSource::System;  // initial resyncs written before payloads had a request
  } else {
    return support::err("SCAN_JOB_SOURCE_MISSING");
  }
  int64_t taken = 0;
  // One statement tests and takes the barrier: the directory must be enabled and free, or already
  // held by this same job. The generation rises with each taking, say from 4 to 5, and a claim
  // still carrying 4 then fails the generation comparison when the barrier is released.
  VX_TRY_ASSIGN(taken, c.execute("UPDATE scan_directories SET current_generation = current_generation + 1, "
                                     "active_scan_job_id = ?2 WHERE id = ?1 AND enabled = 1 AND "
                                     "(active_scan_job_id IS NULL OR active_scan_job_id = ?2)",
                                     {*row->dir_id, job_id}));
  // The directory is disabled, missing or held by another job. Nothing has been written at this
  // point, so the job keeps its status and can be tried again.
  if (taken != 1) return None();
  int64_t generation = 0;
  // Reads back the number just raised. This is reliable because the caller's transaction keeps
  // other writers out between the two statements.
  VX_TRY_ASSIGN(generation,
                    sql::query_i64(c, "SELECT current_generation FROM scan_directories WHERE id = ?1", {*row->dir_id}));
  int64_t n = 0;
  // Copies the directory's new generation into the job row. From here on the id, lease owner and
  // generation together identify this run, and ensure_job_lease, renew_lease and finish_scan_job
  // compare all three.
  VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'running', phase = 'scanning', lease_owner = ?3, "
                                 "lease_expires_at = ?4, generation = ?5, started_at = COALESCE(started_at, ?6), "
                                 "updated_at = ?6 WHERE id = ?1 AND parent_job_id IS ?2 AND " + claimable(6),
                                 {job_id, parent, lease.lease_owner, lease.lease_expires_at_ms, generation,
                                  lease.now_ms}));
  if (n != 1) return None();
  ScanJobClaim claim;
  claim.parent_job_id = parent;
  claim.dir_id = row->dir_id;
  claim.lease_owner = lease.lease_owner;
  claim.root_path = row->root_path;
  claim.job_id = job_id;
  claim.generation = generation;
  // Decides in finish_scan_job whether a successful end cancels waiting resyncs; a resync does not
  // cancel others.
  claim.is_resync = row->kind == "directory_resync";
  claim.source = source;
  return None(std::move(claim));
}

// Checks who holds the job, not whether the lease time has passed: a late worker still counts as
// holder as long as no other run has changed owner, generation or status. The answer stays true
// just within the transaction that asked, so check and write belong in the same one.
Status ensure_job_lease(Connection& c, const ScanJobClaim& claim) {
  bool held = false;
  VX_TRY_ASSIGN(held, sql::query_bool(c,
                                          "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id = ?1 AND status = 'running' "
                                          "AND lease_owner = ?2 AND generation = ?3)",
                                          {claim.job_id, claim.lease_owner, claim.generation}));
  if (!held) return support::err("SCAN_JOB_LEASE_LOST");
  return {};
}

// Unlike ensure_job_lease this can check the expiry, and it does not compare the generation.
// Without now_ms the time test is skipped. With it, a lease that ends exactly at now_ms still
// counts as held, and a missing expiry is read as 0 and so as run out for any positive time.
Status ensure_all_scan_lease(Connection& c, const ScanJobClaim& parent, std::optional<int64_t> now_ms) {
  bool held = false;
  VX_TRY_ASSIGN(held, sql::query_bool(c,
                                          "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id = ?1 AND parent_job_id IS "
                                          "NULL AND kind = 'all_scan' AND status = 'running' AND lease_owner = ?2 AND "
                                          "(?3 IS NULL OR COALESCE(lease_expires_at, 0) >= ?3))",
                                          {parent.job_id, parent.lease_owner, now_ms}));
  if (!held) return support::err("SCAN_JOB_LEASE_LOST");
  return {};
}

Result<json> load_job_payload(Connection& c, int64_t job_id) {
  std::string text;
  VX_TRY_ASSIGN(text, sql::query_text(c, "SELECT payload_json FROM scan_jobs WHERE id = ?1", {job_id}));
  return parse_payload(text);
}

// Returns the children's results in sequence_no order, or an error at the first one that cannot be
// used; there is no partial list. It fits the moment when all children have completed, since a
// queued or failed child has a null result and makes the call fail. A parent without children
// gives an empty list.
Result<std::vector<ScanResult>> load_child_results(Connection& c, int64_t parent_id) {
  std::vector<std::string> payloads;
  VX_TRY_ASSIGN(payloads, sql::query_all<std::string>(
                                  c, "SELECT payload_json FROM scan_jobs WHERE parent_job_id = ?1 ORDER BY sequence_no",
                                  {parent_id}, [](sql::Statement& s) { return s.get_text(0); }));
  std::vector<ScanResult> out;
  out.reserve(payloads.size());
  for (const auto& text : payloads) {
    json p = json::parse(text, nullptr, false);
    if (p.is_discarded()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
    // A payload without the key is reported as missing, whereas a key with null or an unreadable
    // value is reported as corrupt below. The quarantine marker, an object with just
    // payload_status, ends up here.
    if (!p.is_object() || !p.contains("result")) return support::err("SCAN_JOB_RESULT_MISSING");
    auto r = result_from_value(p["result"]);
    if (!r.ok() || p["result"].is_null()) return support::err("SCAN_JOB_RESULT_CORRUPT");
    out.push_back(std::move(r).value());
  }
  return out;
}

// Drops resyncs that the finished scan has made needless: those requested before the scan began.
// If the scan started at 1000, a resync requested at 900 is canceled, while one from 1000 or 1500
// stays, because it may concern changes the scan had already passed. Resyncs that have run before
// are spared by the started_at test.
Status supersede_resync(Connection& c, const ScanJobClaim& claim, int64_t now_ms) {
  if (!claim.dir_id) return support::err("directory claim is missing dir_id");
  int64_t started = 0;
  // start_job keeps the first start time over retries, so a retried scan is measured by its
  // earliest start and cancels fewer resyncs rather than too many.
  VX_TRY_ASSIGN(started, sql::query_i64(c, "SELECT started_at FROM scan_jobs WHERE id = ?1", {claim.job_id}));
  VX_TRY(c.execute("UPDATE scan_jobs SET status = 'canceled', phase = 'superseded', "
                       "last_error = 'superseded_by_successful_directory_scan', completed_at = ?3, updated_at = ?3 "
                       "WHERE kind = 'directory_resync' AND dir_id = ?1 AND status = 'queued' AND started_at IS NULL "
                       "AND last_requested_at < ?2",
                       {*claim.dir_id, started, now_ms}));
  return {};
}

// Frees the directory for the next job. Job and generation must both match, so an outdated run
// cannot free a barrier that a newer one has taken. A claim without a directory has nothing to
// free and succeeds.
Status release_directory_barrier(Connection& c, const ScanJobClaim& claim) {
  if (!claim.dir_id) return {};
  int64_t n = 0;
  VX_TRY_ASSIGN(n, c.execute("UPDATE scan_directories SET active_scan_job_id = NULL WHERE id = ?1 AND "
                                 "active_scan_job_id = ?2 AND current_generation = ?3",
                                 {*claim.dir_id, claim.job_id, claim.generation}));
  // The mismatch is an error and not a silent skip, so that finish_scan_job does not report an end
  // while the directory stays blocked or belongs to another run.
  if (n != 1) return support::err("SCAN_BARRIER_MISMATCH");
  return {};
}

// Queues the follow-up task that deals with files the scan did not see. The job row must exist
// with this very directory and generation, which keeps a task from pointing at a run that is not
// the one being finished.
Status queue_orphan_adoption(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id) {
  const int64_t now = unix_time_ms();
  bool exists = false;
  VX_TRY_ASSIGN(exists, sql::query_bool(c,
                                            "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id = ?1 AND dir_id = ?2 AND "
                                            "generation = ?3)",
                                            {job_id, dir_id, generation}));
  if (!exists) return support::err("ORPHAN_ADOPTION_SOURCE_JOB_MISSING");
  // run_id and dedupe_key are built from the job id alone, so a repeated call for job 12 again
  // yields "orphan_adoption:12"; OR IGNORE turns the uniqueness conflict into a no-op instead of
  // an error.
  VX_TRY(c.execute("INSERT OR IGNORE INTO file_state_tasks (run_id, dedupe_key, dir_id, task_type, source, "
                       "source_scan_job_id, source_generation, reason_code, status, next_run_at, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, 'orphan_adoption', 'scan', ?4, ?5, "
                       "'scan_completed_orphan_adoption', 'queued', ?6, ?6, ?6)",
                       {"orphan-adoption-" + std::to_string(job_id), "orphan_adoption:" + std::to_string(job_id), dir_id, job_id,
                        generation, now}));
  return {};
}

// Runs inside finish_scan_job's transaction. The scan's own retry_count is passed along to the
// scoped retry jobs, and a failure to read it is wrapped with the job id so the log shows which
// scan was affected. The hand-off takes its time in seconds, while the adoption task is stamped in
// milliseconds.
Status hand_off_incomplete_ranges(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id) {
  // Each unreadable range goes to a scoped retry job; the orphan adoption is queued in the same
  // transaction so the unseen files are not forgotten.
  auto retries = sql::query_i64(c, "SELECT retry_count FROM scan_jobs WHERE id=?1", {job_id});
  if (!retries.ok())
    return support::err("FULL_SCAN_HANDOFF_SOURCE|job_id=" + std::to_string(job_id) + "|" + retries.error());
  VX_TRY(scoped_recovery::hand_off_job_ranges(c, job_id, dir_id, *retries, {}, scoped_recovery::now_secs()));
  return queue_orphan_adoption(c, job_id, generation, dir_id);
}

// ---- directory jobs ----

Status recover_directory_barrier(Connection& c, int64_t dir_id, int64_t job_id, int64_t now_secs,
                                 std::string_view status, std::string_view last_error) {
  // Inside the caller's transaction when it has one (the start of a directory job).
  VX_TRY_ASSIGN(auto tx, sql::begin_unless_nested(c, sql::TxBehavior::Immediate));
  // tx is empty when the caller already has a transaction. In that case nothing is committed here,
  // and the caller must roll back if an error comes out.
  auto body = [&]() -> Status {
    // Decides whether completed_at is set. Recovery at startup passes "stale", which leaves the
    // column as it was, because the job is to run again.
    const bool terminal = status == "canceled" || status == "failed" || status == "succeeded" || status == "no_op";
    // A job that has already ended is left untouched by the status filter and keeps its outcome;
    // matching no row is accepted. The barrier below is still cleared, which covers a job that
    // ended without freeing its directory.
    VX_TRY(c.execute("UPDATE scan_jobs SET status = ?1, phase = 'recovered', last_error = ?2, updated_at = ?3,"
                     " completed_at = CASE WHEN ?4 THEN ?3 ELSE completed_at END, lease_owner = NULL,"
                     " lease_expires_at = NULL WHERE id = ?5 AND status IN ('queued', 'running', 'stale', 'unreachable')",
                     {std::string(status), std::string(last_error), now_secs, terminal, job_id}));
    int64_t cleared = 0;
    // Clears the barrier just when it still names this job. Otherwise the error leaves before the
    // commit, so the job change above is not kept on its own.
    VX_TRY_ASSIGN(cleared, c.execute("UPDATE scan_directories SET active_scan_job_id = NULL WHERE id = ?1 AND "
                                     "active_scan_job_id = ?2",
                                     {dir_id, job_id}));
    if (cleared != 1)
      return support::err("SCAN_BARRIER_RECOVERY_MISMATCH|dir_id=" + std::to_string(dir_id) +
                          "|job_id=" + std::to_string(job_id));
    return {};
  };
  VX_TRY(body());
  if (tx) return tx->commit();
  return {};
}

namespace {

// A scoped job whose payload cannot be read cannot be recovered; it must not stop the others.
void quarantine_scoped_job(Connection& c, int64_t job_id, const std::string& error, int64_t now) {
  VX_WARN("tessaro_lib::scan_job_ledger", "[INIT] Quarantined scoped job with an unreadable payload: job_id={}, error={}",
          job_id, error);
  auto st = in_immediate(c, [&]() -> Status {
    // The damaged text is replaced by a small valid object, and "failed" takes the row out of the
    // statuses that recovery and audit select, so the next start does not trip over it again.
    VX_TRY(c.execute("UPDATE scan_jobs SET status = 'failed', phase = 'recovered', last_error = ?2, lease_owner = NULL,"
                     " lease_expires_at = NULL, completed_at = ?3, updated_at = ?3,"
                     " payload_json = json_object('payload_status', 'invalid') WHERE id = ?1",
                     {job_id, error, now}));
    return {};
  });
  // A failed quarantine is logged and goes no further, since the loops that call this should carry
  // on with their remaining jobs.
  if (!st.ok())
    VX_WARN("tessaro_lib::scan_job_ledger", "[INIT] Failed to quarantine scoped job: job_id={}, error={}", job_id,
            st.error());
}

// Brings a scoped job that was cut off while running back to a state from which it can go on. What
// happens depends on how far it got: interrupted during the scan phase, holding a later
// checkpoint, or holding none. Reading and writing share one transaction, so the payload cannot
// change in between.
Status recover_running_scoped_job(Connection& c, int64_t job_id, int64_t now) {
  return in_immediate(c, [&]() -> Status {
    std::string text;
    VX_TRY_ASSIGN(text, sql::query_text(c,
                                        "SELECT COALESCE(payload_json, '{}') FROM scan_jobs WHERE id = ?1 AND status = "
                                        "'running' AND kind = 'scoped_subtree_resync'",
                                        {job_id}));
    json payload;
    VX_TRY_ASSIGN(payload, scoped_recovery::parse_scoped_job_payload(text));
    auto cp_it = payload.find("scan_checkpoint");
    // The scan phase is recognized on the raw JSON, before parse_scan_checkpoint runs, and
    // interrupt_scoped_job then does the whole recovery, including the status. The update to
    // "stale" at the end is for the other two cases.
    if (cp_it != payload.end() && cp_it->is_object() && cp_it->contains("phase") && (*cp_it)["phase"] == "scan")
      return scoped_recovery::interrupt_scoped_job(c, job_id, payload, now);
    std::optional<records::Checkpoint> cp;
    VX_TRY_ASSIGN(cp, scoped_recovery::parse_scan_checkpoint(payload));
    // Without a checkpoint there is no record of how much of the in-flight changes was handled, so
    // they go back to pending. With a checkpoint the payload stays as it is and just the status
    // changes.
    if (!cp) {
      scoped_recovery::PhysicalChangePayload pending, inflight;
      VX_TRY_ASSIGN(pending, scoped_recovery::parse_physical_change_payload(payload, "physical_change_pending"));
      VX_TRY_ASSIGN(inflight, scoped_recovery::parse_physical_change_payload(payload, "physical_change_inflight"));
      // Folds the in-flight paths and the overflow mark into pending. The in-flight key is erased
      // afterwards; if it stayed, the same changes would be merged again at the next recovery.
      scoped_recovery::merge_physical_change_paths(pending, inflight.paths, inflight.overflow);
      payload["physical_change_pending"] = scoped_recovery::serialize_physical_change_payload(pending);
      payload.erase("physical_change_inflight");
      VX_TRY(c.execute("UPDATE scan_jobs SET payload_json = ?1 WHERE id = ?2 AND status = 'running' AND "
                       "kind = 'scoped_subtree_resync'",
                       {scoped_recovery::payload_text(payload), job_id}));
    }
    VX_TRY(c.execute("UPDATE scan_jobs SET status = 'stale', phase = 'recovered',"
                     " last_error = 'recovered_interrupted_scoped_subtree_resync', lease_owner = NULL,"
                     " lease_expires_at = NULL, updated_at = ?1 WHERE id = ?2 AND status = 'running'",
                     {now, job_id}));
    return {};
  });
}

}  // namespace

// Cleans up after a process that ended with jobs still running, in three steps: barriers of
// directories whose job is not active, resyncs still marked running, then scoped jobs one by one.
// Each repair has its own transaction, so work already done stays when a later step fails, and the
// call can be repeated.
Status recover_interrupted_scan_jobs(Connection& c, const std::function<bool(int64_t)>& is_active) {
  const int64_t now = unix_time_secs();
  // The list is read in full before the first repair, because the repairs change the very column
  // the query filters on.
  std::vector<std::pair<int64_t, int64_t>> held;
  VX_TRY_ASSIGN(held, (sql::query_all<std::pair<int64_t, int64_t>>(
                          c, "SELECT id, active_scan_job_id FROM scan_directories WHERE active_scan_job_id IS NOT NULL",
                          {}, [](sql::Statement& s) {
                            return sql::read_row<std::pair<int64_t, int64_t>, int64_t, int64_t>(s);
                          })));
  for (const auto& [dir, job] : held)
    if (!is_active(job)) VX_TRY(recover_directory_barrier(c, dir, job, now, "stale", "recovered_interrupted_scan_job"));
  // Catches resyncs that are marked running although no directory names them, which the barrier
  // loop cannot find. Barrier jobs treated above are already "stale" and no longer match.
  VX_TRY(in_immediate(c, [&]() -> Status {
    VX_TRY(c.execute("UPDATE scan_jobs SET status = 'stale', phase = 'recovered',"
                     " last_error = 'recovered_interrupted_background_job', updated_at = ?1"
                     " WHERE kind = 'directory_resync' AND status = 'running'",
                     {now}));
    return {};
  }));
  std::vector<int64_t> scoped;
  VX_TRY_ASSIGN(scoped, sql::query_all<int64_t>(
                            c, "SELECT id FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND status = 'running' "
                               "ORDER BY id",
                            {}, [](sql::Statement& s) { return s.get_i64(0); }));
  for (int64_t id : scoped) {
    // One job's failure does not end the loop: its payload is put in quarantine and the next id
    // follows. Just a busy database stops the run, leaving the remaining jobs as they are.
    auto st = recover_running_scoped_job(c, id, now);
    if (st.ok()) continue;
    if (st.error_info().is_busy()) return st;  // a busy database is no unreadable payload
    quarantine_scoped_job(c, id, st.error(), now);
  }
  return {};
}

// Walks the open scoped jobs in id order, puts their change lists into normal form and keeps the
// sum of all lists within two global bounds, one for paths and one for bytes. Lower ids are
// counted first and so are the ones that keep their lists.
Status audit_physical_change_payloads(Connection& c) {
  namespace sr = scoped_recovery;
  uint64_t total_paths = 0, total_bytes = 0;
  // Adds up to the largest unsigned value instead of wrapping: a wrapped sum would look small and
  // slip under the bounds.
  auto sat = [](uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
  };
  int64_t after = 0;
  for (;;) {
    std::vector<std::pair<int64_t, std::string>> page;
    VX_TRY_ASSIGN(page, (sql::query_all<std::pair<int64_t, std::string>>(
                            c,
                            "SELECT id, COALESCE(payload_json, '{}') FROM scan_jobs WHERE kind = 'scoped_subtree_resync'"
                            " AND status IN ('queued', 'running', 'stale', 'unreachable') AND id > ?1 ORDER BY id"
                            " LIMIT 256",
                            {after}, [](sql::Statement& s) {
                              return sql::read_row<std::pair<int64_t, std::string>, int64_t, std::string>(s);
                            })));
    if (page.empty()) return {};
    for (auto& row : page) {
      const int64_t id = row.first;
      const std::string& text = row.second;
      // Advanced before the payload is looked at, so the jump to the next row after a quarantine
      // cannot bring the same row back in the following page.
      after = id;
      // One unreadable payload is set aside; it must not keep the coordinator and watchers from starting.
      auto checked = [&]() -> Result<std::pair<json, bool>> {
        // The checks sit in a lambda called on the spot, so that the macros' early return leaves
        // the lambda and not the whole audit; the error can then be handled for this one row.
        VX_TRY_ASSIGN(json payload, sr::parse_scoped_job_payload(text));
        VX_TRY_ASSIGN(bool changed, sr::normalize_physical_change_markers(payload));
        return std::make_pair(std::move(payload), changed);
      }();
      if (!checked.ok()) {
        quarantine_scoped_job(c, id, checked.error(), unix_time_secs());
        continue;
      }
      // Named references, not structured bindings: the lambdas capture them (clang 14 cannot).
      auto& payload = checked->first;
      auto& changed = checked->second;
      // The pair holds paths first and bytes second. Assume a bound of 100 paths and 90 counted so
      // far: a job with 20 would reach 110 and is collapsed, while a later job with 5 may still
      // fit, because the totals grow by the collapsed size.
      VX_TRY_ASSIGN(auto fp, sr::physical_change_footprint(payload));
      // Earlier jobs keep their lists; a later one loses them once the sum passes the global bounds.
      if (sat(total_paths, fp.first) > sr::kMaxOpenChangePaths || sat(total_bytes, fp.second) > sr::kMaxOpenChangeBytes) {
        VX_TRY(sr::collapse_physical_changes(payload));
        // Counted again after the collapse, so the totals below include what is really stored and
        // not the list that was dropped.
        VX_TRY_ASSIGN(fp, sr::physical_change_footprint(payload));
        changed = true;
      }
      // Rows that were already in order are not written, which spares them a transaction and
      // leaves their updated_at alone.
      if (changed) {
        VX_TRY(in_immediate(c, [&]() -> Status {
          int64_t n = 0;
          // The page was read outside this transaction, so the job may have ended meanwhile. The
          // status filter then matches no row, and the audit stops with an error instead of
          // writing over a finished job's payload.
          VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET payload_json = ?1, updated_at = ?2 WHERE id = ?3"
                                     " AND kind = 'scoped_subtree_resync'"
                                     " AND status IN ('queued', 'running', 'stale', 'unreachable')",
                                     {sr::payload_text(payload), unix_time_secs(), id}));
          if (n != 1) return support::err("PHYSICAL_CHANGE_AUDIT_CAS_MISSED:" + std::to_string(id));
          return {};
        }));
      }
      total_paths = sat(total_paths, fp.first);
      total_bytes = sat(total_bytes, fp.second);
    }
  }
}

Result<std::optional<std::string>> read_job_status(Connection& c, int64_t job_id) {
  return query_opt<std::string>(c, "SELECT status FROM scan_jobs WHERE id = ?1", {job_id},
                                [](sql::Statement& s) { return s.get_text(0); });
}

// Starts top-level jobs, as the parent is fixed to none. The immediate transaction takes SQLite's
// write lock before the row is read, so two starters cannot both see the same job as claimable.
Result<std::optional<ScanJobClaim>> start_job_in_transaction(Connection& c, int64_t job_id,
                                                             const ScanJobLeaseRequest& lease) {
  return in_immediate(c, [&] { return start_job(c, job_id, std::nullopt, lease); });
}

// Here the write lock protects the dedupe: without it two callers could both find no open job and
// both insert one.
Result<std::pair<int64_t, bool>> enqueue_directory_scan_in_transaction(Connection& c, const DirectoryScanRequest& req) {
  return in_immediate(c, [&] { return enqueue_directory_scan(c, req); });
}

// Extends the lease if this run still holds the job; the old expiry is not looked at, so a late
// renewal succeeds when nobody has taken over. False means the job is lost and the worker should
// stop; an error means the database call failed. Being a single statement, it needs no transaction
// of its own.
Result<bool> renew_lease(Connection& c, const ScanJobClaim& claim, int64_t now_ms, int64_t expires_ms) {
  int64_t n = 0;
  VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET lease_expires_at = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                 "parent_job_id IS ?4 AND status = 'running' AND lease_owner = ?5 AND generation = ?6",
                                 {expires_ms, now_ms, claim.job_id, claim.parent_job_id, claim.lease_owner,
                                  claim.generation}));
  return n == 1;
}

// Ends a run in one transaction: check the lease, write the outcome, free the barrier, and after a
// success queue the follow-up work. These belong together, since a finished job with a held
// barrier would block its directory, and a freed barrier with an unfinished job would let a second
// run in.
Status finish_scan_job(Connection& c, const ScanJobClaim& claim, const ScanJobFinish& finish) {
  return in_immediate(c, [&]() -> Status {
    VX_TRY(ensure_job_lease(c, claim));
    using K = ScanJobFinish::Kind;
    // Handled apart because the job does not end: the same row goes back to waiting, gets no
    // completed_at and has its retry_count raised.
    if (finish.kind == K::StaleRetry) {
      json payload;
      VX_TRY_ASSIGN(payload, load_job_payload(c, claim.job_id));
      VX_TRY(require_object(payload));
      payload["result"] = nullptr;
      // The replacement is the job itself, so a reader of the resolution sees "queued" and keeps
      // following the same id.
      payload["resolution"] = {
          {"kind", "queued"}, {"replacement_job_id", claim.job_id}, {"reason_code", finish.reason_code}};
      payload["terminal_reason_code"] = finish.reason_code;
      const int64_t now = unix_time_ms();
      int64_t retries = 0;
      // The delay comes from the count before it is raised: the first retry reads 0 and waits 5000
      // ms, the second reads 1 and waits 10000 ms.
      VX_TRY_ASSIGN(retries, sql::query_i64(c, "SELECT retry_count FROM scan_jobs WHERE id = ?1", {claim.job_id}));
      int64_t n = 0;
      VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'stale', phase = 'waiting', payload_json = ?1, "
                                     "retry_count = retry_count + 1, next_run_at = ?2, last_error = ?3, "
                                     "lease_owner = NULL, lease_expires_at = NULL, updated_at = ?4 WHERE id = ?5 AND "
                                     "status = 'running' AND lease_owner = ?6 AND generation = ?7",
                                     {serialize_payload(payload), sat_add(now, retry_backoff_ms(retries)),
                                      finish.reason_code, now, claim.job_id, claim.lease_owner, claim.generation}));
      if (n != 1) return support::err("SCAN_JOB_LEASE_LOST");
      // The directory is freed during the wait, so another of its jobs can run; start_job takes
      // the barrier again with a new generation.
      return release_directory_barrier(c, claim);
    }
    const int64_t now = unix_time_ms();
    std::string status, phase;
    std::optional<std::string> last_error;
    json result, resolution, terminal;
    std::optional<int64_t> replacement;
    switch (finish.kind) {
      case K::Completed:
        // Errors on single files do not make the scan fail. Both statuses count as success further
        // down and lead to the same follow-up work.
        status = finish.stats.errors > 0 ? "completed_with_errors" : "succeeded";
        phase = "completed";
        // The stats are stored twice for two readers: load_child_results takes them from result,
        // read_job_resolution from resolution.
        result = {{"stats", stats_value(finish.stats)}};
        resolution = {{"kind", "completed"}, {"stats", stats_value(finish.stats)}};
        break;
      case K::Failed:
        status = "failed";
        phase = "failed";
        last_error = finish.reason_code;
        resolution = {{"kind", "failed"}, {"reason_code", finish.reason_code}};
        terminal = finish.reason_code;
        break;
      case K::QueueReplacement: {
        // A replacement needs both directory and path from the claim, so these checks come before
        // anything is queued.
        if (!claim.dir_id) return support::err("directory claim is missing dir_id");
        if (!claim.root_path) return support::err("directory claim is missing path");
        std::pair<int64_t, bool> r;
        // The nested call is the variant without a transaction of its own, so the new request and
        // the end of this job are committed together. The replacement is a resync with source
        // System, whatever source this job had.
        VX_TRY_ASSIGN(r, enqueue_directory_scan(c, DirectoryScanRequest{*claim.root_path, *claim.dir_id,
                                                                        finish.requested_at_ms, true,
                                                                        ScanJobSource::System}));
        replacement = r.first;
        status = "failed";
        phase = "queued_replacement";
        last_error = finish.reason_code;
        resolution = {{"kind", "queued"}, {"replacement_job_id", r.first}, {"reason_code", finish.reason_code}};
        terminal = finish.reason_code;
        break;
      }
      case K::StaleRetry:
        break;
    }
    json payload;
    VX_TRY_ASSIGN(payload, load_job_payload(c, claim.job_id));
    VX_TRY(require_object(payload));
    // For the failed kinds result was left unset and is stored as JSON null, which
    // load_child_results refuses. This also overwrites a result from an earlier run.
    payload["result"] = result;
    payload["resolution"] = resolution;
    payload["terminal_reason_code"] = terminal;
    if (replacement) payload["replacement_job_id"] = *replacement;
    int64_t n = 0;
    // Repeats the owner and generation test in the update itself, so the write is tied to this run
    // even if the order of the steps above changes.
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = ?1, phase = ?2, payload_json = ?3, last_error = ?4, "
                                   "lease_owner = NULL, lease_expires_at = NULL, completed_at = ?5, updated_at = ?5 "
                                   "WHERE id = ?6 AND status = 'running' AND lease_owner = ?7 AND generation = ?8",
                                   {status, phase, serialize_payload(payload), last_error, now, claim.job_id,
                                    claim.lease_owner, claim.generation}));
    if (n != 1) return support::err("SCAN_JOB_LEASE_LOST");
    VX_TRY(release_directory_barrier(c, claim));
    if (status == "succeeded" || status == "completed_with_errors") {
      if (!claim.dir_id) return support::err("SCAN_DIRECTORY_MISSING");
      // Runs after the barrier is free and just for successes: a failed run has no complete
      // picture of the directory from which unseen files could be judged.
      VX_TRY(hand_off_incomplete_ranges(c, claim.job_id, claim.generation, *claim.dir_id));
      if (!claim.is_resync) VX_TRY(supersede_resync(c, claim, now));
    }
    return {};
  });
}

// Gives up on a top-level directory job that nobody is running, without losing the work. A scan
// ends as failed and hands over to a resync; a resync stays and waits for another try. The answer
// names the job that carries the work on, a different id in the first case and the same one in the
// second.
Result<RequeuedJob> requeue_unclaimed_job(Connection& c, int64_t job_id, int64_t now_ms, std::string_view reason) {
  return in_immediate(c, [&]() -> Result<RequeuedJob> {
    struct Row {
      std::string kind;
      int64_t dir_id = 0;
      std::string root_path;
      std::string payload;
      int64_t retry_count = 0;
    };
    std::optional<Row> row;
    VX_TRY_ASSIGN(row, query_opt<Row>(c,
                                      "SELECT kind, dir_id, root_path, payload_json, retry_count FROM scan_jobs "
                                      "WHERE id = ?1 AND parent_job_id IS NULL AND status IN ('queued', 'stale', "
                                      "'unreachable')",
                                      {job_id}, [](sql::Statement& s) -> sql::SqlResult<Row> {
                                        Row r;
                                        auto k = s.get_text(0);
                                        if (!k) return std::move(k).take_error();
                                        auto d = s.get_i64(1);
                                        if (!d) return std::move(d).take_error();
                                        auto p = s.get_text(2);
                                        if (!p) return std::move(p).take_error();
                                        auto j = s.get_text(3);
                                        if (!j) return std::move(j).take_error();
                                        auto rc = s.get_i64(4);
                                        if (!rc) return std::move(rc).take_error();
                                        r = Row{*k, *d, *p, *j, *rc};
                                        return r;
                                      }));
    // Also the answer when the id does not exist, has a parent or is running or finished; the
    // query does not tell these apart.
    if (!row) return support::err("SCAN_JOB_NOT_UNCLAIMED");
    if (row->kind != "directory_scan" && row->kind != "directory_resync")
      return support::err("unsupported directory scan job kind: " + row->kind);
    json payload;
    VX_TRY_ASSIGN(payload, parse_payload(row->payload));
    VX_TRY(require_object(payload));
    const std::string code(reason);
    // Shared by both updates below, so each of them must bind the job id as fifth parameter. That
    // is why the first one passes now_ms twice, as ?3 and ?4, rather than using one number for
    // both columns.
    const char* where = " WHERE id = ?5 AND parent_job_id IS NULL AND status IN ('queued', 'stale', 'unreachable')";
    int64_t n = 0;
    int64_t carrier = job_id;
    if (row->kind == "directory_scan") {
      std::pair<int64_t, bool> r;
      // The dedupe key here is that of a resync, so the call cannot find the scan being replaced.
      // If a resync of the directory is already open, its id comes back and becomes the carrier.
      VX_TRY_ASSIGN(r, enqueue_directory_scan(c, DirectoryScanRequest{row->root_path, row->dir_id, now_ms, true,
                                                                      ScanJobSource::System}));
      carrier = r.first;
      payload["resolution"] = {{"kind", "queued"}, {"replacement_job_id", carrier}, {"reason_code", code}};
      payload["terminal_reason_code"] = code;
      VX_TRY_ASSIGN(n, c.execute(std::string("UPDATE scan_jobs SET status = 'failed', phase = 'queued_replacement', "
                                                 "payload_json = ?1, last_error = ?2, completed_at = ?3, "
                                                 "updated_at = ?4") +
                                         where,
                                     {serialize_payload(payload), code, now_ms, now_ms, job_id}));
    } else {
      payload["resolution"] = {{"kind", "queued"}, {"replacement_job_id", job_id}, {"reason_code", code}};
      payload["terminal_reason_code"] = code;
      // Uses the count read before the raise: 2 gives a wait of 15000 ms from now_ms. completed_at
      // is not set, as the job stays open.
      VX_TRY_ASSIGN(n, c.execute(std::string("UPDATE scan_jobs SET status = 'stale', phase = 'waiting', "
                                                 "payload_json = ?1, retry_count = retry_count + 1, next_run_at = ?2, "
                                                 "last_error = ?3, updated_at = ?4") +
                                         where,
                                     {serialize_payload(payload), sat_add(now_ms, retry_backoff_ms(row->retry_count)),
                                      code, now_ms, job_id}));
    }
    if (n != 1) return support::err("SCAN_JOB_STATE_CHANGED");
    return RequeuedJob{code, carrier};
  });
}

// Ends a top-level directory job for good when no worker holds it, which includes a running job
// whose lease has run out. When it changes nothing, the answer says why. Damaged payloads are
// accepted here, unlike in requeue_unclaimed_job, because a job that cannot be read must still be
// possible to end.
Result<UnclaimedFailOutcome> fail_unclaimed_directory_job(Connection& c, int64_t job_id, int64_t now_ms,
                                                          std::string_view reason) {
  return in_immediate(c, [&]() -> Result<UnclaimedFailOutcome> {
    std::optional<std::string> text;
    VX_TRY_ASSIGN(text, query_opt<std::string>(c, "SELECT payload_json FROM scan_jobs WHERE id = ?1", {job_id},
                                               [](sql::Statement& s) { return s.get_text(0); }));
    json payload = json::object();
    if (text) {
      json p = json::parse(*text, nullptr, false);
      // An object is kept and extended, null or a missing row gives an empty object, and anything
      // else, including text that does not parse, is replaced by the invalid marker. The
      // assignments below therefore have an object to write to in each case.
      if (p.is_object())
        payload = std::move(p);
      else if (!p.is_null())
        payload = json{{"payload_status", "invalid"}};
    }
    const std::string code(reason);
    payload["result"] = nullptr;
    payload["resolution"] = {{"kind", "failed"}, {"reason_code", code}};
    payload["terminal_reason_code"] = code;
    int64_t n = 0;
    // A missing expiry counts as 0 and so as run out. An expiry equal to now_ms is still valid, in
    // line with ensure_all_scan_lease, which accepts the same instant as held.
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'failed', phase = 'failed', payload_json = ?1, "
                                   "last_error = ?2, lease_owner = NULL, lease_expires_at = NULL, completed_at = ?3, "
                                   "updated_at = ?3 WHERE id = ?4 AND parent_job_id IS NULL AND kind IN "
                                   "('directory_scan', 'directory_resync') AND (status IN ('queued', 'stale', "
                                   "'unreachable') OR (status = 'running' AND COALESCE(lease_expires_at, 0) < ?3))",
                                   {serialize_payload(payload), code, now_ms, job_id}));
    if (n == 1) {
      // Needed for the running case, where the dead worker left the directory blocked. The claim's
      // generation is not at hand, so the job id alone selects the row; a job that held no barrier
      // matches nothing, which is fine.
      VX_TRY(c.execute("UPDATE scan_directories SET active_scan_job_id = NULL WHERE active_scan_job_id = ?1",
                           {job_id}));
      return UnclaimedFailOutcome::Failed;
    }
    std::optional<std::string> status;
    VX_TRY_ASSIGN(status, read_job_status(c, job_id));
    if (!status) return UnclaimedFailOutcome::NotFound;
    // What remains below is a job that is not over but did not fit the update, such as one running
    // with a valid lease, a child job or a job of another kind.
    if (is_terminal(*status)) return UnclaimedFailOutcome::AlreadyTerminal;
    return UnclaimedFailOutcome::StillActive;
  });
}

// Turns the stored resolution back into a typed value and checks the parts that its kind needs:
// stats for "completed", a job id and a reason for "queued", a reason for "failed". Each defect
// has its own error code, so a caller can tell an unfinished job from a damaged one.
Result<ScanJobResolution> read_job_resolution(Connection& c, int64_t job_id) {
  std::pair<std::string, std::string> row;
  VX_TRY_ASSIGN(row, (sql::connection_query_row<std::pair<std::string, std::string>>(
                             c, "SELECT status, payload_json FROM scan_jobs WHERE id = ?1", {job_id},
                             [](sql::Statement& s) -> sql::SqlResult<std::pair<std::string, std::string>> {
                               auto a = s.get_text(0);
                               if (!a) return std::move(a).take_error();
                               auto b = s.get_text(1);
                               if (!b) return std::move(b).take_error();
                               return std::pair<std::string, std::string>(*a, *b);
                             })));
  json payload = json::parse(row.second, nullptr, false);
  if (payload.is_discarded()) return support::err("SCAN_JOB_PAYLOAD_CORRUPT");
  if (!payload.is_object() || !payload.contains("resolution") || !payload["resolution"].is_object())
    return support::err("SCAN_JOB_RESOLUTION_MISSING|status=" + row.first);
  const json& res = payload["resolution"];
  // A resolution without a kind yields null here, matches none of the branches and ends in
  // SCAN_JOB_RESOLUTION_KIND_INVALID.
  const json kind = res.value("kind", json());
  ScanJobResolution out;
  auto reason = [&]() -> Result<std::string> {
    if (!res.contains("reason_code") || !res["reason_code"].is_string()) return support::err("SCAN_JOB_REASON_MISSING");
    return res["reason_code"].get<std::string>();
  };
  if (kind == "completed") {
    if (!res.contains("stats")) return support::err("SCAN_JOB_STATS_MISSING");
    auto s = stats_from_value(res["stats"]);
    if (!s.ok()) return support::err("SCAN_JOB_STATS_CORRUPT");
    out.kind = ScanJobResolution::Kind::Completed;
    out.stats = *s;
    return out;
  }
  if (kind == "queued") {
    // Both signed and unsigned numbers pass is_number_integer, and an unsigned one above kMax
    // would turn negative in the conversion to int64_t. Such a value is refused like a missing id.
    const json id = res.value("replacement_job_id", json());
    if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(kMax)))
      return support::err("SCAN_JOB_REPLACEMENT_MISSING");
    out.kind = ScanJobResolution::Kind::Queued;
    out.replacement_job_id = id.get<int64_t>();
    VX_TRY_ASSIGN(out.reason_code, reason());
    return out;
  }
  if (kind == "failed") {
    out.kind = ScanJobResolution::Kind::Failed;
    VX_TRY_ASSIGN(out.reason_code, reason());
    return out;
  }
  return support::err("SCAN_JOB_RESOLUTION_KIND_INVALID");
}

}  // namespace tessaro_lib::scan_job_ledger
