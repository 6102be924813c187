// "scan-progress" events: producers hand in a ScanProgressUpdate, the publisher turns it into one
// event for every front end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fts_queue/scan_progress.h"
#include "records/scan.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::coordinator {

struct ScanProgressUpdate {
  enum class Kind { PreparingDirectory, Scanning, SyncProgress, Finished, PreparingAll, ScanningAll, AllFinished };
  enum class Outcome { Completed, Code, Failed };
  Kind kind = Kind::PreparingAll;
  int64_t dir_id = 0;
  std::string dir_name;
  std::string current_file;
  uint64_t elapsed_secs = 0, remaining_secs = 0;
  uint32_t current = 0, total = 0, db_confirmed = 0, errors = 0;
  uint64_t sync_done = 0, sync_total = 0;
  // Finished / AllFinished
  Outcome outcome = Outcome::Completed;
  records::ScanStats stats;
  std::string text;  // Code / Failed / AllFinished error
  int64_t job_id = 0;
  std::optional<uint32_t> all_total;  // AllFinished: files confirmed (absent: error)

  static ScanProgressUpdate preparing_directory(int64_t dir, std::string name);
  static ScanProgressUpdate finished_completed(int64_t job, int64_t dir, records::ScanStats s);
  static ScanProgressUpdate finished_code(int64_t job, int64_t dir, std::string code);
  static ScanProgressUpdate finished_failed(int64_t job, int64_t dir, std::string error);
  static ScanProgressUpdate preparing_all();
  static ScanProgressUpdate all_finished(uint32_t total);
  static ScanProgressUpdate all_failed(std::string error);
};

// The count of a job's incomplete ranges and the earliest next_run_at of their successors.
struct IncompleteRangeSummary {
  int32_t count = 0;
  std::optional<int64_t> next_run_at;
};
support::Result<IncompleteRangeSummary> incomplete_range_summary(support::sqlite::Connection& c, int64_t job_id);

class ScanProgressPublisher {
 public:
  using Emit = std::function<support::Status(const std::string& event, const std::string& payload)>;
  using DirectConnection = std::function<support::Result<support::sqlite::Connection>()>;
  ScanProgressPublisher(Emit emit, DirectConnection direct);
  support::Status publish_scan_progress(ScanProgressUpdate update);
  // The event text of an update (no database read), for tests and the publisher.
  std::string event_json(const ScanProgressUpdate& u, const std::optional<IncompleteRangeSummary>& ranges);

 private:
  Emit emit_;
  DirectConnection direct_;
  fts_queue::ScanInProgress in_progress_;
};

}  // namespace tessaro_lib::coordinator
