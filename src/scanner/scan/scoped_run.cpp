/*
 * Takes one scoped subtree job from its row in scan_jobs to a result code. The run checks and
 * probes the scope, claims the row under a lease, walks the scope, saves a checkpoint, cleans up
 * rows the walk did not see and settles the job. The payload carries the state between runs: the
 * checkpoint tells whether the walk is still to be done, and the pending and inflight change lists
 * hold what the watcher saw. Errors before the claim go through fail_unclaimed_job, later ones
 * through finish_failed_scoped_run, which needs the lease.
 */
#include "scanner/scan/scoped_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "database/exclusion_patterns.h"
#include "database/pool.h"
#include "db_ops/excluded_cleaning.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "exclusion/gitignore.h"
#include "scanner/scan/retryable_errors.h"
#include "scanner/scan/run.h"
#include "scanner/scan/scope_checks.h"
#include "scanner/scan/walk.h"
#include "scanner/scan/walk_progress.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/cleanup.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/probe.h"
#include "scoped_recovery/retry_jobs.h"
#include "scoped_recovery/settle.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;
namespace sr = scoped_recovery;
using nlohmann::json;

namespace {

// One hour, added to the claim time to give lease_expires_at.
constexpr int64_t kScopedLeaseSecs = 3600;
// Sets apart two claims of the same job by the same process, where the process id and the job id
// are equal.
std::atomic<uint64_t> g_lease_sequence{0};

// Puts the job back among those that can be claimed, with a time before which it is not due. The
// statement does not test the status, so it belongs inside the claim's transaction, after the
// status has been checked there. It also raises retry_count, which lengthens the delay after a
// later transient failure.
support::Status defer(sql::Connection& c, int64_t job_id, int64_t now, int64_t delay, const std::string& reason) {
  VX_TRY(c.execute("UPDATE scan_jobs SET status = 'unreachable', phase = 'waiting', retry_count = retry_count + 1,"
                   " next_run_at = ?1, last_error = ?2, lease_owner = NULL, lease_expires_at = NULL, updated_at = ?3"
                   " WHERE id = ?4 AND kind = 'scoped_subtree_resync'",
                   {now + delay, reason, now, job_id}));
  return {};
}

support::Result<uint32_t> record_ranges(database::DbPool& pool, const sr::ScopedJobLease& lease,
                                        const std::vector<RangeFailure>& ranges) {
  // A connection is borrowed for this one write, so none is held by the walk between flushes.
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return sr::record_scoped_ranges_tx(pooled.get(), lease, ranges);
}

// The walk of the scope: batches marked seen by the job, unreadable parts recorded under its lease.
support::Result<ScanStats> walk_scope(const ScanServices& services, const sr::ScopedJobLease& lease, int64_t dir_id,
                                      const std::string& scope, bool as_file, ScopedWalkContext& ctx) {
  ScanStats stats;
  std::vector<RangeFailure> ranges;
  std::vector<ScanBatchEntry> batch;
  uint64_t batch_no = 0;
  uint32_t last_recorded = 0;
  // Taken once, so every batch of this walk carries the same seen time however long the walk
  // lasts.
  const int64_t seen = sr::now_secs();
  auto record = [&](const std::vector<RangeFailure>& r) { return record_ranges(*services.pool, lease, r); };
  auto commit = [&](bool last) -> support::Status {
    VX_TRY(commit_scan_batch(services, dir_id, batch, ++batch_no, stats, lease.job_id, seen, last));
    return {};
  };
  using Meta = std::variant<platform::EntryStat, platform::OsError>;
  // Counts the file first, so total_files includes files whose metadata could not be read.
  // Anything without a regular file's metadata, a symbolic link for example, becomes a range
  // instead of a row marked seen.
  auto admit = [&](const std::string& path, const Meta& meta) -> support::Status {
    stats.total_files = saturating_add(stats.total_files, 1);
    const auto* st = std::get_if<platform::EntryStat>(&meta);
    if (!st || st->kind != platform::EntryKind::Regular) {
      ranges.push_back(RangeFailure{path, "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt});
      return {};
    }
    batch.push_back(ScanBatchEntry{
        path, utils::path_utils::file_times_from(st->size, st->modified_sec, st->birth_sec, st->changed_sec, st->accessed_sec),
        std::make_pair(st->device, st->inode)});
    // Entries still waiting for a removal stay in `batch`, so it may be full again at once; the
    // next file then tries another commit.
    if (batch.size() >= kScanBatchLimit) VX_TRY(commit(false));
    return {};
  };
  if (as_file) {
    // When the rules refuse the file neither branch below applies, and the walk ends with no file
    // counted and no range.
    VX_TRY_ASSIGN(auto item, check_scoped_file(ctx, scope));
    if (auto* r = std::get_if<RangeFailure>(&item))
      ranges.push_back(std::move(*r));
    else if (auto* f = std::get_if<ScopedFileItem>(&item))
      VX_TRY(admit(f->path, services.fs->stat_no_follow(f->path)));
  } else {
    SubtreeWalk walk(services.fs, filter_of(ctx.ensure_rules(scope)), scope);
    while (auto ev = traverse_subtree(walk)) {
      // Flushing before the event is handled keeps the list near the threshold even in a tree with
      // very many unreadable places.
      if (ranges.size() >= kRangeFlushThreshold) VX_TRY(flush_incomplete_ranges(record, ranges, stats, last_recorded));
      if (auto* f = std::get_if<FileFound>(&*ev)) {
        VX_TRY(admit(strip_verbatim_prefix(f->path), f->stat));
      } else if (auto* inc = std::get_if<Incomplete>(&*ev)) {
        ranges.push_back(inc->range);
      } else if (auto* bad = std::get_if<InvalidNames>(&*ev)) {
        // These names raise the error count but leave no range, so they do not make the walk
        // incomplete for run_scoped_subtree_job, which counts ranges.
        stats.errors = saturating_add(stats.errors, bad->count);
      }
    }
  }
  // Stores the ranges that never reached the threshold; without this the later range count could
  // be zero after a walk that missed something.
  VX_TRY(flush_incomplete_ranges(record, ranges, stats, last_recorded));
  // The last commit waits for the entries that earlier calls were allowed to leave behind.
  if (!batch.empty()) VX_TRY(commit(true));
  return stats;
}

// Split timings of one adoption, used for the debug line at the end of the claim.
struct AdoptionTimes {
  std::chrono::nanoseconds lookup{0};
  std::chrono::nanoseconds writes{0};
};

int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The files the watcher saw change (the whole scope on overflow) go back to the full-text queue,
// inside the claim's transaction.
support::Result<AdoptionTimes> adopt_physical_changes(sql::Connection& c, int64_t dir_id, const std::string& scope,
                                                      const sr::PhysicalChangePayload& changes, int64_t now) {
  const auto started = std::chrono::steady_clock::now();
  AdoptionTimes t;
  // Runs once for each page of rows found. It writes on the caller's connection, so the queue
  // entries share the fate of the claim's transaction.
  auto requeue = [&](const std::vector<ScopeFileRow>& page) -> support::Status {
    std::vector<int64_t> ids;
    ids.reserve(page.size());
    for (const auto& r : page) ids.push_back(r.id);
    return fts_queue::enqueue_with_state_bump(c, dir_id, now, t.writes, ids);
  };
  // After an overflow the list of paths is not complete, so the files of the whole scope are
  // visited instead.
  if (changes.overflow) VX_TRY(visit_scope_files(c, dir_id, scope, requeue));
  else VX_TRY(visit_path_files(c, dir_id, changes.paths, requeue));
  // What is left after the writes counts as lookup: 120 ms in total with 80 ms of writes gives 40
  // ms.
  t.lookup = std::chrono::steady_clock::now() - started - t.writes;
  return t;
}

// Fails a job that is not running; false when it runs or has ended meanwhile.
support::Result<bool> fail_open_job(sql::Connection& c, int64_t job_id, const std::string& error) {
  const int64_t now = sr::now_secs();
  // The status list is the guard: a job claimed between the caller's check and this update matches
  // no row and keeps its lease.
  VX_TRY_ASSIGN(int64_t n, c.execute("UPDATE scan_jobs SET status = 'failed', phase = 'failed', last_error = ?1,"
                                     " completed_at = ?2, lease_owner = NULL, lease_expires_at = NULL, updated_at = ?2"
                                     " WHERE id = ?3 AND kind = 'scoped_subtree_resync'"
                                     " AND status IN ('queued', 'stale', 'unreachable')",
                                     {error, now, job_id}));
  return n == 1;
}

// A job that cannot be probed or claimed for a lasting reason (a payload that cannot be read,
// above all) fails instead of being retried for ever; a busy database or pool is retried.
support::Result<ScopedRunResult> fail_unclaimed_job(database::DbPool& pool, int64_t job_id, const std::string& error) {
  // The error is handed back and the row is left untouched, so a later attempt can claim the job
  // as before.
  if (is_retryable_scan_error(error)) return support::err(error);
  VX_TRY_ASSIGN(auto pooled, pool.get());
  // The row gets a general code; the detailed text goes to the log and into the result.
  VX_TRY_ASSIGN(bool failed, fail_open_job(pooled.get(), job_id, "SCAN_JOB_FAILED"));
  if (failed) {
    VX_WARN(kLogTarget, "[SCOPED_RECOVERY] job failed before its run job_id={}: {}", job_id, error);
    return ScopedRunResult{3, error, false};
  }
  // No row was changed, so the job is running, has ended or is gone. Its present status picks the
  // code: 2 while it is open, 4 when it has ended or was deleted.
  auto status = sql::query_text(pooled.get(), "SELECT status FROM scan_jobs WHERE id = ?1", {job_id});
  if (!status.ok() && !status.error_info().is_no_rows()) return std::move(status).take_error();
  // Running under another claim, or queued again meanwhile: its own run decides.
  if (status.ok() && (*status == "queued" || *status == "running" || *status == "stale" || *status == "unreachable"))
    return ScopedRunResult{2, error, false};
  return ScopedRunResult{4, {}, false};
}

}  // namespace

// Ends a claimed run that failed, in one of two ways. With a checkpoint the job waits and keeps
// it, so the walk is not repeated. Without one the changes taken on by the claim return to the
// pending list, and the kind of error decides between another try and a final failure.
support::Result<ScopedRunResult> finish_failed_scoped_run(sql::Connection& c, const sr::ScopedJobLease& lease,
                                                          const std::string& error) {
  VX_TRY_ASSIGN(std::string text, sql::query_text(c, "SELECT COALESCE(payload_json, '{}') FROM scan_jobs WHERE id = ?1",
                                                  {lease.job_id}));
  VX_TRY_ASSIGN(json payload, sr::parse_scoped_job_payload(text));
  VX_TRY_ASSIGN(auto cp, sr::parse_scan_checkpoint(payload));
  if (cp) {
    // The checkpointed cleanup keeps its cursor; the job waits and resumes there.
    VX_TRY_ASSIGN(auto out, sr::mark_job_unreachable(c, lease, error));
    if (out.kind == sr::ScopedFinishOutcome::Kind::LeaseLost) return ScopedRunResult{4, {}, false};
    return ScopedRunResult{2, error, false};
  }
  // An immediate transaction takes the write lock before the row is read again, so nobody can add
  // pending changes between this read and the update that writes the payload back.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  struct Row {
    std::string payload;
    int64_t retry_count = 0;
  };
  // Matching the owner as well as the status makes a job taken over by another claim look like no
  // row at all.
  auto row = sql::connection_query_row<Row>(
      c,
      "SELECT COALESCE(payload_json, '{}'), retry_count FROM scan_jobs WHERE id = ?1"
      " AND kind = 'scoped_subtree_resync' AND status = 'running' AND lease_owner = ?2",
      {lease.job_id, lease.lease_owner}, [](sql::Statement& s) { return sql::read_row<Row, std::string, int64_t>(s); });
  if (!row.ok()) {
    if (!row.error_info().is_no_rows()) return std::move(row).take_error();
    VX_TRY(tx.commit());
    return ScopedRunResult{4, {}, false};  // no longer ours
  }
  VX_TRY_ASSIGN(payload, sr::parse_scoped_job_payload(row->payload));
  VX_TRY_ASSIGN(auto inflight, sr::parse_physical_change_payload(payload, "physical_change_inflight"));
  if (inflight.epoch != lease.inflight_epoch) {
    VX_TRY(tx.commit());
    return ScopedRunResult{2, error, false};
  }
  // Changes may have been added to the pending list while the run was under way, so the two lists
  // are merged and neither replaces the other.
  VX_TRY_ASSIGN(auto pending, sr::parse_physical_change_payload(payload, "physical_change_pending"));
  // The changes this run had taken on wait for the next run.
  sr::merge_physical_change_paths(pending, inflight.paths, inflight.overflow);
  payload["physical_change_pending"] = sr::serialize_physical_change_payload(pending);
  // The next claim builds its inflight list from the pending one, so the files are queued again
  // then.
  payload.erase("physical_change_inflight");
  const int64_t now = sr::now_secs();
  const bool transient = is_retryable_scan_error(error);
  int64_t n = 0;
  if (transient) {
    // The delay grows by 5 seconds with each try, using the count before this update raises it: a
    // count of 0 waits 5 seconds, 3 waits 20, and 11 or more waits 60. A negative count is treated
    // as 0.
    const int64_t steps = row->retry_count >= 11 ? 12 : std::max<int64_t>(row->retry_count, 0) + 1;
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'unreachable', phase = 'waiting',"
                               " retry_count = retry_count + 1, next_run_at = ?1, last_error = ?2, lease_owner = NULL,"
                               " lease_expires_at = NULL, payload_json = ?3, updated_at = ?4"
                               " WHERE id = ?5 AND kind = 'scoped_subtree_resync' AND status = 'running'"
                               " AND lease_owner = ?6",
                               {now + 5 * steps, error, sr::payload_text(payload), now, lease.job_id,
                                lease.lease_owner}));
  } else {
    // A lasting error closes the job: it gets a completion time and no next run, and
    // claim_scoped_job does not accept the status 'failed'.
    VX_TRY_ASSIGN(n, c.execute("UPDATE scan_jobs SET status = 'failed', phase = 'failed', last_error = ?1,"
                               " lease_owner = NULL, lease_expires_at = NULL, completed_at = ?2, payload_json = ?3,"
                               " updated_at = ?2 WHERE id = ?4 AND kind = 'scoped_subtree_resync'"
                               " AND status = 'running' AND lease_owner = ?5",
                               {error, now, sr::payload_text(payload), lease.job_id, lease.lease_owner}));
  }
  VX_TRY(tx.commit());
  if (n != 1) return ScopedRunResult{4, {}, false};
  VX_WARN(kLogTarget, "[SCOPED_RECOVERY] run ended job_id={} status={} error={}", lease.job_id,
          transient ? "unreachable" : "failed", error);
  return ScopedRunResult{transient ? 2 : 3, error, false};
}

// Tells a scope that is gone from one that merely could not be read. Only a clear answer of
// Missing turns an incomplete walk into a confirmed removal; otherwise the checkpoint is returned
// as loaded and the ranges stay.
support::Result<records::Checkpoint> confirm_missing_paths(sql::Connection& c, platform::FileSystem& fs,
                                                           const sr::ScopedJobLease& lease, const std::string& root,
                                                           const std::string& scope, int64_t dir_id,
                                                           const ScanStats& stats, bool complete) {
  VX_TRY_ASSIGN(records::Checkpoint cp, sr::load_job_generation(c, lease, stats, false));
  // A walk without ranges has seen the scope, so there is nothing to probe.
  if (complete) return cp;
  auto access = utils::path_utils::probe_directory_access(
      fs, scope, root, std::nullopt, [&c, dir_id](uint64_t device) { return db_ops::files_seen_on_volume(c, dir_id, device); });
  // A failed probe proves nothing about the scope, so it is not reported as an error and the
  // recorded ranges remain.
  if (auto* e = std::get_if<std::error_code>(&access)) {
    VX_DEBUG(kLogTarget, "[SCOPED_RECOVERY] Missing-path confirmation unavailable for job {}: {}", lease.job_id,
             e->message());
    return cp;
  }
  if (std::get<utils::path_utils::DirectoryAccess>(access) != utils::path_utils::DirectoryAccess::Missing) return cp;
  // The ranges lie in a scope that no longer exists, so they go, and the errors counted with them
  // are reset.
  VX_TRY(c.execute("DELETE FROM scan_incomplete_ranges WHERE job_id=?1", {lease.job_id}));
  cp.stats.errors = 0;
  cp.confirmed_missing = true;
  return cp;
}

// For example "scoped-resync:4120:17:3" is the third owner name made by process 4120, here for job
// 17. Later updates compare this text to learn whether the claim still holds.
std::string scoped_lease_owner(int64_t job_id) {
  return "scoped-resync:" + std::to_string(::getpid()) + ":" + std::to_string(job_id) + ":" +
         std::to_string(++g_lease_sequence);
}

// Tries to turn an open job into a running one. Everything after the key conversion happens in one
// immediate transaction. A return without a commit rolls it back, so the branches that must store
// a delay or an observation commit before they return.
support::Result<ScopedClaim> claim_scoped_job(sql::Connection& c, int64_t job_id, int64_t now,
                                              const SourceBucketSnapshot& bucket) {
  // Keys first, in batches committed on their own: the adoption pages by key.
  {
    // Only a job that is open and due pays for the conversion of keys; for any other, no rows come
    // back and the step is skipped.
    auto due = sql::query_i64(c,
                              "SELECT dir_id FROM scan_jobs WHERE id = ?1 AND kind = 'scoped_subtree_resync'"
                              " AND status IN ('queued', 'stale', 'unreachable') AND next_run_at <= ?2",
                              {job_id, now});
    if (due.ok()) VX_TRY(db_ops::backfill_scoped_path_keys(c, *due, db_ops::kActivePathKeyBatch));
    else if (!due.error_info().is_no_rows()) return std::move(due).take_error();
  }
  // Taken before the transaction begins, so that the logged wait shows the time spent getting the
  // write lock.
  const auto started = std::chrono::steady_clock::now();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  const auto locked = std::chrono::steady_clock::now();
  struct Row {
    int64_t dir_id = 0;
    std::string phase;
    int64_t next_run_at = 0;
    std::string scope, payload, status;
  };
  auto row = sql::connection_query_row<Row>(
      c,
      "SELECT dir_id, COALESCE(phase, ''), next_run_at, COALESCE(normalized_path, ''), COALESCE(payload_json, '{}'),"
      " status FROM scan_jobs WHERE id = ?1 AND kind = 'scoped_subtree_resync'",
      {job_id},
      [](sql::Statement& s) { return sql::read_row<Row, int64_t, std::string, int64_t, std::string, std::string, std::string>(s); });
  if (!row.ok()) {
    if (!row.error_info().is_no_rows()) return std::move(row).take_error();
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Settled, job_id, {}, std::nullopt};
  }
  // A running job belongs to another claim and counts as deferred; any other status here means the
  // job is no longer open.
  if (row->status != "queued" && row->status != "stale" && row->status != "unreachable") {
    VX_TRY(tx.commit());
    return ScopedClaim{row->status == "running" ? ScopedClaim::Kind::Deferred : ScopedClaim::Kind::Settled, job_id, {}, std::nullopt};
  }
  // Stores the delay and commits it. The other Deferred returns leave the row as it was, without a
  // new time or a higher retry count.
  auto deferred = [&](int64_t delay, const std::string& reason) -> support::Result<ScopedClaim> {
    VX_TRY(defer(c, job_id, now, delay, reason));
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};
  };
  // A directory without an active scan gives no row because of the NULL test, so getting a row
  // always means that a job holds it.
  auto barrier = sql::query_i64(c, "SELECT active_scan_job_id FROM scan_directories WHERE id = ?1 AND active_scan_job_id IS NOT NULL",
                                {row->dir_id});
  if (barrier.ok()) return deferred(5, "full_scan_barrier:job_id=" + std::to_string(*barrier));
  if (!barrier.error_info().is_no_rows()) return std::move(barrier).take_error();
  // Catches a running directory job that the directory's own row does not name.
  auto running = sql::query_i64(c,
                                "SELECT id FROM scan_jobs WHERE dir_id = ?1 AND kind IN ('directory_scan', 'directory_resync')"
                                " AND status = 'running' LIMIT 1",
                                {row->dir_id});
  if (running.ok()) return deferred(5, "full_scan_running:job_id=" + std::to_string(*running));
  if (!running.error_info().is_no_rows()) return std::move(running).take_error();

  using B = SourceBucketSnapshot::State;
  if (bucket.state == B::Suppressed) return deferred(10, "bucket_not_quiet:suppressed");
  if (bucket.state == B::Watched) {
    // Changes are still waiting in the bucket, so the job waits a fixed 10 seconds; the time left
    // in the window plays no part here.
    if (bucket.pending_len != 0) return deferred(10, "bucket_not_quiet:pending_len");
    // A busy window's counts stop counting when it ends: the job is tried again then, not a whole
    // window later (a burst's resync is brought forward once the folder is quiet, mostly while its
    // window still runs).
    const int64_t counts_for =
        bucket.window_left_ms > 0 ? std::clamp<int64_t>((bucket.window_left_ms + 999) / 1000, 1, 10) : 10;
    // The time left is rounded up to whole seconds and kept between 1 and 10: 2500 ms gives 3
    // seconds, 200 ms gives 1, 60000 ms gives 10, and no time left gives 10.
    if (bucket.event_count >= 50) return deferred(counts_for, "bucket_not_quiet:event_count");
    if (bucket.unique_paths >= 12) return deferred(counts_for, "bucket_not_quiet:unique_paths");
  } else if (row->next_run_at > now) {
    // Not due yet: the row is left alone and the commit merely ends the transaction.
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};
  } else if (row->phase != "observing" && row->phase != "cleanup") {
    // No bucket tells whether the scope has gone quiet: watch it for one window first. A scope the
    // probe has just proven gone ('cleanup') has nothing to watch, and no bucket will ever come for
    // it: a window opened for it would be opened again after every probe, for ever.
    VX_TRY_ASSIGN(json observed, sr::parse_scoped_job_payload(row->payload));
    observed["startup_observation_started_at"] = now;
    // The status stays open, so the job can be claimed after the window. Opened at 1000, it is due
    // at 1010: a claim at 1005 is deferred, and one at 1010 finds the phase 'observing' and goes
    // on, provided no bucket has appeared.
    VX_TRY(c.execute("UPDATE scan_jobs SET phase = 'observing', next_run_at = ?1, payload_json = ?2, updated_at = ?3"
                     " WHERE id = ?4",
                     {now + 10, sr::payload_text(observed), now, job_id}));
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Observing, job_id, {}, std::nullopt};
  }

  VX_TRY_ASSIGN(json payload, sr::parse_scoped_job_payload(row->payload));
  VX_TRY_ASSIGN(auto pending, sr::parse_physical_change_payload(payload, "physical_change_pending"));
  VX_TRY_ASSIGN(auto inflight, sr::parse_physical_change_payload(payload, "physical_change_inflight"));
  VX_TRY_ASSIGN(auto cp, sr::parse_scan_checkpoint(payload));
  // A job that resumes from a checkpoint keeps the epoch of the changes it took on before.
  std::optional<int64_t> epoch = inflight.epoch;
  std::optional<AdoptionTimes> adopted;
  // Only a job that still has to walk takes on new changes. With a checkpoint the pending list is
  // left for a later run, as the finished walk may not have seen those changes.
  if (!cp) {
    // Inflight changes left by an earlier run are kept and the pending ones are added to them.
    sr::merge_physical_change_paths(inflight, pending.paths, pending.overflow);
    if (!inflight.paths.empty() || inflight.overflow) {
      // Adoption finds files by key, so an active file without one would be missed without notice;
      // the claim gives up instead.
      VX_TRY_ASSIGN(bool unkeyed, sql::query_bool(c,
                                                  "SELECT EXISTS(SELECT 1 FROM files INDEXED BY idx_files_active_scoped_path"
                                                  " WHERE status = 'active' AND managed_dir_id = ?1 AND scoped_path_key IS NULL)",
                                                  {row->dir_id}));
      // The guard below rolls the transaction back; the next attempt converts more keys first.
      if (unkeyed) return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};
      // The first set of changes gets epoch 1 and a set after epoch 4 gets 5; at the largest value
      // it stays there instead of overflowing.
      epoch = inflight.epoch ? (*inflight.epoch == std::numeric_limits<int64_t>::max() ? *inflight.epoch : *inflight.epoch + 1)
                             : 1;
      // Queueing the files and moving the changes to inflight commit together, so a claim that
      // fails loses no change and queues none twice.
      VX_TRY_ASSIGN(adopted, adopt_physical_changes(c, row->dir_id, row->scope, inflight, now));
      inflight.epoch = epoch;
      payload["physical_change_inflight"] = sr::serialize_physical_change_payload(inflight);
      payload["physical_change_pending"] = sr::serialize_physical_change_payload({});
    }
    payload["scan_checkpoint"] = json{{"phase", "scan"}};
    // A fresh walk works against the directory's generation at this moment; a resumed job keeps
    // the one it walked with.
    VX_TRY(c.execute("UPDATE scan_jobs SET generation=(SELECT current_generation FROM scan_directories WHERE id=?2) WHERE id=?1",
                     {job_id, row->dir_id}));
  }
  const std::string owner = scoped_lease_owner(job_id);
  // COALESCE keeps the start time of the first claim when the job runs again. The conditions
  // repeat the earlier tests and add the due time.
  VX_TRY_ASSIGN(int64_t n, c.execute("UPDATE scan_jobs SET status = 'running', phase = 'scanning',"
                                     " started_at = COALESCE(started_at, ?1), lease_owner = ?2, lease_expires_at = ?3,"
                                     " last_error = NULL, payload_json = ?4, updated_at = ?1"
                                     " WHERE id = ?5 AND kind = 'scoped_subtree_resync' AND next_run_at <= ?1"
                                     " AND status IN ('queued', 'stale', 'unreachable')",
                                     {now, owner, now + kScopedLeaseSecs, sr::payload_text(payload), job_id}));
  // A job with a quiet watched bucket can end up here, because that branch does not test
  // next_run_at: if the job is not due yet, no row matches and the adoption above is undone too.
  if (n != 1) return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};  // the guard rolls the claim back
  VX_TRY(tx.commit());
  if (adopted)
    VX_DEBUG("perf", "[SCOPED_CLAIM] job_id={} overflow={} wait={}ms lookup={}ms writes={}ms held={}ms", job_id,
             inflight.overflow, millis(locked - started), millis(adopted->lookup), millis(adopted->writes),
             millis(std::chrono::steady_clock::now() - locked));
  return ScopedClaim{ScopedClaim::Kind::Claimed, job_id, owner, epoch};
}

// Result codes: 0 finished, 1 finished with parts handed to retries, 2 waiting or to be tried
// again, 3 failed, 4 nothing left for this run, because the job ended, is gone or now belongs to
// another claim.
support::Result<ScopedRunResult> run_scoped_subtree_job(const ScanServices& services, int64_t job_id,
                                                        const BucketView& bucket) {
  if (!services.pool || !services.fs) return support::err("SCAN_RUNTIME_INCOMPLETE");
  database::DbPool& pool = *services.pool;
  struct Job {
    int64_t dir_id = 0;
    std::string root, scope, payload;
  };
  Job job;
  {
    // The block gives the connection back before the probe, which is handed the pool itself.
    VX_TRY_ASSIGN(auto pooled, pool.get());
    auto row = sql::connection_query_row<Job>(
        pooled.get(),
        "SELECT dir_id, COALESCE(root_path, ''), COALESCE(normalized_path, ''), COALESCE(payload_json, '{}')"
        " FROM scan_jobs WHERE id = ?1 AND kind = 'scoped_subtree_resync'",
        {job_id}, [](sql::Statement& s) { return sql::read_row<Job, int64_t, std::string, std::string, std::string>(s); });
    if (!row.ok()) {
      if (row.error_info().is_no_rows()) return ScopedRunResult{4, {}, false};
      return std::move(row).take_error();
    }
    job = std::move(row).value();
    // Comes before the probe, so a scope outside the root or behind a symbolic link is refused
    // before anything else looks at it.
    if (auto refused = check_scope_path(*services.fs, job.root, job.scope); !refused.ok()) {
      VX_TRY_ASSIGN(bool failed, fail_open_job(pooled.get(), job_id, refused.error()));
      if (!failed) return ScopedRunResult{4, {}, false};
      VX_WARN(kLogTarget, "[SCOPED_RECOVERY] refused job_id={}: {}", job_id, refused.error());
      return ScopedRunResult{3, refused.error(), false};
    }
  }
  auto probed = sr::probe_range(pool, *services.fs, job_id);
  if (!probed.ok()) return fail_unclaimed_job(pool, job_id, probed.error());
  const auto& probe = *probed;
  using P = sr::ScopedProbeOutcome::Kind;
  if (probe.kind == P::NotPending) return ScopedRunResult{4, {}, false};
  if (probe.kind == P::Deferred) return ScopedRunResult{2, "", false};

  // A payload that is not JSON names no bucket; the claim itself then refuses it.
  std::optional<std::string> bucket_key;
  {
    // Parsing without exceptions yields a discarded value for bad text, and that is not an object.
    json p = json::parse(job.payload, nullptr, false);
    if (p.is_object())
      if (auto it = p.find("source_bucket_key"); it != p.end() && it->is_string()) bucket_key = it->get<std::string>();
  }
  // Without a view the claim gets a default snapshot, as happens when run_scoped_resync_for_path
  // starts the job.
  const SourceBucketSnapshot snapshot = bucket ? bucket(job.dir_id, job.scope, bucket_key) : SourceBucketSnapshot{};
  // A starting value only, as the type needs one; the claim in the block below replaces it.
  support::Result<ScopedClaim> claimed = support::err("SCAN_JOB_FAILED");
  {
    VX_TRY_ASSIGN(auto pooled, pool.get());
    claimed = claim_scoped_job(pooled.get(), job_id, sr::now_secs(), snapshot);
  }
  if (!claimed.ok()) return fail_unclaimed_job(pool, job_id, claimed.error());
  const ScopedClaim claim = std::move(claimed).value();
  if (claim.kind == ScopedClaim::Kind::Settled) return ScopedRunResult{4, {}, false};
  // Deferred and Observing both mean that the job waits for its next run time, so the code is 2
  // without an error text.
  if (claim.kind != ScopedClaim::Kind::Claimed) return ScopedRunResult{2, "", false};
  const sr::ScopedJobLease lease{job_id, claim.lease_owner, claim.epoch};

  // From here the job is ours: every failure ends the run under the lease, so the job never stays 'running'.
  auto body = [&]() -> support::Result<ScopedRunResult> {
    json payload;
    bool as_file = false;
    {
      VX_TRY_ASSIGN(auto pooled, pool.get());
      // Read again under the lease, because the claim has rewritten the payload since `job` was
      // loaded.
      VX_TRY_ASSIGN(payload, sr::load_leased_payload(pooled.get(), lease));
      VX_TRY_ASSIGN(as_file, scoped_job_scans_file(pooled.get(), job_id));
    }
    // Only a JSON true counts; a missing key, a number or a string reads as false.
    auto flag = [&](const char* key) {
      auto it = payload.find(key);
      return it != payload.end() && it->is_boolean() && it->get<bool>();
    };
    ScopedWalkContext ctx;
    VX_TRY_ASSIGN(auto cp, sr::parse_scan_checkpoint(payload));
    // With a checkpoint the walk is already done, so the run goes straight on to what follows it.
    if (!cp) {
      ScanStats stats;
      const bool missing = flag("missing_probe_confirmed");
      bool complete = true;
      if (!missing) {
        // No connection is held here: the walk can last long and its batches and ranges need the
        // pool.
        VX_TRY_ASSIGN(stats, walk_scope(services, lease, job.dir_id, job.scope, as_file, ctx));
        log_scan_diagnostics(pool, job_id);
      }
      VX_TRY_ASSIGN(auto pooled, pool.get());
      if (!missing) {
        // Counts the ranges stored for the job instead of relying on the walk's own statistics.
        VX_TRY_ASSIGN(uint32_t left, sr::count_job_ranges(pooled.get(), job_id));
        complete = left == 0;
      }
      // A scope the probe already proved gone needs no second proof.
      VX_TRY_ASSIGN(records::Checkpoint built,
                    missing ? sr::load_job_generation(pooled.get(), lease, stats, true)
                            : confirm_missing_paths(pooled.get(), *services.fs, lease, job.root, job.scope,
                                                    job.dir_id, stats, complete));
      // Must come before the cleanup: if the cleanup fails, finish_failed_scoped_run finds this
      // checkpoint and the next run resumes there instead of walking again.
      VX_TRY(sr::save_scan_checkpoint_tx(pooled.get(), lease, built));
      cp = built;
    }
    VX_TRY_ASSIGN(auto pooled, pool.get());
    sql::Connection& c = pooled.get();
    // A checkpoint in another phase needs no cleanup and goes directly to settling. `ctx` still
    // holds the walk's rules if this run walked.
    if (cp->phase == "cleanup")
      VX_TRY(cleanup_scoped_missing(ctx, c, *services.fs, lease,
                                    sr::ScopedCleanupScope{job.root, job.scope, job_id, job.dir_id}, *cp));
    VX_TRY_ASSIGN(auto settled, sr::settle_scoped_job(c, lease));
    if (settled.kind == sr::ScopedFinishOutcome::Kind::LeaseLost) return ScopedRunResult{4, {}, false};
    // Settling decides the final status, so it is read back to tell a full success from one that
    // left ranges for retries.
    VX_TRY_ASSIGN(std::string status, sql::query_text(c, "SELECT status FROM scan_jobs WHERE id = ?1", {job_id}));
    if (status == "completed_with_errors") return ScopedRunResult{1, "SCAN_PARTIAL_RETRY_QUEUED", false};
    return ScopedRunResult{0, {}, false};
  };
  auto done = body();
  if (done.ok()) return done;
  // The connections used in `body` have gone back to the pool by now, so this borrows a new one to
  // record the failure.
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return finish_failed_scoped_run(pooled.get(), lease, done.error());
}

support::Status run_scoped_resync_for_path(const ScanServices& services, int64_t dir_id, const std::string& scope,
                                           const std::function<void(const std::string&, int64_t)>& report_start) {
  // Called before the pool and the job are looked up, so a start is reported even when no open job
  // is found.
  if (report_start) report_start(scope, dir_id);
  if (!services.pool) return support::err("SCAN_RUNTIME_INCOMPLETE");
  int64_t job_id = 0;
  {
    VX_TRY_ASSIGN(auto pooled, services.pool->get());
    // Accepts a running job too; the run then finds it taken and leaves it to its owner.
    auto id = sql::query_i64(pooled.get(),
                             "SELECT id FROM scan_jobs WHERE dedupe_key = ?1 AND kind = 'scoped_subtree_resync'"
                             " AND status IN ('queued', 'running', 'stale', 'unreachable') LIMIT 1",
                             {sr::scoped_resync_dedupe_key(dir_id, scope)});
    if (!id.ok()) {
      if (id.error_info().is_no_rows()) return support::err("SCAN_JOB_NOT_FOUND");
      return std::move(id).take_error();
    }
    job_id = *id;
  }
  VX_TRY_ASSIGN(auto r, run_scoped_subtree_job(services, job_id));
  // Codes 0, 1 and 4 count as success here, so a scope with parts left to retry, or a job already
  // ended elsewhere, gives no error.
  if (r.code == 2) return support::err("SCAN_JOB_RETRY_SCHEDULED");
  if (r.code == 3) return support::err("SCAN_JOB_FAILED");
  return {};
}

}  // namespace tessaro_lib::scanner::scan
