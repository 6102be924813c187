/*
 * Turns the files a finished scan did not see into durable tasks, and those tasks into deletions,
 * in two stages over file_state_tasks. An adoption task pages through a directory and queues
 * cleanup tasks for files whose last-seen job is not the scan's. A cleanup task then looks at the
 * disk and marks its file deleted only if the file row still equals the snapshot taken at
 * queueing. Tasks are claimed under a lease first, and the settling writes check its owner. Disk
 * probes run outside the write transaction, so the database is checked again inside it.
 */
#include "scanner/bounded_scan_pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "processing_status/processing.h"
#include "scan_job_ledger/ledger.h"
#include "scan_job_ledger/ledger_common.h"
#include "exclusion/gitignore.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "support/log.h"
#include "support/thread.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::bounded_scan_pipeline {

namespace sql = support::sqlite;
using scan_job_ledger::sat_add;
using scan_job_ledger::unix_time_ms;

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::bounded_scan_pipeline";

std::string pid_text() { return std::to_string(::getpid()); }

// The due conditions per task type, in query order.
const std::vector<std::string>& due_queries(TaskType type) {
  // ?1 is the current time and ?2 the row limit. A running row is due once its lease has ended;
  // COALESCE reads a NULL lease as 0, so a running row without one is due too instead of being
  // stuck.
  auto q = [](const char* t, const char* status, bool running) {
    return std::string("SELECT id, next_run_at FROM file_state_tasks WHERE task_type = '") + t +
           "' AND status = '" + status + "' AND next_run_at <= ?1" +
           (running ? " AND COALESCE(lease_expires_at, 0) <= ?1" : "") + " ORDER BY next_run_at, id LIMIT ?2";
  };
  static const std::vector<std::string> adoption = {
      q("orphan_adoption", "queued", false), q("orphan_adoption", "stale", false),
      q("orphan_adoption", "unreachable", false), q("orphan_adoption", "running", true)};
  // Cleanup has no 'unreachable' query: run_cleanup_task sets that status when the retries are
  // used up, and the task then rests instead of probing the disk again.
  static const std::vector<std::string> cleanup = {q("orphan_cleanup", "queued", false),
                                                   q("orphan_cleanup", "stale", false),
                                                   q("orphan_cleanup", "running", true)};
  return type == TaskType::Adoption ? adoption : cleanup;
}

using scan_job_ledger::detail::in_immediate;

sql::SqlResult<std::optional<int64_t>> opt_i64(sql::Statement& s, int col) { return s.get_opt_i64(col); }

}  // namespace

// Gives one spelling to paths of both slash styles: `C:\photos\` becomes `C:/photos`. Trailing
// slashes are dropped after the conversion, so closing backslashes go too. A path of slashes only
// becomes empty.
std::string normalize_task_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}


// Pages through the directory's active files by id, one write transaction per page, and returns
// how many cleanup tasks were inserted. Pages committed before a failure stay; a later run starts
// from the first id again and relies on the dedupe key with INSERT OR IGNORE to pass over files
// already queued.
Result<int64_t> adopt_orphans(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id) {
  int64_t cursor = 0, total = 0;
  struct Candidate {
    int64_t id = 0;
    std::string path, status;
    int64_t state_version = 0;
    std::optional<int64_t> last_seen_job, last_seen_at;
  };
  for (;;) {
    bool done = false;
    auto batch = in_immediate(c, [&]() -> Result<int64_t> {
      // Checked again for each page, since the directory may be disabled or move to a new
      // generation while the lock is free between pages.
      bool source = false;
      VX_TRY_ASSIGN(source, sql::query_bool(c,
                                                "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id = ?1 AND status IN "
                                                "('succeeded', 'completed_with_errors') AND dir_id = ?2 AND "
                                                "generation = ?3)",
                                                {job_id, dir_id, generation}));
      auto root = sql::query_text(c, "SELECT path FROM scan_directories WHERE id = ?1 AND enabled = 1 AND "
                                     "current_generation = ?2",
                                  {dir_id, generation});
      if (!root.ok() && !root.error_info().is_no_rows()) return support::err(root.error());
      // run_adoption_task compares this exact text to tell an outdated source from a database
      // failure, so the two must stay alike.
      if (!source || !root.ok()) return support::err("ORPHAN_SOURCE_NOT_CURRENT");
      bool whole = false;
      VX_TRY_ASSIGN(whole, scoped_recovery::file_is_covered(c, job_id, *root));
      if (whole) {
        done = true;
        return int64_t{0};
      }
      if (cursor == 0) {
        // Most walks saw every row (a first scan, an unchanged rescan): three seeks in the covering
        // index say so, where the pages below read every row of the directory (0.5 s at 160,000
        // files, between the job's end and the status saying so).
        bool any = false;
        // "Not seen by this job" is split in three because NULL fails both < and >, and because a
        // range on each side can be sought in the index where <> cannot.
        VX_TRY_ASSIGN(any, sql::query_bool(
                               c,
                               "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_managed_seen_cleanup WHERE "
                               "managed_dir_id = ?1 AND status = 'active' AND last_seen_scan_job_id IS NULL) OR "
                               "EXISTS(SELECT 1 FROM files INDEXED BY idx_files_managed_seen_cleanup WHERE "
                               "managed_dir_id = ?1 AND status = 'active' AND last_seen_scan_job_id < ?2) OR "
                               "EXISTS(SELECT 1 FROM files INDEXED BY idx_files_managed_seen_cleanup WHERE "
                               "managed_dir_id = ?1 AND status = 'active' AND last_seen_scan_job_id > ?2)",
                               {dir_id, job_id}));
        if (!any) {
          done = true;
          return int64_t{0};
        }
      }
      std::vector<Candidate> rows;
      // Paging by id instead of OFFSET stays right when rows leave the set between pages: with ids
      // 3, 8, 12 and a page of two, say, the next page starts after 8 even if 3 is gone.
      VX_TRY_ASSIGN(rows, sql::query_all<Candidate>(
                                  c,
                                  "SELECT id, path, status, state_version, last_seen_scan_job_id, last_seen_at FROM "
                                  "files INDEXED BY idx_files_managed_status WHERE managed_dir_id = ?1 AND status = "
                                  "'active' AND (last_seen_scan_job_id IS NULL OR last_seen_scan_job_id <> ?2) AND "
                                  "id > ?3 ORDER BY id LIMIT ?4",
                                  {dir_id, job_id, cursor, kAdoptionBatch},
                                  [](sql::Statement& s) -> sql::SqlResult<Candidate> {
                                    Candidate r;
                                    auto id = s.get_i64(0);
                                    if (!id) return std::move(id).take_error();
                                    auto p = s.get_text(1);
                                    if (!p) return std::move(p).take_error();
                                    auto st = s.get_text(2);
                                    if (!st) return std::move(st).take_error();
                                    auto v = s.get_i64(3);
                                    if (!v) return std::move(v).take_error();
                                    auto a = opt_i64(s, 4);
                                    if (!a) return std::move(a).take_error();
                                    auto b = opt_i64(s, 5);
                                    if (!b) return std::move(b).take_error();
                                    r = Candidate{*id, *p, *st, *v, *a, *b};
                                    return r;
                                  }));
      if (rows.empty()) done = true;
      const int64_t now = unix_time_ms();
      int64_t inserted = 0;
      for (const auto& f : rows) {
        // Moved on before the coverage test: if a whole page were covered and the cursor stood
        // still, the same page would be read forever.
        cursor = f.id;
        bool skipped = false;
        VX_TRY_ASSIGN(skipped, scoped_recovery::file_is_covered(c, job_id, f.path));
        if (skipped) continue;
        int64_t n = 0;
        // The observed_* columns keep the file row as it is now, for run_cleanup_task to compare.
        // File 7 in generation 3 gets the key `orphan_cleanup:7:3`; a row dropped by OR IGNORE
        // adds 0 to the count. next_run_at 0 makes the task due at once.
        VX_TRY_ASSIGN(
            n, c.execute("INSERT OR IGNORE INTO file_state_tasks (run_id, dedupe_key, file_id, dir_id, path, "
                         "normalized_path, task_type, source, source_scan_job_id, source_generation, reason_code, "
                         "status, observed_file_state_version, observed_file_status, observed_last_seen_scan_job_id, "
                         "observed_last_seen_at, next_run_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "'orphan_cleanup', 'scan', ?7, ?8, 'scan_snapshot_missing', 'queued', ?9, ?10, ?11, ?12, 0, "
                         "?13, ?13)",
                         {"orphan-" + std::to_string(f.id) + "-" + std::to_string(generation) + "-" +
                              std::to_string(now),
                          "orphan_cleanup:" + std::to_string(f.id) + ":" + std::to_string(generation), f.id, dir_id,
                          f.path, normalize_task_path(f.path), job_id, generation, f.state_version, f.status,
                          f.last_seen_job, f.last_seen_at, now}));
        inserted += n;
      }
      return inserted;
    });
    if (!batch.ok()) return batch;
    total = sat_add(total, *batch);
    if (done) return total;
  }
}

// Merges the per-status queries by due time and cuts the result to `limit`. Each query may fill
// the limit alone, so the earliest rows overall are among those fetched: with limit 2, queued rows
// due at 10 and 30 and a stale one due at 20 give the rows of 10 and 20.
Result<std::vector<int64_t>> collect_due_task_ids(Connection& c, TaskType type, int64_t now_ms, int64_t limit) {
  using Due = std::pair<int64_t, int64_t>;  // (next_run_at, id)
  std::vector<Due> due;
  for (const auto& q : due_queries(type)) {
    std::vector<Due> rows;
    VX_TRY_ASSIGN(rows, sql::query_all<Due>(
                                c, q, {now_ms, limit},
                                [](sql::Statement& s) -> sql::SqlResult<Due> {
                                  auto id = s.get_i64(0);
                                  if (!id) return std::move(id).take_error();
                                  auto at = s.get_i64(1);
                                  if (!at) return std::move(at).take_error();
                                  // The time goes first so that the pair's own ordering sorts by
                                  // due time and then by id, as the queries do.
                                  return Due(*at, *id);
                                }));
    due.insert(due.end(), rows.begin(), rows.end());
  }
  std::sort(due.begin(), due.end());
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < due.size() && static_cast<int64_t>(i) < limit; ++i) ids.push_back(due[i].second);
  return ids;
}

// Leases due adoption tasks for run_adoption_task. Selecting and updating share one IMMEDIATE
// transaction, so no other connection can claim a row between them; an error on one task rolls
// back all claims of the call.
Result<std::vector<AdoptionTaskRow>> claim_adoption_tasks(Connection& c, int64_t now_ms, int64_t tick_started_ms) {
  const std::string owner = "orphan-adoption-" + pid_text() + "-" + std::to_string(tick_started_ms);
  return in_immediate(c, [&]() -> Result<std::vector<AdoptionTaskRow>> {
    std::vector<int64_t> ids;
    VX_TRY_ASSIGN(ids, collect_due_task_ids(c, TaskType::Adoption, now_ms, kAdoptionClaimLimit));
    std::vector<AdoptionTaskRow> out;
    for (int64_t id : ids) {
      int64_t n = 0;
      // started_at keeps the time of the first claim over later retries, while the lease is
      // counted from this one.
      VX_TRY_ASSIGN(n, c.execute("UPDATE file_state_tasks SET status = 'running', lease_owner = ?1, "
                                     "lease_expires_at = ?2, started_at = COALESCE(started_at, ?3), updated_at = ?3 "
                                     "WHERE id = ?4 AND (status IN ('queued', 'stale', 'unreachable') OR (status = "
                                     "'running' AND COALESCE(lease_expires_at, 0) <= ?3))",
                                     {owner, sat_add(now_ms, kTaskLeaseMs), now_ms, id}));
      if (n != 1) continue;
      AdoptionTaskRow row;
      // The LEFT JOIN keeps a task whose scan job row is gone, with no source status, which
      // run_adoption_task settles as 'no_op'. With an inner join the missing row would be an error
      // and undo the whole claim.
      VX_TRY_ASSIGN(row, (sql::connection_query_row<AdoptionTaskRow>(
                                 c,
                                 "SELECT t.id, t.source_scan_job_id, t.source_generation, t.dir_id, j.status, "
                                 "t.lease_owner FROM file_state_tasks t LEFT JOIN scan_jobs j ON j.id = "
                                 "t.source_scan_job_id WHERE t.id = ?1",
                                 {id}, [](sql::Statement& s) -> sql::SqlResult<AdoptionTaskRow> {
                                   AdoptionTaskRow r;
                                   auto a = s.get_i64(0);
                                   if (!a) return std::move(a).take_error();
                                   auto b = s.get_i64(1);
                                   if (!b) return std::move(b).take_error();
                                   auto g = s.get_i64(2);
                                   if (!g) return std::move(g).take_error();
                                   auto d = s.get_i64(3);
                                   if (!d) return std::move(d).take_error();
                                   auto st = s.get_opt_text(4);
                                   if (!st) return std::move(st).take_error();
                                   auto o = s.get_text(5);
                                   if (!o) return std::move(o).take_error();
                                   r = AdoptionTaskRow{*a, *b, *g, *d, *st, *o};
                                   return r;
                                 })));
      out.push_back(std::move(row));
    }
    return out;
  });
}

// Works like claim_adoption_tasks but leaves out 'unreachable', and hands on the file snapshot
// taken when the task was queued.
Result<std::vector<CleanupTaskRow>> claim_cleanup_tasks(Connection& c, int64_t now_ms) {
  const std::string owner = "file-state-" + pid_text();
  return in_immediate(c, [&]() -> Result<std::vector<CleanupTaskRow>> {
    std::vector<int64_t> ids;
    VX_TRY_ASSIGN(ids, collect_due_task_ids(c, TaskType::Cleanup, now_ms, kCleanupClaimLimit));
    std::vector<CleanupTaskRow> out;
    for (int64_t id : ids) {
      int64_t n = 0;
      // SQLite evaluates the right sides of SET against the old row, so the CASE still sees the
      // status from before this claim: a task taken over from an ended lease is marked
      // 'lease_expired_reclaimed', others keep their last error.
      VX_TRY_ASSIGN(n, c.execute("UPDATE file_state_tasks SET last_error = CASE WHEN status = 'running' THEN "
                                     "'lease_expired_reclaimed' ELSE last_error END, status = 'running', "
                                     "lease_owner = ?1, lease_expires_at = ?2, started_at = COALESCE(started_at, ?3), "
                                     "updated_at = ?3 WHERE id = ?4 AND (status IN ('queued', 'stale') OR (status = "
                                     "'running' AND COALESCE(lease_expires_at, 0) <= ?3))",
                                     {owner, sat_add(now_ms, kTaskLeaseMs), now_ms, id}));
      if (n != 1) continue;
      CleanupTaskRow row;
      VX_TRY_ASSIGN(row, (sql::connection_query_row<CleanupTaskRow>(
                                 c,
                                 "SELECT id, file_id, dir_id, path, source_scan_job_id, source_generation, "
                                 "observed_file_state_version, observed_file_status, observed_last_seen_scan_job_id, "
                                 "observed_last_seen_at, lease_owner FROM file_state_tasks WHERE id = ?1",
                                 {id}, [](sql::Statement& s) -> sql::SqlResult<CleanupTaskRow> {
                                   CleanupTaskRow r;
                                   auto a = s.get_i64(0);
                                   if (!a) return std::move(a).take_error();
                                   auto f = s.get_i64(1);
                                   if (!f) return std::move(f).take_error();
                                   auto d = s.get_i64(2);
                                   if (!d) return std::move(d).take_error();
                                   auto p = s.get_text(3);
                                   if (!p) return std::move(p).take_error();
                                   auto j = s.get_i64(4);
                                   if (!j) return std::move(j).take_error();
                                   auto g = s.get_i64(5);
                                   if (!g) return std::move(g).take_error();
                                   auto v = s.get_i64(6);
                                   if (!v) return std::move(v).take_error();
                                   auto st = s.get_text(7);
                                   if (!st) return std::move(st).take_error();
                                   auto ls = opt_i64(s, 8);
                                   if (!ls) return std::move(ls).take_error();
                                   auto la = opt_i64(s, 9);
                                   if (!la) return std::move(la).take_error();
                                   auto o = s.get_text(10);
                                   if (!o) return std::move(o).take_error();
                                   r = CleanupTaskRow{*a, *f, *d, *p, *j, *g, *v, *st, *ls, *la, *o};
                                   return r;
                                 })));
      out.push_back(std::move(row));
    }
    return out;
  });
}

// Ends a claim and gives up the lease in a single statement. A given last_error also raises
// retry_count, even for 'no_op'; without one the count stays and the old text is cleared.
// completed_at is set only for 'succeeded' and 'no_op'.
Status settle_adoption_task(Connection& c, const AdoptionTaskRow& t, std::string_view status, int64_t next_run_at,
                            const std::optional<std::string>& last_error) {
  const int64_t now = unix_time_ms();
  int64_t n = 0;
  VX_TRY_ASSIGN(n, c.execute("UPDATE file_state_tasks SET status = ?1, next_run_at = ?2, last_error = ?3, "
                                 "retry_count = retry_count + CASE WHEN ?3 IS NULL THEN 0 ELSE 1 END, "
                                 "lease_owner = NULL, lease_expires_at = NULL, completed_at = CASE WHEN ?1 IN "
                                 "('succeeded', 'no_op') THEN ?4 ELSE completed_at END, updated_at = ?4 "
                                 "WHERE id = ?5 AND status = 'running' AND lease_owner = ?6",
                                 {std::string(status), next_run_at, last_error, now, t.id, t.lease_owner}));
  if (n != 1) return support::err("ORPHAN_ADOPTION_LEASE_LOST");
  return {};
}

// Called inside run_cleanup_task's transaction, where its lease error also undoes the file changes
// made before it. next_run_at stays as it was, already reached when the task was claimed, so a
// task settled as 'stale' can be claimed again at once.
Status settle_cleanup_task(Connection& c, const CleanupTaskRow& t, std::string_view status, int64_t now_ms) {
  int64_t n = 0;
  VX_TRY_ASSIGN(n, c.execute("UPDATE file_state_tasks SET status = ?1, lease_owner = NULL, lease_expires_at = "
                                 "NULL, completed_at = ?2, updated_at = ?2 WHERE id = ?3 AND status = 'running' AND "
                                 "lease_owner = ?4",
                                 {std::string(status), now_ms, t.id, t.lease_owner}));
  if (n != 1) return support::err("FILE_STATE_LEASE_LOST");
  return {};
}

// Tells whether a claim would find work, using the claims' own due queries; EXISTS can stop at the
// first row.
Result<bool> file_state_work_due(Connection& c, int64_t now_ms) {
  std::string q = "SELECT EXISTS(";
  bool first = true;
  for (TaskType t : {TaskType::Adoption, TaskType::Cleanup})
    for (std::string s : due_queries(t)) {
      // SQLite allows no ORDER BY inside the parts of a UNION. The cut also removes LIMIT ?2,
      // which leaves ?1 as the one parameter to bind, and it relies on the exact text that
      // due_queries writes.
      s = s.substr(0, s.find(" ORDER BY"));
      q += (first ? "" : " UNION ALL ") + s;
      first = false;
    }
  q += ")";
  return sql::query_bool(c, q, {now_ms});
}

// Decides by the source scan's status as read at claim time: gone, failed or canceled leaves
// nothing to adopt, still open means waiting kTaskRetryMs, and a finished scan is adopted. A
// failed adoption is stored in the task, so an error returned here comes from settling.
Status run_adoption_task(Connection& c, const AdoptionTaskRow& t, int64_t now_ms) {
  const std::string status = t.source_status.value_or("");
  if (!t.source_status || status == "failed" || status == "canceled")
    return settle_adoption_task(c, t, "no_op", now_ms, std::nullopt);
  if (status != "succeeded" && status != "completed_with_errors")
    return settle_adoption_task(c, t, "stale", sat_add(now_ms, kTaskRetryMs), "source_scan_not_terminal");
  // Commits its own pages, so the cleanup tasks stay queued even when the settling after it finds
  // the lease lost.
  auto adopted = adopt_orphans(c, t.source_scan_job_id, t.source_generation, t.dir_id);
  if (adopted.ok()) return settle_adoption_task(c, t, "succeeded", now_ms, std::nullopt);
  // An outdated source is closed instead of retried, with the reason kept in last_error; other
  // failures, a busy database for one, are tried again later.
  if (adopted.error() == "ORPHAN_SOURCE_NOT_CURRENT")
    return settle_adoption_task(c, t, "no_op", now_ms, adopted.error());
  return settle_adoption_task(c, t, "stale", sat_add(now_ms, kTaskRetryMs), adopted.error());
}

// Asks the scan's filter rules about one file. A failed evaluation has to come back as an error,
// not as false: run_cleanup_task takes false for an excluded file and marks it deleted.
AdmissionCheck scan_filter_admission() {
  return [](const std::string& path, const std::string& root) -> Result<bool> {
    const auto filter = filter::build_scan_filter(root);
    const auto decision = gitignore::match_path(filter, path, gitignore::IsDir::No);
    if (decision.evaluation_error) return support::err("GITIGNORE_UNAVAILABLE");
    return decision.allowed;
  };
}

// Probes the disk first, then settles the task in one transaction. Two findings lead to deletion:
// a file missing below a root that answers, and a present file that the rules exclude. What cannot
// be determined becomes an Error probe and a retry; what no longer matches the snapshot becomes
// 'no_op'.
Status run_cleanup_task(Connection& c, const CleanupTaskRow& t, int64_t now_ms, const CleanupDeps& deps) {
  (void)now_ms;
  // 1-3: disk and rule work before the write lock.
  platform::PathProbe probe = deps.fs->probe(t.path);
  // Read after the probe, which can take long on a slow disk, so the retry delay counts from its
  // end.
  const int64_t now = unix_time_ms();
  bool excluded = false;
  // A missing directory row is no failure yet; further down it decides what a missing file means.
  // A disabled directory still gives its path here and is turned away by the snapshot's join.
  auto root = sql::query_text(c, "SELECT path FROM scan_directories WHERE id = ?1", {t.dir_id});
  if (!root.ok() && !root.error_info().is_no_rows()) return support::err(root.error());
  if (probe.kind == platform::PathProbe::Kind::Present && root.ok()) {
    auto admitted = deps.admitted(t.path, *root);
    if (!admitted.ok())
      probe = {platform::PathProbe::Kind::Error, "GITIGNORE_UNAVAILABLE"};
    else
      excluded = !*admitted;
  }
  if (probe.kind == platform::PathProbe::Kind::Missing) {
    // "Missing" below a root that cannot be read, or reads empty (an unmounted mount point),
    // proves nothing: the volume may simply be away. An empty root on the volume the file was seen
    // on is a folder emptied, though, whose files were kept and found for good.
    auto device = sql::query_i64(c, "SELECT COALESCE(volume_serial_number, 0) FROM files WHERE id = ?1", {t.file_id});
    if (!device.ok() && !device.error_info().is_no_rows()) return support::err(device.error());
    const uint64_t seen_on = device.ok() ? static_cast<uint64_t>(*device) : 0;
    if (!root.ok()) {
      probe = {platform::PathProbe::Kind::Error, "IO_NotFound"};
    } else if (auto reach = deps.fs->root_reachable(*root, seen_on); !reach.ok()) {
      probe = {platform::PathProbe::Kind::Error, reach.error()};
    } else if (deps.fs->on_away_volume(t.path, *root, seen_on)) {
      // Nor does it below a drive mounted inside the folder while the drive is unplugged.
      probe = {platform::PathProbe::Kind::Error, "IO_NotFound"};
    }
  }
  // The disk was read without a database lock, so the lease and then the snapshot are checked
  // under the write lock before anything changes.
  return in_immediate(c, [&]() -> Status {
    bool held = false;
    VX_TRY_ASSIGN(held, sql::query_bool(c,
                                            "SELECT EXISTS(SELECT 1 FROM file_state_tasks WHERE id = ?1 AND status = "
                                            "'running' AND lease_owner = ?2)",
                                            {t.id, t.lease_owner}));
    if (!held) return support::err("FILE_STATE_LEASE_LOST");
    if (probe.kind == platform::PathProbe::Kind::Error) {
      // Both uses of retry_count read the old value: with max_retries 5, a count of 4 becomes 5
      // and 'unreachable', while a count of 3 becomes 4 and 'queued' again after kTaskRetryMs. The
      // file row is not touched.
      VX_TRY(c.execute("UPDATE file_state_tasks SET status = CASE WHEN retry_count + 1 >= max_retries THEN "
                           "'unreachable' ELSE 'queued' END, retry_count = retry_count + 1, next_run_at = ?1, "
                           "last_error = ?2, lease_owner = NULL, lease_expires_at = NULL, updated_at = ?3 "
                           "WHERE id = ?4 AND status = 'running' AND lease_owner = ?5",
                           {sat_add(now, kTaskRetryMs), probe.error, now, t.id, t.lease_owner}));
      return {};
    }
    struct Snap {
      std::string path, status, dir_path, job_status;
      int64_t version = 0, generation = 0;
      std::optional<int64_t> managed, seen_job, seen_at;
    };
    // These are inner joins: if the file, the enabled directory or the scan job is gone, no row
    // comes back and the task ends as 'no_op'.
    auto snap = sql::connection_query_row<Snap>(
        c,
        "SELECT f.path, f.status, f.state_version, f.managed_dir_id, f.last_seen_scan_job_id, f.last_seen_at, d.path, "
        "d.current_generation, j.status FROM files f JOIN scan_directories d ON d.id = ?2 AND d.enabled = 1 JOIN "
        "scan_jobs j ON j.id = ?3 WHERE f.id = ?1",
        {t.file_id, t.dir_id, t.source_scan_job_id}, [](sql::Statement& s) -> sql::SqlResult<Snap> {
          Snap r;
          auto a = s.get_text(0);
          if (!a) return std::move(a).take_error();
          auto b = s.get_text(1);
          if (!b) return std::move(b).take_error();
          auto v = s.get_i64(2);
          if (!v) return std::move(v).take_error();
          auto m = s.get_opt_i64(3);
          if (!m) return std::move(m).take_error();
          auto sj = s.get_opt_i64(4);
          if (!sj) return std::move(sj).take_error();
          auto sa = s.get_opt_i64(5);
          if (!sa) return std::move(sa).take_error();
          auto dp = s.get_text(6);
          if (!dp) return std::move(dp).take_error();
          auto g = s.get_i64(7);
          if (!g) return std::move(g).take_error();
          auto js = s.get_text(8);
          if (!js) return std::move(js).take_error();
          r.path = *a;
          r.status = *b;
          r.version = *v;
          r.managed = *m;
          r.seen_job = *sj;
          r.seen_at = *sa;
          r.dir_path = *dp;
          r.generation = *g;
          r.job_status = *js;
          return r;
        });
    if (!snap.ok() && !snap.error_info().is_no_rows()) return support::err(snap.error());
    auto settle = [&](std::string_view status) { return settle_cleanup_task(c, t, status, now); };
    if (!snap.ok()) return settle("no_op");
    const Snap& s = *snap;
    // A change since queueing voids the evidence: with version 4 observed and 5 stored now, the
    // row has been written since. Two empty optionals compare equal, so a file without a last-seen
    // job can still match, while one without a managed directory cannot, as dir_id is a plain
    // number.
    const bool matches = s.path == t.path && s.status == t.observed_file_status &&
                         s.version == t.observed_file_state_version && s.managed == t.dir_id &&
                         s.seen_job == t.observed_last_seen_scan_job_id && s.seen_at == t.observed_last_seen_at &&
                         s.generation == t.source_generation &&
                         (s.job_status == "succeeded" || s.job_status == "completed_with_errors") &&
                         utils::path_utils::is_same_or_under(s.path, s.dir_path);
    if (!matches) return settle("no_op");
    bool in_range = false;
    VX_TRY_ASSIGN(in_range, scoped_recovery::file_is_covered(c, t.source_scan_job_id, t.path));
    if (in_range) return settle("no_op");
    // Past this line the file is either missing below a root that answers or present and excluded.
    if (probe.kind == platform::PathProbe::Kind::Present && !excluded) return settle("no_op");
    int64_t n = 0;
    // Repeats the snapshot in the WHERE clause. The last-seen columns use IS because = never
    // matches NULL. Raising state_version makes older snapshots of this file fail their own
    // comparison.
    VX_TRY_ASSIGN(n, c.execute("UPDATE files SET status = 'deleted', deleted_reason = ?1, state_version = "
                                   "state_version + 1 WHERE id = ?2 AND path = ?3 AND status = ?4 AND state_version = "
                                   "?5 AND managed_dir_id = ?6 AND last_seen_scan_job_id IS ?7 AND last_seen_at IS ?8",
                                   {excluded ? "excluded" : "scan_snapshot_missing", t.file_id, t.path,
                                    t.observed_file_status, t.observed_file_state_version, t.dir_id,
                                    t.observed_last_seen_scan_job_id, t.observed_last_seen_at}));
    if (n != 1) return settle("stale");
    if (excluded) VX_TRY(c.execute("DELETE FROM file_tags WHERE file_id = ?1", {t.file_id}));
    int64_t version = 0;
    // Read after the UPDATE, so the delete task carries the raised version: 5 when 4 was observed.
    VX_TRY_ASSIGN(version, sql::query_i64(c, "SELECT state_version FROM files WHERE id = ?1", {t.file_id}));
    // Queued in the same transaction as the status change, so the file cannot be marked deleted
    // without its delete task, nor the other way round.
    VX_TRY(fts_queue::enqueue_delete_task(c, t.file_id, t.dir_id, now, "scan_orphan_cleanup", version));
    return settle("succeeded");
  });
}

}  // namespace tessaro_lib::scanner::bounded_scan_pipeline
