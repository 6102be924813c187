// In-memory tables of the coordinator: the retry back-off of jobs and the jobs this process is
// running, plus the rule for transient scan errors. Both tables live in the coordinator's
// context; nothing here is a process global.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "scanner/scan/retryable_errors.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::coordinator {

// 5 s x min(attempt, 12).
int64_t backoff_seconds_for_attempt(uint32_t attempt);

class RetryBackoffTable {
 public:
  // One more attempt for the job; the delay in seconds (5, 10, ... 60).
  int64_t schedule_retry_backoff(int64_t job_id, int64_t now_ms);
  // Seconds (rounded up) until the job may run again, none when not blocked.
  std::optional<int64_t> remaining_retry_backoff(int64_t job_id, int64_t now_ms) const;
  void clear_retry_backoff(int64_t job_id);
  std::vector<int64_t> keys() const;
  void remove(const std::vector<int64_t>& job_ids);
  bool empty() const;

 private:
  struct Entry {
    int64_t due_at_ms = 0;
    uint32_t attempts = 0;
  };
  mutable std::mutex mu_;
  std::map<int64_t, Entry> entries_;
};

class ActiveJobSet {
 public:
  void remember_active_job(int64_t job_id);
  void forget_active_job(int64_t job_id);
  bool is_active_job(int64_t job_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<int64_t> jobs_;
};

// Directory resync: seconds until the job is due (the back-off when it is due now), none when it
// is no longer pending (its back-off entry is then cleared).
support::Result<std::optional<int64_t>> directory_resync_delay(support::sqlite::Connection& c, RetryBackoffTable& backoff,
                                                               int64_t job_id, int64_t now_ms);
// Scoped job: seconds until its next_run_at (either unit), none when not pending.
support::Result<std::optional<int64_t>> scoped_retry_delay(support::sqlite::Connection& c, RetryBackoffTable& backoff,
                                                           int64_t job_id, int64_t now_ms);

}  // namespace tessaro_lib::coordinator

