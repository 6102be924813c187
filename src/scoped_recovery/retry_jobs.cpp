/*
 * Creates, renews, merges and closes scoped resync jobs, which are rows of scan_jobs. Requests for
 * the same directory and scope meet in one open row through a dedupe key, so a repeated request
 * renews that row instead of adding another. Unfinished work passes through merge_range_into_job,
 * which calls enqueue_scoped_subtree_resync for the successor row and then adds the cause, the
 * changed paths and the delay. write_high_churn_resync opens its own transaction; the other
 * writers run several statements on the caller's connection, so the caller must supply a
 * transaction if they are to succeed or fail together.
 */
#include "scoped_recovery/retry_jobs.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "support/hash.h"
#include "support/text.h"
#include "support/log.h"
#include "utils/path_keys.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {

// Removes the four characters `\\?\` from the front: `\\?\C:\a` becomes `C:\a`. Shorter text
// cannot hold the prefix and is returned as it is.
std::string strip_verbatim(std::string_view text) {
  if (text.size() > 3 && text.substr(0, 4) == "\\\\?\\") return std::string(text.substr(4));
  return std::string(text);
}

// Both sides of a containment test must take this form, or two spellings of one path would not
// match. No value means the path has no usable form.
std::optional<std::string> comparable(std::string_view text) {
  return utils::path_utils::normalize_root_prefix(db_ops::normalize_path_key(strip_verbatim(text)));
}

int64_t sat_inc(int64_t v) { return v == std::numeric_limits<int64_t>::max() ? v : v + 1; }

// An absent or non-integer generation counts as 0, so the first renewal writes 1.
int64_t retry_generation(const json& payload) {
  auto it = payload.find("retry_generation");
  return it != payload.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Process id and nanoseconds keep ids of repeated jobs for one directory apart. A clock set before
// 1970 gives 0 instead of a minus sign in the id.
std::string run_id(int64_t dir_id) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "scoped-subtree-resync-" + std::to_string(dir_id) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(ns < 0 ? 0 : ns);
}

// Turns "no row" into an empty value and passes other database errors on, so a failed lookup is
// not mistaken for a free key.
support::Result<std::optional<int64_t>> find_open_scoped_job_id(sql::Connection& c, const std::string& dedupe) {
  auto id = sql::query_i64(c,
                           "SELECT id FROM scan_jobs WHERE dedupe_key=?1 AND kind='scoped_subtree_resync'"
                           " AND status IN ('queued','running','stale','unreachable') LIMIT 1",
                           {dedupe});
  if (!id.ok()) {
    if (id.error_info().is_no_rows()) return std::optional<int64_t>();
    return std::move(id).take_error();
  }
  return std::optional<int64_t>(*id);
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view base) {
  auto b = comparable(base);
  auto p = comparable(path);
  // A path without a comparable form lies within nothing, which makes the managed-root check
  // refuse it.
  if (!b || !p) return false;
  if (*p == *b) return true;
  // The root needs its own case: its slash is already the last character of the base, so the test
  // below would look for a second slash in "/a" and fail.
  if (*b == "/") return !p->empty() && (*p)[0] == '/';
  // The character after the base must be a slash. For base "/data/a", the path "/data/ab" shares
  // the first 7 characters but has 'b' at index 7, so it is outside.
  return p->size() > b->size() && p->compare(0, b->size(), *b) == 0 && (*p)[b->size()] == '/';
}

// Gives the text that identifies a scope, both in the dedupe hash and as path_key in a payload.
// When trimming leaves nothing, the untrimmed text is keyed instead. Changing the result would
// stop new requests from finding the open jobs already stored.
std::string scope_path_key(std::string_view scope) {
  const std::string plain = support::text::utf8_lossy(strip_verbatim(scope));
  auto trimmed = utils::path_utils::normalize_root_prefix(plain);
  if (!trimmed || trimmed->empty()) return db_ops::normalize_path_key(plain);
  return db_ops::normalize_path_key(*trimmed);
}

// The directory id is part of the key, so one path under two managed directories gives two jobs.
// The hash keeps the key short however long the path is.
std::string scoped_resync_dedupe_key(int64_t dir_id, std::string_view scope) {
  return "scoped_subtree_resync:" + std::to_string(dir_id) + ":" + support::hash::sha256_hex(scope_path_key(scope));
}

support::Status check_scope_inside_managed_root(std::string_view root, std::string_view scope) {
  const std::string r = strip_verbatim(root), s = strip_verbatim(scope);
  bool dotted = false;
  // Containment compares text, and "/data/../etc" does start with "/data/", so dot components are
  // refused first. Whole components are compared, split at both kinds of slash: "/data/a..b"
  // passes.
  for (std::string_view rest = s; !rest.empty();) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view comp = rest.substr(0, cut);
    if (comp == "." || comp == "..") dotted = true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (dotted || !path_is_within(s, r))
    return support::err("SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=" + r + "|scope=" + s);
  return {};
}

// Finds or creates the one open job for this directory and scope; `created` in the result tells
// which. The root comes from scan_directories, so an unknown dir_id fails before anything is
// written.
support::Result<ScopedResyncOutcome> enqueue_scoped_subtree_resync(sql::Connection& c, int64_t dir_id,
                                                                   std::string_view scope_in, std::string_view reason) {
  VX_TRY_ASSIGN(std::string root, sql::query_text(c, "SELECT path FROM scan_directories WHERE id = ?1", {dir_id}));
  VX_TRY(check_scope_inside_managed_root(root, scope_in));
  const int64_t now = now_secs();
  const std::string scope = strip_verbatim(scope_in);
  // merge_range_into_job passes "incomplete_scan_range" and sets a backoff of its own. Advancing
  // here would pull related waiting retries to now and undo theirs.
  if (reason != "events_during_scan" && reason != "incomplete_scan_range")
    VX_TRY(advance_scoped_retries_for_dir(c, dir_id, scope, now));
  const std::string dedupe = scoped_resync_dedupe_key(dir_id, scope);
  struct Open {
    int64_t id = 0;
    std::string status;
    std::optional<int64_t> started_at;
    std::string payload;
  };
  auto open = sql::connection_query_row<Open>(
      c,
      "SELECT id, status, started_at, COALESCE(payload_json,'{}') FROM scan_jobs WHERE dedupe_key=?1"
      " AND kind='scoped_subtree_resync' AND status IN ('queued','running','stale','unreachable') LIMIT 1",
      {dedupe}, [](sql::Statement& s) {
        return sql::read_row<Open, int64_t, std::string, std::optional<int64_t>, std::string>(s);
      });
  if (open.ok()) {
    VX_TRY_ASSIGN(json payload, parse_scoped_job_payload(open->payload));
    // Besides counting renewals, this changes the payload text, which makes a probe_range in
    // progress discard what it saw before the request.
    payload["retry_generation"] = sat_inc(retry_generation(payload));
    payload["reason"] = std::string(reason);
    const bool running = open->status == "running";
    // A run in progress, or a waiting job with a checkpoint, may already be past the place that
    // changed. Joining it is not enough, so a further pass is asked for.
    bool rerun = running;
    if (!running) {
      VX_TRY_ASSIGN(auto cp, parse_scan_checkpoint(payload));
      rerun = cp.has_value();
    }
    if (rerun) {
      payload["rerun_after_current"] = true;
      payload["renewed_after_started_at"] = open->started_at ? json(*open->started_at) : json(nullptr);
    }
    // With now = 1000, a running job due at 900 moves to 1001, while a job waiting until 1600
    // comes forward to 1000. The update takes MAX for the first and MIN for the second, so a
    // waiting job is not delayed by a new request.
    const int64_t run_at = running ? sat_inc(now) : now;
    VX_TRY(c.execute(
        "UPDATE scan_jobs SET root_path=?1, normalized_path=?2, payload_json=?3,"
        " phase=CASE WHEN status='running' THEN phase ELSE 'observing' END, priority=MAX(priority,5),"
        " next_run_at=CASE WHEN status='running' THEN MAX(next_run_at,?4) ELSE MIN(next_run_at,?4) END,"
        " updated_at=?5 WHERE id=?6",
        {root, scope, payload_text(payload), run_at, now, open->id}));
    return ScopedResyncOutcome{open->id, false};
  }
  if (!open.error_info().is_no_rows()) return std::move(open).take_error();
  json payload{{"reason", std::string(reason)},
               {"managed_root_path", root},
               {"scan_scope_path", scope},
               {"request_source", "coordinator"},
               {"rerun_after_current", false}};
  // The result is kept and not returned at once, because a failure here can still end well below.
  auto inserted = c.execute(
      "INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, payload_json,"
      " status, phase, priority, generation, next_run_at, created_at, updated_at)"
      " VALUES (?1, ?2, 'scoped_subtree_resync', 'subtree', ?3, ?4, ?5, ?6, 'queued', 'observing', 5, 0, ?7, ?7, ?7)",
      {run_id(dir_id), dedupe, dir_id, root, scope, payload_text(payload), now});
  if (inserted.ok()) return ScopedResyncOutcome{c.last_insert_rowid(), true};
  // Another writer may have added an open job with this key after the lookup above. If so, that
  // job serves the request; if not, the insert's own error is returned.
  VX_TRY_ASSIGN(auto again, find_open_scoped_job_id(c, dedupe));
  if (again) return ScopedResyncOutcome{*again, false};
  return std::move(inserted).take_error();
}

support::Result<std::pair<int64_t, bool>> enqueue_scoped_subtree_resync_request(sql::Connection& c,
                                                                                const std::string& request_json) {
  // Parsing without exceptions turns bad JSON into a value that is not an object, so it ends in
  // the same error as a missing key. The type checks come first because get<> throws on a wrong
  // type.
  json req = json::parse(request_json, nullptr, false);
  if (!req.is_object() || !req.contains("dir_id") || !req["dir_id"].is_number_integer() ||
      !req.contains("scope_path") || !req["scope_path"].is_string() || !req.contains("reason") ||
      !req["reason"].is_string())
    return support::err("SCOPED_RESYNC_REQUEST_INVALID");
  VX_TRY_ASSIGN(auto out, enqueue_scoped_subtree_resync(c, req["dir_id"].get<int64_t>(),
                                                        req["scope_path"].get<std::string>(),
                                                        req["reason"].get<std::string>()));
  return std::make_pair(out.job_id, out.created);
}

// Queues or renews the job for a scope with many changes, carrying the changed paths in its
// payload. Lookup and write share one immediate transaction, so no other writer can add the same
// key in between, and the insert needs no second lookup as in enqueue_scoped_subtree_resync.
support::Result<ChurnResyncOutcome> write_high_churn_resync(sql::Connection& c, const ChurnResyncRequest& req) {
  VX_TRY(check_scope_inside_managed_root(req.root_path, req.scope_path));
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(std::string root, sql::query_text(c, "SELECT path FROM scan_directories WHERE id = ?1", {req.dir_id}));
  // The first check used the root the caller sent and ran before the write lock was taken. This
  // one uses the stored root, which may differ by now.
  VX_TRY(check_scope_inside_managed_root(root, req.scope_path));
  const std::string scope = strip_verbatim(req.scope_path);
  // Must come before the open row is read: it can change next_run_at and the payload of that very
  // row, and both are used below.
  VX_TRY(advance_scoped_retries_for_dir(c, req.dir_id, scope, req.now));
  const std::string dedupe = scoped_resync_dedupe_key(req.dir_id, scope);
  // The start is not placed in the past: suppressed_until 900 with now 1000 gives 1000.
  const int64_t run_at = std::max(req.suppressed_until, req.now);
  json fresh{{"path_key", scope_path_key(scope)},
             {"reason", req.reason},
             {"suppressed_until", req.suppressed_until},
             {"source_bucket_key", req.source_bucket_key},
             {"dirty_paths_overflow", req.dirty_paths_overflow},
             {"managed_root_path", root},
             {"scan_scope_path", scope},
             {"bucket_kind", "unknown"},
             {"startup_observation_started_at", nullptr}};
  struct Open {
    int64_t id = 0;
    std::string status;
    std::optional<int64_t> started_at;
    int64_t next_run_at = 0;
    std::string payload;
  };
  auto open = sql::connection_query_row<Open>(
      c,
      "SELECT id, status, started_at, next_run_at, COALESCE(payload_json, '{}') FROM scan_jobs WHERE dedupe_key = ?1"
      " AND status IN ('queued','running','stale','unreachable') LIMIT 1",
      {dedupe}, [](sql::Statement& s) {
        return sql::read_row<Open, int64_t, std::string, std::optional<int64_t>, int64_t, std::string>(s);
      });
  if (!open.ok() && !open.error_info().is_no_rows()) return std::move(open).take_error();
  if (!open.ok()) {
    PhysicalChangePayload pending;
    merge_physical_change_paths(pending, req.dirty_paths, req.dirty_paths_overflow);
    fresh["physical_change_pending"] = serialize_physical_change_payload(pending);
    // The row has no id yet, so 0 is passed as the job to leave out. The call may empty the list
    // in `fresh`, so it has to stand after the pending paths are set and before the payload is
    // turned into text.
    VX_TRY(list_open_scoped_jobs(c, 0, fresh));
    VX_TRY(c.execute(
        "INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, payload_json,"
        " status, phase, priority, generation, next_run_at, created_at, updated_at)"
        " VALUES (?1, ?2, 'scoped_subtree_resync', 'subtree', ?3, ?4, ?5, ?6, 'queued', 'queued', 5, 0, ?7, ?8, ?8)",
        {run_id(req.dir_id), dedupe, req.dir_id, root, scope, payload_text(fresh), run_at, req.now}));
    const int64_t id = c.last_insert_rowid();
    VX_TRY(tx.commit());
    return ChurnResyncOutcome{id, true, req.dirty_paths_overflow, true};
  }
  // Renewal: the new request's keys, the stored job's changes and progress carried over.
  VX_TRY_ASSIGN(json stored, parse_scoped_job_payload(open->payload));
  VX_TRY_ASSIGN(PhysicalChangePayload pending, parse_physical_change_payload(stored, "physical_change_pending"));
  merge_physical_change_paths(pending, req.dirty_paths, req.dirty_paths_overflow);
  json next = fresh;
  next["physical_change_pending"] = serialize_physical_change_payload(pending);
  next["retry_generation"] = sat_inc(retry_generation(stored));
  // `next` starts from the new request, so a stored key is lost unless it is carried over by name.
  // A new payload key that must survive a renewal has to be added here.
  for (const char* keep : {"scan_checkpoint", "range_retry", "scan_as_file", "missing_probe_confirmed"})
    if (auto it = stored.find(keep); it != stored.end()) next[keep] = *it;
  // Parsed to validate it and to see whether it holds anything; the stored JSON itself is then
  // carried over unchanged.
  VX_TRY_ASSIGN(PhysicalChangePayload inflight, parse_physical_change_payload(stored, "physical_change_inflight"));
  if (!inflight.empty()) next["physical_change_inflight"] = stored["physical_change_inflight"];
  // Repeats the choice the update makes for next_run_at, and the two must agree. With a stored
  // 1600 and run_at 1200 the result is 1600, or 1200 when bring_forward is set.
  next["suppressed_until"] = req.bring_forward ? run_at : std::max(open->next_run_at, run_at);
  if (open->status == "running") {
    next["rerun_after_current"] = true;
    next["renewed_after_started_at"] = open->started_at ? json(*open->started_at) : json(nullptr);
    next["renewed_after_current_at"] = req.now;
  }
  // The job's own stored lists are left out of the total because `next` replaces them; otherwise
  // its paths would count twice.
  VX_TRY(list_open_scoped_jobs(c, open->id, next));
  // The expressions see the row as it was, so the checkpoint test reads the old payload and not
  // ?4. A running job, or one with a checkpoint, keeps its scope because its progress was made
  // under it.
  VX_TRY(c.execute(
      "UPDATE scan_jobs SET kind='scoped_subtree_resync',"
      " scope=CASE WHEN json_type(payload_json,'$.scan_checkpoint')='object' OR status='running' THEN scope ELSE 'subtree' END,"
      " dir_id=?1, root_path=?2, normalized_path=?3, payload_json=?4, priority=MAX(priority,5),"
      " next_run_at=CASE WHEN next_run_at < ?5 OR ?8 THEN ?5 ELSE next_run_at END, updated_at=?6 WHERE id=?7",
      {req.dir_id, root, scope, payload_text(next), run_at, req.now, open->id, int64_t{req.bring_forward ? 1 : 0}}));
  VX_TRY(tx.commit());
  return ChurnResyncOutcome{open->id, true, req.dirty_paths_overflow, false};
}

// Puts one unfinished range into the open job for its path, creating the job if needed, and
// returns that job's id. Of `incoming`, it takes the changes that concern the range.
support::Result<int64_t> merge_range_into_job(sql::Connection& c, int64_t dir_id, int64_t origin_job_id,
                                              const IncompleteRange& range, int64_t retry_count,
                                              const PhysicalChangePayload& incoming, int64_t now) {
  VX_TRY_ASSIGN(ScopedResyncOutcome job, enqueue_scoped_subtree_resync(c, dir_id, range.path, "incomplete_scan_range"));
  struct Row {
    std::string payload, status;
    int64_t retry_count = 0;
    std::optional<std::string> scope;
  };
  // Read back after the enqueue, because the whole payload is written again below and would
  // otherwise lose the keys the enqueue has just set.
  VX_TRY_ASSIGN(Row row, sql::connection_query_row<Row>(
                             c, "SELECT payload_json,status,retry_count,scope FROM scan_jobs WHERE id=?1", {job.job_id},
                             [](sql::Statement& s) {
                               return sql::read_row<Row, std::string, std::string, int64_t, std::optional<std::string>>(s);
                             }));
  VX_TRY_ASSIGN(json payload, parse_scoped_job_payload(row.payload));
  const std::string current = row.scope.value_or("subtree");
  std::string scope;
  // Set when the job has progress tied to its present scope, which must then stay as it is.
  bool frozen = false;
  if (row.status == "running") {
    scope = current;
    frozen = true;
  } else {
    VX_TRY_ASSIGN(auto cp, parse_scan_checkpoint(payload));
    if (job.created) {
      // The insert stored 'subtree' for the new job; a range for a single file is corrected here.
      scope = range.scope_kind;
      frozen = cp.has_value();
    } else if (cp) {
      scope = current;
      frozen = true;
    } else {
      // Two file ranges stay 'file'; a subtree on either side makes the job a subtree.
      scope = (current == "subtree" || range.scope_kind == "subtree") ? "subtree" : "file";
    }
  }
  VX_TRY_ASSIGN(PhysicalChangePayload q, parse_physical_change_payload(payload, "physical_change_pending"));
  const std::string range_key_text = db_ops::normalize_path_key(range.path);
  // For a subtree range "/data/a", the change "/data/a/x" is kept. "/data" reaches beyond the
  // range, so it becomes an overflow instead of a path. "/data/c" does not concern the range and
  // is left out.
  for (const auto& x : incoming.paths) {
    if (db_ops::normalize_path_key(x) == range_key_text || (range.scope_kind == "subtree" && path_is_within(x, range.path)))
      merge_physical_change_paths(q, {x}, false);
    else if (path_is_within(range.path, x))
      merge_physical_change_paths(q, {}, true);
  }
  // An overflowed list no longer names its paths, and some of them may have been in this range.
  if (incoming.overflow) q.overflow = true;
  if (range.failure_stage == "scope_restored") add_physical_change_path(q, range.path, range.scope_kind == "subtree");
  // A frozen file job cannot be widened to the subtree now asked for, so the need for more than
  // its own path is kept as an overflow.
  if (frozen && current == "file" && range.scope_kind == "subtree") q.overflow = true;
  payload["physical_change_pending"] = serialize_physical_change_payload(q);
  // The presence of this object marks the job as a retry: advance_scoped_retries_for_dir selects
  // by it, and probe_range looks at the disk because of it.
  payload["range_retry"] = json{{"origin_job_id", origin_job_id},
                                {"scope_kind", scope},
                                {"reason_code", range.reason_code},
                                {"failure_stage", range.failure_stage},
                                {"os_error_code", range.os_error_code ? json(*range.os_error_code) : json(nullptr)}};
  VX_TRY(list_open_scoped_jobs(c, job.job_id, payload));
  // The larger count wins, so merging a fresh range does not shorten the wait: counts 4 and 1 give
  // retry_backoff_secs(4).
  const int64_t k = std::max(row.retry_count, retry_count);
  const int64_t due = now + retry_backoff_secs(k);
  // The enqueue above pulled a waiting job to the present, so MAX with the due time puts the
  // backoff back. SCAN_CHECKPOINT_STALE takes MIN with now and does not wait. A running job keeps
  // its time and its last_error.
  VX_TRY(c.execute(
      "UPDATE scan_jobs SET scope=?1,payload_json=?2,retry_count=?3,"
      "next_run_at=CASE WHEN status='running' THEN next_run_at WHEN ?8 THEN MIN(next_run_at,?6) ELSE MAX(next_run_at,?4) END,"
      "last_error=CASE WHEN status='running' THEN last_error ELSE ?5 END,updated_at=?6 WHERE id=?7",
      {scope, payload_text(payload), k, due, range.reason_code, now, job.job_id,
       range.reason_code == "SCAN_CHECKPOINT_STALE"}));
  if (row.status == "running")
    VX_DEBUG(kRecoveryTarget, "[SCOPED_RECOVERY] merged into running successor job_id={}", job.job_id);
  return job.job_id;
}

// Gives every incomplete range of a job to a successor and records which one took it. The full
// change list goes along with each range, and merge_range_into_job picks the part that belongs
// there.
support::Status hand_off_job_ranges(sql::Connection& c, int64_t job_id, int64_t dir_id, int64_t retry_count,
                                    const PhysicalChangePayload& changes, int64_t now) {
  const int64_t successors_count = sat_inc(retry_count);
  std::string cursor;
  struct Row {
    std::string key;
    IncompleteRange range;
  };
  // Pages by path_key, which the update in the loop does not alter, so rows are neither skipped
  // nor repeated. 300 ranges take pages of 128, 128 and 44, and an empty fourth page ends the
  // loop.
  for (;;) {
    VX_TRY_ASSIGN(auto page, sql::query_all<Row>(
                                 c,
                                 "SELECT path_key,path,scope_kind,failure_stage,reason_code,os_error_code\n"
                                 "FROM scan_incomplete_ranges WHERE job_id=?1 AND path_key>?2 ORDER BY path_key LIMIT 128",
                                 {job_id, cursor}, [](sql::Statement& s) -> sql::SqlResult<Row> {
                                   VX_TRY_ASSIGN(auto cols, (sql::read_columns<std::string, std::string, std::string,
                                                                               std::string, std::string,
                                                                               std::optional<int64_t>>(s)));
                                   auto& [k, p, kind, stage, reason, code] = cols;
                                   std::optional<int32_t> os;
                                   if (code) os = static_cast<int32_t>(*code);
                                   return Row{k, IncompleteRange{p, kind, stage, reason, os}};
                                 }));
    if (page.empty()) return {};
    for (const auto& r : page) {
      VX_TRY_ASSIGN(int64_t successor, merge_range_into_job(c, dir_id, job_id, r.range, successors_count, changes, now));
      VX_TRY(c.execute("UPDATE scan_incomplete_ranges SET successor_job_id=?1 WHERE job_id=?2 AND path_key=?3",
                       {successor, job_id, r.key}));
      cursor = r.key;
    }
  }
}

// Closes an open job that was cut off and moves its whole scope to a successor due at once. A job
// that is no longer open yields no row and therefore an error.
support::Status interrupt_scoped_job(sql::Connection& c, int64_t job_id, const json& payload, int64_t now) {
  struct Row {
    int64_t dir_id = 0;
    std::string path;
    std::optional<std::string> scope;
    int64_t retry_count = 0;
  };
  VX_TRY_ASSIGN(Row row, sql::connection_query_row<Row>(
                             c,
                             "SELECT dir_id,normalized_path,scope,retry_count FROM scan_jobs WHERE id=?1"
                             " AND status IN ('queued','running','stale','unreachable')",
                             {job_id}, [](sql::Statement& s) {
                               return sql::read_row<Row, int64_t, std::string, std::optional<std::string>, int64_t>(s);
                             }));
  VX_TRY_ASSIGN(PhysicalChangePayload pending, parse_physical_change_payload(payload, "physical_change_pending"));
  VX_TRY_ASSIGN(PhysicalChangePayload inflight, parse_physical_change_payload(payload, "physical_change_inflight"));
  // Changes in flight were not finished with when the scan stopped, so they join the pending ones
  // for the successor.
  merge_physical_change_paths(pending, inflight.paths, inflight.overflow);
  if (!payload.is_object()) return support::err("SCOPED_SCAN_JOB_PAYLOAD_INVALID");
  json copy = payload;
  copy.erase("physical_change_inflight");
  // The changes move to the successor and are not copied: the closed job keeps an empty marker.
  copy["physical_change_pending"] = serialize_physical_change_payload({});
  // Must come before the merge. The enqueue looks for an open row with the same dedupe key, and
  // while this job was open it would be found and become its own successor.
  VX_TRY(c.execute("UPDATE scan_jobs SET status='completed_with_errors',phase='interrupted',payload_json=?1,\n"
                   "completed_at=?2,updated_at=?2,lease_owner=NULL,lease_expires_at=NULL,last_error='SCAN_INTERRUPTED'"
                   " WHERE id=?3",
                   {payload_text(copy), now, job_id}));
  const std::string scope = row.scope.value_or("subtree");
  IncompleteRange range{row.path, scope, "scan", "SCAN_INTERRUPTED", std::nullopt};
  // The retry count is passed on without an increase, unlike in hand_off_job_ranges, so an
  // interruption does not lengthen later waits.
  VX_TRY_ASSIGN(int64_t successor, merge_range_into_job(c, row.dir_id, job_id, range, row.retry_count, pending, now));
  // Replaces the backoff the merge has just set, so the interrupted work resumes without delay.
  VX_TRY(c.execute("UPDATE scan_jobs SET next_run_at=?1 WHERE id=?2", {now, successor}));
  // The whole scope is scanned again, so one range for it takes the place of the single ones.
  // Deleting first also keeps an old row from clashing with the insert below.
  VX_TRY(c.execute("DELETE FROM scan_incomplete_ranges WHERE job_id=?1", {job_id}));
  std::string key = db_ops::normalize_path_key(row.path);
  if (scope == "subtree") {
    auto trimmed = utils::path_utils::normalize_root_prefix(key);
    // This error comes after several writes, so the caller must not commit when the call fails;
    // probe_range returns before its commit.
    if (!trimmed || trimmed->empty()) return support::err("SCAN_SCOPE_EMPTY");
    key = *trimmed;
  }
  VX_TRY(c.execute("INSERT INTO scan_incomplete_ranges(job_id,path_key,path,scope_kind,failure_stage,reason_code,"
                   "successor_job_id)\nVALUES(?1,?2,?3,?4,'scan','SCAN_INTERRUPTED',?5)",
                   {job_id, key, row.path, scope, successor}));
  return {};
}

// Makes waiting retries that overlap `path` due now and tells whether there were any. Jobs that
// are running, already due or without a range_retry object are left alone.
support::Result<bool> advance_scoped_retries_for_dir(sql::Connection& c, int64_t dir_id, std::string_view path,
                                                     int64_t now) {
  int64_t cursor = 0;
  bool advanced = false;
  for (;;) {
    // INDEXED BY makes SQLite refuse the statement if that index is gone or cannot serve it, so
    // renaming the index or loosening the WHERE clause can break this call. The id cursor moves
    // past rows that do not overlap, which would otherwise come back on the next page.
    VX_TRY_ASSIGN(auto page, (sql::query_all<std::pair<int64_t, std::string>>(
                                 c,
                                 "SELECT id,normalized_path FROM scan_jobs INDEXED BY idx_scan_jobs_scoped_retry_dir\n"
                                 "WHERE dir_id=?1 AND kind='scoped_subtree_resync' AND status IN ('queued','stale','unreachable')\n"
                                 "AND json_type(payload_json,'$.range_retry')='object' AND id>?2 AND next_run_at>?3 ORDER BY id LIMIT 128",
                                 {dir_id, cursor, now}, [](sql::Statement& s) {
                                   return sql::read_row<std::pair<int64_t, std::string>, int64_t, std::string>(s);
                                 })));
    if (page.empty()) return advanced;
    for (const auto& [id, scope] : page) {
      cursor = id;
      // Overlap counts in both directions: a request for "/data/a" advances retries for "/data"
      // and "/data/a/b", but not for "/data/c".
      if (!path_is_within(path, scope) && !path_is_within(scope, path)) continue;
      // The generation is raised inside the stored JSON, so the text differs and a probe under way
      // for this job gives up its result.
      VX_TRY(c.execute("UPDATE scan_jobs SET next_run_at=?1,updated_at=?1,payload_json=json_set(payload_json,"
                       "'$.retry_generation',COALESCE(json_extract(payload_json,'$.retry_generation'),0)+1) WHERE id=?2",
                       {now, id}));
      advanced = true;
    }
  }
}

}  // namespace tessaro_lib::scoped_recovery
