#include "scanner/scan/scoped_run.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "database/pool.h"
#include "exclusion/gitignore.h"
#include "scanner/scan/retryable_errors.h"
#include "scanner/scan/run.h"
#include "scanner/scan/walk.h"
#include "scanner/scan/walk_progress.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/cleanup.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/probe.h"
#include "scoped_recovery/settle.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;
namespace sr = scoped_recovery;
using nlohmann::json;

namespace {

constexpr int64_t kScopedLeaseSecs = 3600;
constexpr const char* kTarget = "tessaro_lib::scanner::scan::recovery";
std::atomic<uint64_t> g_lease_sequence{0};

support::Status defer(sql::Connection& c, int64_t job_id, int64_t now, int64_t delay, const std::string& reason) {
  VX_TRY(c.execute("UPDATE scan_jobs SET status = 'unreachable', phase = 'waiting', retry_count = retry_count + 1,"
                   " next_run_at = ?1, last_error = ?2, lease_owner = NULL, lease_expires_at = NULL, updated_at = ?3"
                   " WHERE id = ?4 AND kind = 'scoped_subtree_resync'",
                   {now + delay, reason, now, job_id}));
  return {};
}

support::Result<uint32_t> record_ranges(database::DbPool& pool, const sr::ScopedJobLease& lease,
                                        const std::vector<RangeFailure>& ranges) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return sr::record_scoped_ranges_tx(pooled.get(), lease, ranges);
}

// The walk of the scope: batches marked seen by the job, unreadable parts recorded under its lease.
support::Result<ScanStats> walk_scope(const ScanServices& services, const sr::ScopedJobLease& lease, int64_t dir_id,
                                      const std::string& scope, bool as_file,
                                      const gitignore::GitignoreContext& rules) {
  ScanStats stats;
  std::vector<RangeFailure> ranges;
  std::vector<ScanBatchEntry> batch;
  uint64_t batch_no = 0;
  uint32_t last_recorded = 0;
  const int64_t seen = sr::now_secs();
  auto record = [&](const std::vector<RangeFailure>& r) { return record_ranges(*services.pool, lease, r); };
  auto commit = [&]() -> support::Status {
    VX_TRY(commit_scan_batch(services, dir_id, batch, ++batch_no, stats, lease.job_id, seen));
    return {};
  };
  auto admit = [&](const std::string& path) -> support::Status {
    stats.total_files = saturating_add(stats.total_files, 1);
    auto meta = services.fs->stat_no_follow(path);
    const auto* st = std::get_if<platform::EntryStat>(&meta);
    if (!st || st->kind != platform::EntryKind::Regular) {
      ranges.push_back(RangeFailure{path, "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt});
      return {};
    }
    batch.push_back(ScanBatchEntry{
        path, utils::path_utils::file_times_from(st->size, st->modified_sec, st->birth_sec, st->changed_sec, st->accessed_sec),
        std::make_pair(st->device, st->inode)});
    if (batch.size() >= kScanBatchLimit) VX_TRY(commit());
    return {};
  };
  if (as_file) {
    auto d = gitignore::match_path(rules, scope, gitignore::IsDir::No);
    if (d.evaluation_error)
      ranges.push_back(RangeFailure{scope, "file", "rules", "GITIGNORE_UNAVAILABLE", std::nullopt});
    else if (d.allowed)
      VX_TRY(admit(scope));
  } else {
    SubtreeWalk walk(services.fs, filter_of(rules), scope);
    while (auto ev = traverse_subtree(walk)) {
      if (ranges.size() >= kRangeFlushThreshold) VX_TRY(flush_incomplete_ranges(record, ranges, stats, last_recorded));
      if (auto* f = std::get_if<FileFound>(&*ev)) {
        VX_TRY(admit(strip_verbatim_prefix(f->path)));
      } else if (auto* inc = std::get_if<Incomplete>(&*ev)) {
        ranges.push_back(inc->range);
      } else if (auto* bad = std::get_if<InvalidNames>(&*ev)) {
        stats.errors = saturating_add(stats.errors, bad->count);
      }
    }
  }
  VX_TRY(flush_incomplete_ranges(record, ranges, stats, last_recorded));
  if (!batch.empty()) VX_TRY(commit());
  return stats;
}

}  // namespace

std::string scoped_lease_owner(int64_t job_id) {
  return "scoped-resync:" + std::to_string(::getpid()) + ":" + std::to_string(job_id) + ":" +
         std::to_string(++g_lease_sequence);
}

support::Result<ScopedClaim> claim_scoped_job(sql::Connection& c, int64_t job_id, int64_t now) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  struct Row {
    int64_t dir_id = 0;
    std::string payload, status;
  };
  auto row = sql::connection_query_row<Row>(
      c, "SELECT dir_id, COALESCE(payload_json, '{}'), status FROM scan_jobs WHERE id = ?1 AND kind = 'scoped_subtree_resync'",
      {job_id}, [](sql::Statement& s) { return sql::read_row<Row, int64_t, std::string, std::string>(s); });
  if (!row.ok()) {
    if (!row.error_info().is_no_rows()) return std::move(row).take_error();
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Settled, job_id, {}, std::nullopt};
  }
  if (row->status != "queued" && row->status != "stale" && row->status != "unreachable") {
    VX_TRY(tx.commit());
    return ScopedClaim{row->status == "running" ? ScopedClaim::Kind::Deferred : ScopedClaim::Kind::Settled, job_id, {}, std::nullopt};
  }
  auto barrier = sql::query_i64(c, "SELECT active_scan_job_id FROM scan_directories WHERE id = ?1 AND active_scan_job_id IS NOT NULL",
                                {row->dir_id});
  if (barrier.ok()) {
    VX_TRY(defer(c, job_id, now, 5, "full_scan_barrier:job_id=" + std::to_string(*barrier)));
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};
  }
  if (!barrier.error_info().is_no_rows()) return std::move(barrier).take_error();
  auto running = sql::query_i64(c,
                                "SELECT id FROM scan_jobs WHERE dir_id = ?1 AND kind IN ('directory_scan', 'directory_resync')"
                                " AND status = 'running' LIMIT 1",
                                {row->dir_id});
  if (running.ok()) {
    VX_TRY(defer(c, job_id, now, 5, "full_scan_running:job_id=" + std::to_string(*running)));
    VX_TRY(tx.commit());
    return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};
  }
  if (!running.error_info().is_no_rows()) return std::move(running).take_error();

  VX_TRY_ASSIGN(json payload, sr::parse_scoped_job_payload(row->payload));
  VX_TRY_ASSIGN(auto pending, sr::parse_physical_change_payload(payload, "physical_change_pending"));
  VX_TRY_ASSIGN(auto inflight, sr::parse_physical_change_payload(payload, "physical_change_inflight"));
  VX_TRY_ASSIGN(auto cp, sr::parse_scan_checkpoint(payload));
  std::optional<int64_t> epoch = inflight.epoch;
  if (!cp) {
    sr::merge_physical_change_paths(inflight, pending.paths, pending.overflow);
    if (!inflight.paths.empty() || inflight.overflow) {
      epoch = inflight.epoch ? (*inflight.epoch == std::numeric_limits<int64_t>::max() ? *inflight.epoch : *inflight.epoch + 1)
                             : 1;
      inflight.epoch = epoch;
      payload["physical_change_inflight"] = sr::serialize_physical_change_payload(inflight);
      payload["physical_change_pending"] = sr::serialize_physical_change_payload({});
    }
    payload["scan_checkpoint"] = json{{"phase", "scan"}};
    VX_TRY(c.execute("UPDATE scan_jobs SET generation=(SELECT current_generation FROM scan_directories WHERE id=?2) WHERE id=?1",
                     {job_id, row->dir_id}));
  }
  const std::string owner = scoped_lease_owner(job_id);
  VX_TRY_ASSIGN(int64_t n, c.execute("UPDATE scan_jobs SET status = 'running', phase = 'scanning',"
                                     " started_at = COALESCE(started_at, ?1), lease_owner = ?2, lease_expires_at = ?3,"
                                     " last_error = NULL, payload_json = ?4, updated_at = ?1"
                                     " WHERE id = ?5 AND kind = 'scoped_subtree_resync' AND next_run_at <= ?1"
                                     " AND status IN ('queued', 'stale', 'unreachable')",
                                     {now, owner, now + kScopedLeaseSecs, sr::payload_text(payload), job_id}));
  if (n != 1) return ScopedClaim{ScopedClaim::Kind::Deferred, job_id, {}, std::nullopt};  // the guard rolls the claim back
  VX_TRY(tx.commit());
  return ScopedClaim{ScopedClaim::Kind::Claimed, job_id, owner, epoch};
}

namespace {
support::Result<ScopedRunResult> run_claimed_scoped_job(const ScanServices& services, const sr::ScopedJobLease& lease);
}  // namespace

support::Result<ScopedRunResult> run_scoped_subtree_job(const ScanServices& services, int64_t job_id) {
  if (!services.pool || !services.fs) return support::err("SCAN_RUNTIME_INCOMPLETE");
  database::DbPool& pool = *services.pool;
  VX_TRY_ASSIGN(auto probe, sr::probe_range(pool, *services.fs, job_id));
  using P = sr::ScopedProbeOutcome::Kind;
  if (probe.kind == P::NotPending) return ScopedRunResult{4, {}, false};
  if (probe.kind == P::Deferred) return ScopedRunResult{2, "", false};

  ScopedClaim claim;
  {
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(claim, claim_scoped_job(pooled.get(), job_id, sr::now_secs()));
  }
  if (claim.kind == ScopedClaim::Kind::Settled) return ScopedRunResult{4, {}, false};
  if (claim.kind == ScopedClaim::Kind::Deferred) return ScopedRunResult{2, "", false};
  const sr::ScopedJobLease lease{job_id, claim.lease_owner, claim.epoch};
  auto r = run_claimed_scoped_job(services, lease);
  // A run that met a change it must look at again gives its claim back, so that the retry can
  // take the job up at once instead of waiting for the lease to expire.
  if (!r.ok() && is_retryable_scan_error(r.error())) {
    auto released = [&]() -> support::Status {
      VX_TRY_ASSIGN(auto pooled, pool.get());
      const int64_t now = sr::now_secs();
      VX_TRY(pooled.get().execute(
          "UPDATE scan_jobs SET status = 'queued', phase = 'queued', lease_owner = NULL, lease_expires_at = NULL,"
          " last_error = ?3, next_run_at = ?4, updated_at = ?4 WHERE id = ?1 AND lease_owner = ?2 AND status = 'running'",
          {job_id, lease.lease_owner, r.error(), now}));
      return {};
    }();
    if (!released.ok())
      VX_WARN(kTarget, "[SCOPED_RECOVERY] Failed to release the claim of job_id={}: {}", job_id, released.error());
  }
  return r;
}

namespace {

support::Result<ScopedRunResult> run_claimed_scoped_job(const ScanServices& services, const sr::ScopedJobLease& lease) {
  database::DbPool& pool = *services.pool;
  const int64_t job_id = lease.job_id;
  struct Job {
    int64_t dir_id = 0;
    std::string root, scope;
  };
  Job job;
  json payload;
  {
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(job, sql::connection_query_row<Job>(
                           pooled.get(), "SELECT dir_id, root_path, normalized_path FROM scan_jobs WHERE id = ?1", {job_id},
                           [](sql::Statement& s) { return sql::read_row<Job, int64_t, std::string, std::string>(s); }));
    VX_TRY_ASSIGN(payload, sr::load_leased_payload(pooled.get(), lease));
  }
  auto flag = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
  };
  const bool as_file = flag("scan_as_file");
  auto parent = [](const std::string& p) {
    auto i = p.rfind('/');
    return i == std::string::npos ? std::string() : (i == 0 ? std::string("/") : p.substr(0, i));
  };
  const std::string filter_dir = as_file ? parent(job.scope) : job.scope;
  if (filter_dir.empty()) return support::err("SCAN_FILE_PARENT_MISSING");
  const gitignore::GitignoreContext rules = filter::build_scan_filter(filter_dir);

  VX_TRY_ASSIGN(auto cp, sr::parse_scan_checkpoint(payload));
  if (!cp) {
    ScanStats stats;
    const bool missing = flag("missing_probe_confirmed");
    if (!missing) {
      VX_TRY_ASSIGN(stats, walk_scope(services, lease, job.dir_id, job.scope, as_file, rules));
    }
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(records::Checkpoint built, sr::load_job_generation(pooled.get(), lease, stats, missing));
    VX_TRY(sr::save_scan_checkpoint_tx(pooled.get(), lease, built));
    cp = built;
  }
  VX_TRY_ASSIGN(auto pooled, pool.get());
  sql::Connection& c = pooled.get();
  if (cp->phase == "cleanup")
    VX_TRY(sr::cleanup_missing_under_scope(c, *services.fs, lease,
                                           sr::ScopedCleanupScope{job.root, job.scope, job_id, job.dir_id}, *cp, &rules));
  VX_TRY_ASSIGN(auto settled, sr::settle_scoped_job(c, lease));
  if (settled.kind == sr::ScopedFinishOutcome::Kind::LeaseLost) return ScopedRunResult{4, {}, false};
  VX_TRY_ASSIGN(std::string status, sql::query_text(c, "SELECT status FROM scan_jobs WHERE id = ?1", {job_id}));
  if (status == "completed_with_errors") return ScopedRunResult{1, "SCAN_PARTIAL_RETRY_QUEUED", false};
  return ScopedRunResult{0, {}, false};
}

}  // namespace

}  // namespace tessaro_lib::scanner::scan
