// What a directory job keeps of its walk between attempts: its incomplete ranges and the
// completed-walk marker, and the end-of-walk touches of the directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/scoped_setting.h"
#include "scanner/busy_writes.h"
#include "scanner/scan/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

// The job must still be running and hold its directory with its generation
// ("SCAN_JOB_LEASE_LOST" otherwise). Returns the job's range count after the write.
support::Result<uint32_t> record_incomplete_ranges(database::DbPool& pool, const JobClaim& job,
                                                   const std::vector<RangeFailure>& ranges);
// The marker's stats when it belongs to the job's current request.
support::Result<std::optional<ScanStats>> read_completed_walk(database::DbPool& pool, const JobClaim& job);
// Drops the job's ranges and any marker, in one transaction.
support::Status clear_walk_progress(database::DbPool& pool, const JobClaim& job);
// Failures are dropped: the time is only informative.
void touch_directory_last_scan(database::DbPool& pool, int64_t dir_id);
// Forgets cached ignore rules and reads the root's own again; "GITIGNORE_UNAVAILABLE" when they
// cannot be read.
support::Status refresh_gitignore_observation(const std::string& root);

}  // namespace tessaro_lib::scanner::scan

namespace tessaro_lib::scanner::scan {
// The page cache of a scan's connection, in KiB, for a database of `database_bytes`: the pool's
// usual 8 MB on a small database, a quarter of a larger one, at most 64 MB.
int64_t scan_cache_kib(int64_t database_bytes);

// Only the batch writer needs the larger cache; readers keep the pool's own.
enum class ScanCache { Pooled, ForBatches };

// A pooled connection set up for one piece of a scan's work, and set back when it ends however it
// ends: it checkpoints less often, as a batch with the usual 1000 pages ran a checkpoint (and its
// sync) every batch or two, writing the same index pages again each time. The batch writer's
// cache holds a batch's dirty pages until its commit; set back, they go, so that they do not stay
// resident in the process.
class ScanConnectionSettings {
 public:
  // With `log_file_bytes`, the log file is cut back to that length only (not the pool's 64 MB)
  // when this connection's commit starts the log over.
  explicit ScanConnectionSettings(support::sqlite::Connection& conn, ScanCache cache = ScanCache::Pooled,
                                  std::optional<std::int64_t> log_file_bytes = std::nullopt);
  ~ScanConnectionSettings();
  ScanConnectionSettings(const ScanConnectionSettings&) = delete;
  ScanConnectionSettings& operator=(const ScanConnectionSettings&) = delete;
  // The batch writer's cache raised to fit the database as it has grown; never lowered before the end.
  void fit_cache();

 private:
  support::sqlite::Connection& conn_;
  database::ScopedSetting checkpoint_pages_;
  std::optional<database::ScopedSetting> log_file_limit_;
  // The cache the connection came with, and the one set now (KiB, negative), for the batch writer.
  std::optional<std::int64_t> cache_before_;
  std::int64_t cache_now_ = 0;
};

// While a walk writes its batches, a thread of its own copies the committed pages back into the
// database file every `interval`, on a pooled connection it takes for each pass. The restart past
// the bound then only copies what came since the last pass, instead of holding the walk for the
// whole copy and its syncs.
class BackgroundCheckpoint {
 public:
  // A log past `restart_bytes` is started over by the walk's writer in its next gap between
  // batches (see pause_for_restart); twice past it here, waiting a moment for readers (emptying
  // the file); and once more when the walk ends.
  BackgroundCheckpoint(std::shared_ptr<database::DbPool> pool, std::chrono::milliseconds interval,
                       int64_t restart_bytes = 64ll << 20);
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  // Passes that copied pages.
  uint64_t passes() const;
  // Times the log was seen started over (by a writer or here).
  uint64_t restarts() const;
  // Passes that could not run: no free connection, or another connection checkpointing.
  uint64_t skipped() const;
  // A pass saw the log past its bound: the writer's next pause starts it over.
  bool restart_wanted() const;
  // Called by the walk's writer between batches on its own connection, holding no lock: when the
  // log is past its bound, copies it back there and waits for readers to leave it, so that the
  // writer's next commit starts it over in the same file. A writer that takes the lock again
  // right after each commit otherwise never begins on a copied log, and a restart from another
  // connection has to wait for the writer's lock as well. A pass under way
  // is waited for first (at most `limit`), then the readers: at most `limit`, and once the pauses
  // took that and an eighth of the walk's time, a short moment only.
  void pause_for_restart(support::sqlite::Connection& conn, std::chrono::milliseconds limit);

 private:
  void run();
  struct State;
  std::shared_ptr<database::DbPool> pool_;
  std::chrono::milliseconds interval_;
  int64_t restart_bytes_;
  std::unique_ptr<State> state_;
};

// Queues the directory's analysable active files whose dictionary version is below `version`
// (only those last seen by the directory's active job when it has one), 500 at a time through the
// task-queue writer. Pages handed over before a failure stay queued.
support::Result<uint32_t> queue_dictionary_reindex(database::DbPool& pool, int64_t dir_id, uint32_t version);
// Logs whether every active analysable file has a usable full-text task: for the files the job
// saw (`job_files` of them, when known), or (no job) a census of the whole database. Only logs,
// never fails.
void log_scan_diagnostics(database::DbPool& pool, std::optional<int64_t> job_id, uint64_t job_files = 0);
}  // namespace tessaro_lib::scanner::scan
