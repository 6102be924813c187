// The file-state task ledger (`file_state_tasks`): the durable work a finished scan leaves
// behind. Orphan adoption turns the active files a scan did not see into clean-up tasks; each
// clean-up proves its file gone or excluded before the row is marked deleted. Tasks are claimed
// under a 30 s lease by the file-state worker and settled by guarded updates.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_probe.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::bounded_scan_pipeline {

using Connection = support::sqlite::Connection;
using support::Result;
using support::Status;

inline constexpr int64_t kTaskLeaseMs = 30'000;
inline constexpr int64_t kTaskRetryMs = 5'000;
inline constexpr int64_t kAdoptionBatch = 500;
inline constexpr int64_t kAdoptionClaimLimit = 4;
inline constexpr int64_t kCleanupClaimLimit = 32;

// "\" -> "/", trailing slashes removed; case kept.
std::string normalize_task_path(std::string_view path);

// Inside the transaction that finishes a scan job.
// Own transactions, batch by batch; the number of clean-up tasks inserted.
Result<int64_t> adopt_orphans(Connection& c, int64_t job_id, int64_t generation, int64_t dir_id);

struct AdoptionTaskRow {
  int64_t id = 0;
  int64_t source_scan_job_id = 0;
  int64_t source_generation = 0;
  int64_t dir_id = 0;
  std::optional<std::string> source_status;
  std::string lease_owner;
};
struct CleanupTaskRow {
  int64_t id = 0;
  int64_t file_id = 0;
  int64_t dir_id = 0;
  std::string path;
  int64_t source_scan_job_id = 0;
  int64_t source_generation = 0;
  int64_t observed_file_state_version = 0;
  std::string observed_file_status;
  std::optional<int64_t> observed_last_seen_scan_job_id;
  std::optional<int64_t> observed_last_seen_at;
  std::string lease_owner;
};

enum class TaskType { Adoption, Cleanup };
Result<std::vector<int64_t>> collect_due_task_ids(Connection& c, TaskType type, int64_t now_ms, int64_t limit);
Result<std::vector<AdoptionTaskRow>> claim_adoption_tasks(Connection& c, int64_t now_ms, int64_t tick_started_ms);
Result<std::vector<CleanupTaskRow>> claim_cleanup_tasks(Connection& c, int64_t now_ms);
Status settle_adoption_task(Connection& c, const AdoptionTaskRow& t, std::string_view status, int64_t next_run_at,
                            const std::optional<std::string>& last_error);
Status settle_cleanup_task(Connection& c, const CleanupTaskRow& t, std::string_view status, int64_t now_ms);
Result<bool> file_state_work_due(Connection& c, int64_t now_ms);

// Carries out one claimed adoption task; a failed settlement is returned.
Status run_adoption_task(Connection& c, const AdoptionTaskRow& t, int64_t now_ms);

// The exclusion verdict of a present file: true when it is still admitted.
// Error "GITIGNORE_UNAVAILABLE" when the ignore rules could not be evaluated.
using AdmissionCheck = std::function<Result<bool>(const std::string& path, const std::string& root)>;
AdmissionCheck scan_filter_admission();

struct CleanupDeps {
  std::shared_ptr<platform::PathProber> fs;
  AdmissionCheck admitted;
};
Status run_cleanup_task(Connection& c, const CleanupTaskRow& t, int64_t now_ms, const CleanupDeps& deps);

// The settlement right after a scan: adopts the job's orphans in the scanning thread and
// settles its adoption task by run id.
// The number of clean-up tasks queued (0 when deferred); `wake` wakes the file-state worker.
Result<int64_t> settle_orphan_adoption(Connection& c, int64_t job_id, int64_t dir_id, int64_t generation,
                                       const std::function<void()>& wake);

// The file-state worker: one thread, started by the first wake, ticking every 5 s (100 ms after a
// tick that left work due). Registered in the application's managed state.
class FileStateWorker {
 public:
  using ConnectionSource = std::function<Result<std::shared_ptr<Connection>>()>;
  FileStateWorker(ConnectionSource connections, CleanupDeps deps);
  ~FileStateWorker();
  FileStateWorker(const FileStateWorker&) = delete;
  FileStateWorker& operator=(const FileStateWorker&) = delete;

  // Starts the thread on first use; later calls only wake it.
  Status wake();
  // One tick on the calling thread: adoption, then clean-up. True when work is still due.
  Result<bool> tick();
  bool running() const { return started_.load(); }
  static constexpr const char* kManagedKind = "file_state_worker";

 private:
  void loop();
  ConnectionSource connections_;
  CleanupDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> exited_{false};
};

}  // namespace tessaro_lib::scanner::bounded_scan_pipeline
