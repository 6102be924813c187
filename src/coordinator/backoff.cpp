/*
 * Keeps the retry delays and the set of running jobs in memory, and works out how long a stored
 * job still has to wait. Each table guards its map or set with its own mutex, held for a single
 * call. The two delay functions at the end join both worlds: next_run_at from the database decides
 * first, and the in-memory back-off counts when the stored time has already come.
 */
#include "coordinator/backoff.h"

#include <algorithm>
#include <limits>
#include <string>

#include "scanner/sqlite_retry.h"
#include "scan_job_ledger/ledger.h"

namespace tessaro_lib::coordinator {

namespace sql = support::sqlite;
using scan_job_ledger::kMillisecondCutoff;
using scan_job_ledger::sat_add;

namespace {

// Rounds up, so that a timer set from it does not fire early: 5001 ms gives 6, 5000 gives 5.
// Dividing first avoids the overflow that adding 999 could cause.
int64_t ceil_seconds(int64_t ms) { return ms <= 0 ? 0 : ms / 1000 + (ms % 1000 != 0 ? 1 : 0); }

bool pending(std::string_view s) { return s == "queued" || s == "running" || s == "stale" || s == "unreachable"; }

// Seconds until `next_run_at` of either unit; never negative.
int64_t wait_seconds(int64_t next_run_at, int64_t now_ms) {
  // A stored value at or above the cutoff is in milliseconds, a smaller one in seconds. Example:
  // 1700000010500 at now 1700000000000 leaves 10500 ms, thus 11 s.
  if (next_run_at >= kMillisecondCutoff) return ceil_seconds(std::max<int64_t>(sat_add(next_run_at, -now_ms), 0));
  const int64_t now_s = now_ms / 1000;
  if (now_ms <= 0) return std::max<int64_t>(next_run_at, 0);
  return std::max<int64_t>(sat_add(next_run_at, -now_s), 0);
}

support::Result<std::optional<int64_t>> job_delay(sql::Connection& c, RetryBackoffTable& backoff, int64_t job_id,
                                                  int64_t now_ms, const char* kind) {
  using Row = std::pair<std::optional<std::string>, int64_t>;
  auto row = sql::connection_query_row<Row>(
      c, std::string("SELECT status, next_run_at FROM scan_jobs WHERE kind = '") + kind + "' AND id = ?1", {job_id},
      [](sql::Statement& s) -> sql::SqlResult<Row> {
        auto st = s.get_opt_text(0);
        if (!st) return std::move(st).take_error();
        auto at = s.get_i64(1);
        if (!at) return std::move(at).take_error();
        return Row(*st, *at);
      });
  // A missing row is handled like a job that has ended; another error goes to the caller and
  // leaves the back-off entry alone.
  if (!row.ok() && !row.error_info().is_no_rows()) return support::err(row.error());
  if (!row.ok() || !row->first || !pending(*row->first)) {
    backoff.clear_retry_backoff(job_id);
    return std::optional<int64_t>();
  }
  int64_t wait = wait_seconds(row->second, now_ms);
  // A due job still waits out its in-memory back-off; counting it keeps a back-off retry armed.
  if (wait == 0) wait = backoff.remaining_retry_backoff(job_id, now_ms).value_or(0);
  return std::optional<int64_t>(wait);
}

}  // namespace

int64_t backoff_seconds_for_attempt(uint32_t attempt) { return int64_t{std::min<uint32_t>(attempt, 12)} * 5; }

int64_t RetryBackoffTable::schedule_retry_backoff(int64_t job_id, int64_t now_ms) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[job_id];
  // Stops at the largest count instead of wrapping to 0, which would shorten the delay again.
  if (e.attempts < std::numeric_limits<uint32_t>::max()) ++e.attempts;
  const int64_t steps = std::min<uint32_t>(e.attempts, 12);
  e.due_at_ms = now_ms > 0 ? sat_add(now_ms, steps * 5000) : steps * 5000;
  return steps * 5;
}

std::optional<int64_t> RetryBackoffTable::remaining_retry_backoff(int64_t job_id, int64_t now_ms) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(job_id);
  // An entry whose time has passed stays in the table, so the next failure goes on from its
  // attempt count until the job is cleared.
  if (it == entries_.end() || it->second.due_at_ms <= now_ms) return std::nullopt;
  return ceil_seconds(sat_add(it->second.due_at_ms, -now_ms));
}

void RetryBackoffTable::clear_retry_backoff(int64_t job_id) {
  std::lock_guard lk(mu_);
  entries_.erase(job_id);
}

// Hands out a copy, so the caller can query the database for each key without holding the lock.
std::vector<int64_t> RetryBackoffTable::keys() const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

void RetryBackoffTable::remove(const std::vector<int64_t>& job_ids) {
  std::lock_guard lk(mu_);
  for (int64_t k : job_ids) entries_.erase(k);
}

bool RetryBackoffTable::empty() const {
  std::lock_guard lk(mu_);
  return entries_.empty();
}

void ActiveJobSet::remember_active_job(int64_t job_id) {
  std::lock_guard lk(mu_);
  jobs_.insert(job_id);
}
void ActiveJobSet::forget_active_job(int64_t job_id) {
  std::lock_guard lk(mu_);
  jobs_.erase(job_id);
}
bool ActiveJobSet::is_active_job(int64_t job_id) const {
  std::lock_guard lk(mu_);
  return jobs_.count(job_id) != 0;
}
std::size_t ActiveJobSet::size() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

support::Result<std::optional<int64_t>> directory_resync_delay(sql::Connection& c, RetryBackoffTable& backoff,
                                                               int64_t job_id, int64_t now_ms) {
  return job_delay(c, backoff, job_id, now_ms, "directory_resync");
}

support::Result<std::optional<int64_t>> scoped_retry_delay(sql::Connection& c, RetryBackoffTable& backoff,
                                                           int64_t job_id, int64_t now_ms) {
  return job_delay(c, backoff, job_id, now_ms, "scoped_subtree_resync");
}

}  // namespace tessaro_lib::coordinator

