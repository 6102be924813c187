/*
 * Turns scan updates into the JSON text of progress events and emits them. publish_scan_progress
 * remembers the directory named by a preparing or scanning update and gives that name to the
 * matching finish, which carries none of its own. event_json then fills one common set of fields
 * for each kind of update. The database is read just for a finish that queued a partial retry, to
 * add the number of open ranges and the next retry time.
 */
#include "coordinator/scan_progress.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "scan_job_ledger/ledger.h"

namespace tessaro_lib::coordinator {

namespace sql = support::sqlite;
using ojson = nlohmann::ordered_json;
using K = ScanProgressUpdate::Kind;

namespace {

uint32_t sat_add32(uint32_t a, uint32_t b) {
  // Comparing against the maximum minus b avoids the overflow it tests for: with b = 10, an a of
  // 4294967290 exceeds 4294967285, so the result is the maximum.
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}
uint32_t cap32(uint64_t v) {
  // A plain cast would turn 4294967296 into 0.
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// "nextRetryAt" carries milliseconds whatever unit the successor row holds.
ojson retry_at(const std::optional<int64_t>& v) {
  return v ? ojson(scan_job_ledger::as_millis(*v)) : ojson(nullptr);
}

}  // namespace

ScanProgressUpdate ScanProgressUpdate::preparing_directory(int64_t dir, std::string name) {
  ScanProgressUpdate u;
  u.kind = K::PreparingDirectory;
  u.dir_id = dir;
  u.dir_name = std::move(name);
  return u;
}
ScanProgressUpdate ScanProgressUpdate::finished_completed(int64_t job, int64_t dir, records::ScanStats s) {
  ScanProgressUpdate u;
  u.kind = K::Finished;
  u.job_id = job;
  u.dir_id = dir;
  u.outcome = Outcome::Completed;
  u.stats = s;
  return u;
}
ScanProgressUpdate ScanProgressUpdate::finished_code(int64_t job, int64_t dir, std::string code) {
  // Starts from the completed form with empty stats, then replaces the outcome and sets the text.
  auto u = finished_completed(job, dir, {});
  u.outcome = Outcome::Code;
  u.text = std::move(code);
  return u;
}
ScanProgressUpdate ScanProgressUpdate::finished_failed(int64_t job, int64_t dir, std::string error) {
  auto u = finished_completed(job, dir, {});
  u.outcome = Outcome::Failed;
  u.text = std::move(error);
  return u;
}
// Relies on PreparingAll being the default kind of the struct.
ScanProgressUpdate ScanProgressUpdate::preparing_all() { return ScanProgressUpdate{}; }
ScanProgressUpdate ScanProgressUpdate::all_finished(uint32_t total) {
  ScanProgressUpdate u;
  u.kind = K::AllFinished;
  u.all_total = total;
  return u;
}
ScanProgressUpdate ScanProgressUpdate::all_failed(std::string error) {
  ScanProgressUpdate u;
  // Success and failure share this kind; leaving all_total empty is what makes event_json report
  // an error.
  u.kind = K::AllFinished;
  u.text = std::move(error);
  return u;
}

// The left join keeps ranges that have no successor job: they add to the count, while MIN skips
// their null time. Three ranges, one without a successor and two due at 500 and 900, give 3 and
// 500. With no ranges the query still returns one row, holding 0 and null, so the time is read as
// optional.
support::Result<IncompleteRangeSummary> incomplete_range_summary(sql::Connection& c, int64_t job_id) {
  auto r = sql::connection_query_row<IncompleteRangeSummary>(
      c,
      "SELECT COUNT(*), MIN(j.next_run_at) FROM scan_incomplete_ranges r LEFT JOIN scan_jobs j ON j.id = "
      "r.successor_job_id WHERE r.job_id = ?1",
      {job_id}, [](sql::Statement& s) -> sql::SqlResult<IncompleteRangeSummary> {
        auto n = s.get_i32(0);
        if (!n) return std::move(n).take_error();
        auto m = s.get_opt_i64(1);
        if (!m) return std::move(m).take_error();
        return IncompleteRangeSummary{*n, *m};
      });
  return r;
}

ScanProgressPublisher::ScanProgressPublisher(Emit emit, DirectConnection direct)
    : emit_(std::move(emit)), direct_(std::move(direct)) {}

std::string ScanProgressPublisher::event_json(const ScanProgressUpdate& u,
                                              const std::optional<IncompleteRangeSummary>& ranges) {
  // These defaults describe a preparing event, and each case below overrides what differs.
  std::string status = "preparing", name, file;
  int64_t dir = u.dir_id;
  uint32_t current = 0, total = 1, confirmed = 0, errors = 0, incomplete = 0;
  uint64_t elapsed = 0, remaining = 0;
  std::optional<int64_t> next_retry;
  std::optional<std::string> reason;
  switch (u.kind) {
    case K::PreparingDirectory:
      name = u.dir_name;
      break;
    case K::Scanning:
    case K::ScanningAll:
      status = "scanning";
      name = u.kind == K::ScanningAll ? "all" : u.dir_name;
      file = u.current_file;
      elapsed = u.elapsed_secs;
      remaining = u.remaining_secs;
      current = u.current;
      total = u.total;
      confirmed = u.db_confirmed;
      errors = incomplete = u.errors;
      break;
    case K::SyncProgress:
      // Zero done means started, even if the total is zero too. Of 100, 40 done is progress and
      // 100 done is completed.
      status = u.sync_done == 0 ? "sync_started" : u.sync_done < u.sync_total ? "sync_progress" : "sync_completed";
      name = u.dir_name;
      current = cap32(u.sync_done);
      total = cap32(u.sync_total);
      break;
    case K::Finished:
      name = u.dir_name;  // filled by publish from the last directory announced
      if (u.outcome == ScanProgressUpdate::Outcome::Failed) {
        status = "error";
        reason = u.text;
      } else if (u.outcome == ScanProgressUpdate::Outcome::Code) {
        status = "queued";
        reason = u.text;
        if (ranges) {
          // A negative count is raised to 0 before the cast to unsigned. Codes that come without
          // ranges keep zero counts and a null retry time.
          errors = incomplete = static_cast<uint32_t>(std::max(ranges->count, 0));
          next_retry = ranges->next_run_at;
        }
      } else {
        status = "complete";
        // The total stays at its default of 1, so a finished scan reads as 1 of 1.
        current = 1;
        confirmed = sat_add32(sat_add32(u.stats.new_files, u.stats.modified_files), u.stats.unchanged_files);
      }
      break;
    case K::PreparingAll:
      name = "all";
      dir = 0;
      break;
    case K::AllFinished:
      name = "all";
      dir = 0;
      if (u.all_total) {
        status = "complete";
        current = 1;
        confirmed = *u.all_total;
      } else {
        status = "error";
        reason = u.text;
      }
      break;
  }
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the event text.
  ojson ev;
  ev["status"] = status;
  ev["dirId"] = dir;
  ev["dirName"] = name;
  ev["current"] = current;
  ev["total"] = total;
  ev["currentFile"] = file;
  ev["elapsedSecs"] = elapsed;
  ev["estimatedRemainingSecs"] = remaining;
  ev["progressBasis"] = "directories";
  ev["dbConfirmedFiles"] = confirmed;
  ev["errors"] = errors;
  ev["incompleteRanges"] = incomplete;
  ev["nextRetryAt"] = retry_at(next_retry);
  // Left out when there is no reason, whereas nextRetryAt is present as null.
  if (reason) ev["reasonCode"] = *reason;
  return ev.dump();
}

support::Status ScanProgressPublisher::publish_scan_progress(ScanProgressUpdate u) {
  std::optional<IncompleteRangeSummary> ranges;
  // ScanningAll is not remembered here, so a whole-library scan does not replace the directory
  // name kept for a single scan.
  if (u.kind == K::PreparingDirectory || u.kind == K::Scanning) {
    fts_queue::remember_scan_in_progress(in_progress_, u.dir_id, u.dir_name);
  } else if (u.kind == K::Finished) {
    {
      std::lock_guard lk(in_progress_.mu);
      auto& last = in_progress_.last;
      if (last && last->first == u.dir_id) {
        u.dir_name = last->second;
        // The name is used up by one finish. A second finish for directory 7 would read "dir-7",
        // and a finish for another directory leaves the entry in place.
        last.reset();
      } else {
        u.dir_name = "dir-" + std::to_string(u.dir_id);
      }
    }
    if (u.outcome == ScanProgressUpdate::Outcome::Code && u.text == "SCAN_PARTIAL_RETRY_QUEUED") {
      auto c = direct_ ? direct_() : support::Result<sql::Connection>(support::err("no database connection"));
      // When the ranges cannot be read, the error is returned and no event is emitted for this
      // finish.
      if (!c.ok()) return support::err(c.error());
      auto s = incomplete_range_summary(*c, u.job_id);
      if (!s.ok()) return support::err(s.error());
      ranges = *s;
    }
  }
  return fts_queue::emit_scan_progress(emit_, event_json(u, ranges));
}

}  // namespace tessaro_lib::coordinator
