/*
 * Decides whether a pending scoped job may run now, must wait, or should run as a cleanup. A first
 * read of the row lets jobs through that need no look at the disk; for the rest the scope is
 * examined and the row is then read again under a write transaction. The verdict goes into the
 * payload keys missing_probe_confirmed, scan_as_file and range_retry, or, for an I/O error, into a
 * later next_run_at. A job found in the middle of a scan is closed and handed to a successor,
 * whatever the disk says.
 */
#include "scoped_recovery/probe.h"

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "database/pool.h"
#include "db_ops/files.h"
#include "exclusion/exclusion_cache.h"
#include "platform/directory_enum.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/retry_jobs.h"
#include "support/log.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {

// `code` carries an errno value for IoError and is 0 for the other kinds. The default kind is
// IoError, so a state left unfilled makes a job wait instead of starting a cleanup.
struct ScopeState {
  enum class Kind { Directory, File, Missing, IoError } kind = Kind::IoError;
  int code = 0;
};

// Missing leads to cleanup, so it is returned on one path alone: the stat says ENOENT and the
// access probe agrees. Every other failure becomes IoError and the job is retried.
ScopeState probe_scope(platform::FileSystem& fs, const std::string& scope, const std::string& root,
                       const utils::path_utils::SeenOnVolume& seen) {
  auto st = fs.stat_no_follow(scope);
  if (auto* s = std::get_if<platform::EntryStat>(&st)) {
    // A symbolic link is a name surrogate: listed like a directory, never opened.
    if (s->kind == platform::EntryKind::Directory || s->kind == platform::EntryKind::Symlink) {
      auto listing = fs.open_directory(scope);
      if (auto* e = std::get_if<platform::OsError>(&listing)) return {ScopeState::Kind::IoError, e->code};
      // Opening a directory can succeed where reading it fails, so one entry is fetched as a test.
      // No entry at all means an empty directory, which is still a Directory.
      auto first = std::get<std::unique_ptr<platform::DirectoryListing>>(listing)->next();
      if (first)
        if (auto* e = std::get_if<platform::OsError>(&*first)) return {ScopeState::Kind::IoError, e->code};
      return {ScopeState::Kind::Directory, 0};
    }
    // The call hands back an error when it fails and nothing when the file can be read.
    if (auto e = fs.open_for_reading(scope)) return {ScopeState::Kind::IoError, e->code};
    return {ScopeState::Kind::File, 0};
  }
  const int code = std::get<platform::OsError>(st).code;
  // A code such as EACCES says nothing about whether the scope still exists, so it must not count
  // as Missing.
  if (code != ENOENT) return {ScopeState::Kind::IoError, code};
  auto access = utils::path_utils::probe_directory_access(fs, scope, root, std::nullopt, seen);
  if (auto* e = std::get_if<std::error_code>(&access)) return {ScopeState::Kind::IoError, e->value()};
  if (std::get<utils::path_utils::DirectoryAccess>(access) == utils::path_utils::DirectoryAccess::Missing)
    return {ScopeState::Kind::Missing, 0};
  return {ScopeState::Kind::Directory, 0};
}

// Looks at the raw JSON and answers false for an absent or oddly typed checkpoint, leaving errors
// to parse_scan_checkpoint.
bool scan_phase(const json& payload) {
  auto it = payload.find("scan_checkpoint");
  if (it == payload.end() || !it->is_object()) return false;
  auto ph = it->find("phase");
  return ph != it->end() && ph->is_string() && ph->get<std::string>() == "scan";
}

int64_t sat_inc(int64_t v) { return v == std::numeric_limits<int64_t>::max() ? v : v + 1; }

}  // namespace

support::Result<ScopedProbeOutcome> probe_range(database::DbPool& pool, platform::FileSystem& fs, int64_t job_id) {
  struct Job {
    std::string scope, root, payload, status;
    int64_t next_run_at = 0, dir_id = 0;
  };
  Job job;
  {
    // The enclosing braces end the connection's life before the disk is touched; widening them
    // would hold it through a slow or hanging stat.
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(job, sql::connection_query_row<Job>(
                           pooled.get(),
                           "SELECT normalized_path,root_path,payload_json,status,next_run_at,COALESCE(dir_id,0)"
                           " FROM scan_jobs WHERE id=?1 AND kind='scoped_subtree_resync'",
                           {job_id}, [](sql::Statement& s) {
                             return sql::read_row<Job, std::string, std::string, std::string, std::string, int64_t,
                                                  int64_t>(s);
                           }));
  }
  VX_TRY_ASSIGN(json payload, parse_scoped_job_payload(job.payload));
  const bool in_scan = scan_phase(payload);
  VX_TRY_ASSIGN(auto cp, parse_scan_checkpoint(payload));
  if (job.status == "running") return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Ready, false, 0};
  // A checkpoint whose scope was confirmed missing goes on to the disk, because the scope may have
  // come back since.
  if (cp && !cp->confirmed_missing) return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Ready, false, 0};
  // A job with no checkpoint and no earlier failure goes straight to its run; the look is meant
  // for retries.
  if (!cp && !payload.contains("range_retry") && !in_scan) return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Ready, false, 0};

  // A scope the rules leave out now (a rule added after the job was queued, as the built-in one for
  // lost+found) holds nothing to scan: it ends as a scope that is gone. Tried, an unreadable one
  // waited for ever.
  const bool left_out = !utils::path_utils::check_exclusion(job.scope, utils::path_utils::PathKind::Directory).allowed;
  // Asked only of an empty root, for a moment: the look at the disk holds no connection.
  const utils::path_utils::SeenOnVolume seen = [&pool, dir = job.dir_id](uint64_t device) {
    auto pooled = pool.get();
    // Without a connection the answer is false, as if no files had been seen.
    return pooled.ok() && db_ops::files_seen_on_volume(pooled->get(), dir, device);
  };
  const ScopeState state =
      left_out ? ScopeState{ScopeState::Kind::Missing, 0} : probe_scope(fs, job.scope, job.root, seen);

  VX_TRY_ASSIGN(auto pooled, pool.get());
  sql::Connection& c = pooled.get();
  // Immediate takes the write lock now, so the row cannot change between the comparison below and
  // the update.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  struct Now {
    std::string payload;
    int64_t retry_count = 0, next_run_at = 0;
  };
  auto again = sql::connection_query_row<Now>(
      c, "SELECT payload_json,retry_count,next_run_at FROM scan_jobs\nWHERE id=?1 AND status IN ('queued','stale','unreachable')",
      {job_id}, [](sql::Statement& s) { return sql::read_row<Now, std::string, int64_t, int64_t>(s); });
  if (!again.ok()) {
    if (again.error_info().is_no_rows()) return ScopedProbeOutcome{ScopedProbeOutcome::Kind::NotPending, false, 0};
    return std::move(again).take_error();
  }
  // The payload is compared as text. A renewal raises retry_generation, so it shows here even when
  // next_run_at stayed the same, and the verdict on the old state is dropped.
  if (again->payload != job.payload || again->next_run_at != job.next_run_at)
    return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Deferred, false, 0};
  VX_TRY_ASSIGN(json current, parse_scoped_job_payload(again->payload));
  const int64_t now = now_secs();
  if (scan_phase(current)) {
    VX_TRY(interrupt_scoped_job(c, job_id, current, now));
    VX_TRY(tx.commit());
    return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Deferred, true, 0};
  }
  if (state.kind == ScopeState::Kind::IoError) {
    auto sp = current.find("scan_scope_path");
    if (sp == current.end() || !sp->is_string()) return support::err("SCAN_SCOPE_MISSING");
    const std::string reason = reason_for_errno(state.code);
    // The delay is worked out from the count after this failure: a stored 2 gives
    // retry_backoff_secs(3), and the update stores 3.
    const int64_t delay = retry_backoff_secs(sat_inc(again->retry_count));
    VX_TRY(c.execute("UPDATE scan_jobs SET status='unreachable',phase='waiting',retry_count=retry_count+1,\n"
                     "last_error=?1,next_run_at=?2,updated_at=?3 WHERE id=?4",
                     {reason, now + delay, now, job_id}));
    VX_TRY(tx.commit());
    VX_INFO(kRecoveryTarget, "[SCOPED_RECOVERY] waiting job_id={} scope={} retry_seconds={}", job_id, sp->dump(), delay);
    return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Deferred, true, static_cast<uint64_t>(delay)};
  }
  if (state.kind == ScopeState::Kind::Missing) {
    // The job is still Ready: it has to run in order to clean up what was recorded for the
    // vanished scope.
    current["missing_probe_confirmed"] = true;
    VX_TRY(c.execute("UPDATE scan_jobs SET payload_json=?1,phase='cleanup' WHERE id=?2", {payload_text(current), job_id}));
    VX_TRY(tx.commit());
    return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Ready, false, 0};
  }
  const bool as_file = state.kind == ScopeState::Kind::File;
  // Overwrites a true left by an earlier probe, so a scope that came back is not cleaned up.
  current["missing_probe_confirmed"] = false;
  current["scan_as_file"] = as_file;
  if (!as_file) {
    auto rr = current.find("range_retry");
    if (rr == current.end() || !rr->is_object()) current["range_retry"] = json::object();
    current["range_retry"]["scope_kind"] = "subtree";
  }
  // A job stored as 'file' whose path is now a directory widens to 'subtree'. The reverse does not
  // narrow the column: a 'subtree' that is now a file keeps it and is marked by scan_as_file.
  VX_TRY(c.execute("UPDATE scan_jobs SET payload_json=?1,scope=CASE WHEN ?2 THEN scope ELSE 'subtree' END WHERE id=?3",
                   {payload_text(current), as_file, job_id}));
  VX_TRY(tx.commit());
  return ScopedProbeOutcome{ScopedProbeOutcome::Kind::Ready, false, 0};
}

}  // namespace tessaro_lib::scoped_recovery
