/*
 * Writes the final state of a directory scan job and gives up its hold on the directory as one
 * unit. The public entry point borrows a pooled connection and passes it to a helper, which
 * updates the job row, releases the directory and, when no error was given, settles leftover work
 * before it commits. An early return on any of these steps skips the commit, so job and directory
 * change together or not at all. Two small SQLite helpers, independent of that path, follow at the
 * end.
 */
#include "scanner/scan/finish.h"

#include <ctime>

#include "database/pool.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

namespace {


support::Status finish_in_transaction(sql::Connection& conn, const DirectoryScanBarrier& b,
                                      const std::optional<ScanStats>& stats, const std::optional<std::string>& error,
                                      const DirectFinishSteps& steps) {
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return std::move(tx).take_error();
  // std::time reports failure as -1, which is stored as 0.
  const auto t = std::time(nullptr);
  const int64_t now = t < 0 ? 0 : static_cast<int64_t>(t);
  std::string status = "succeeded", phase = "completed";
  // An error outranks the stats: status and phase both become "failed". Per-file errors alone
  // change just the status, and the phase stays "completed".
  if (error) {
    status = phase = "failed";
  } else if (stats && stats->errors > 0) {
    status = "completed_with_errors";
  }
  const int64_t total = stats ? stats->total_files : 0;
  // Files that errored are not added here: 5 new, 2 modified and 90 unchanged give 97, however
  // many errors there were. The first operand is widened so that the sum is done in 64 bits.
  const int64_t processed =
      stats ? int64_t{stats->new_files} + stats->modified_files + stats->unchanged_files : 0;
  auto up = conn.execute(
      "UPDATE scan_jobs\n             SET status = ?1,\n                 phase = ?2,\n                 total = ?3,\n"
      "                 processed = ?4,\n                 last_error = ?5,\n                 completed_at = ?6,\n"
      "                 updated_at = ?6\n             WHERE id = ?7",
      {status, phase, total, processed, error, now, b.job_id});
  if (!up) return std::move(up).take_error();
  auto released = conn.execute(
      "UPDATE scan_directories\n                 SET active_scan_job_id = NULL\n                 WHERE id = ?1\n"
      "                   AND active_scan_job_id = ?2\n                   AND current_generation = ?3",
      {b.dir_id, b.job_id, b.generation});
  if (!released) return std::move(released).take_error();
  // No row matches if the directory has since passed to another job or generation. Returning here
  // also leaves the job's new status uncommitted.
  if (*released == 0)
    return support::err("SCAN_BARRIER_MISMATCH|dir_id=" + std::to_string(b.dir_id) + "|job_id=" +
                        std::to_string(b.job_id) + "|generation=" + std::to_string(b.generation));
  if (!error) {
    // Runs after "completed_with_errors" too. For directory 7 the key is "directory_resync:7";
    // jobs in other states, such as running ones, are left alone.
    auto canceled = conn.execute(
        "UPDATE scan_jobs\n                 SET status = 'canceled',\n                     phase = 'recovered',\n"
        "                     last_error = 'superseded_by_successful_directory_scan',\n"
        "                     completed_at = ?1,\n                     updated_at = ?1\n"
        "                 WHERE dedupe_key = ?2\n                   AND status IN ('queued', 'stale', 'unreachable')",
        {now, "directory_resync:" + std::to_string(b.dir_id)});
    if (!canceled) return std::move(canceled).take_error();
    if (steps.hand_off_incomplete_ranges)
      VX_TRY(steps.hand_off_incomplete_ranges(conn, b.job_id, b.generation, b.dir_id));
  }
  auto c = tx->commit();
  if (!c) return std::move(c).take_error();
  return {};
}

}  // namespace

support::Status finish_directory_scan_job(database::DbPool& pool, const DirectoryScanBarrier& barrier,
                                          const std::optional<ScanStats>& stats,
                                          const std::optional<std::string>& error, const DirectFinishSteps& steps) {
  auto pooled = pool.get();
  if (!pooled.ok()) return support::err(pooled.error());
  auto r = finish_in_transaction(pooled->get(), barrier, stats, error, steps);
  // Called after the transaction whether it succeeded or failed, and its outcome does not alter
  // the returned status.
  if (steps.forget_active_job) steps.forget_active_job(barrier.job_id);
  return r;
}

std::string join_sqlite_errors(const support::Error& first, support::Error second) {
  support::Error taken = std::move(second);
  return first.text + "; " + taken.text;
}

support::Result<int64_t> query_single_integer(sql::Connection& conn, const std::string& sql_text) {
  auto st = conn.prepare(sql_text);
  if (!st) return std::move(st).take_error();
  // The query is run with no bound values, so text containing placeholders is refused before it is
  // stepped.
  if (st->parameter_count() != 0)
    return (sql::DbError::of(sql::DbError::Kind::ParameterCount, "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(st->parameter_count())));
  auto r = sql::statement_query_row<int64_t>(*st, {}, [](sql::Statement& s) { return s.get_i64(0); });
  if (!r) return std::move(r).take_error();
  return *r;
}

}  // namespace tessaro_lib::scanner::scan
