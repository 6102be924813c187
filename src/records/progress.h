// Progress records sent to the front end: the "fts-progress" payload, the stage records of the
// processing status and the scan-retry page items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct FtsProgressPayload {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::uint64_t pending_total = 0;
  std::string filename;
  bool is_optimization = false;
  std::string source;
  std::uint64_t batch_total = 0;
  std::optional<std::string> status;
};
const json::RecordSpec<FtsProgressPayload>& json_record(const FtsProgressPayload*);

// Progress of one file inside the processing status (also named ActiveItemProgress).
struct ActiveProgress {
  std::int64_t file_id = 0;
  std::uint64_t processed = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t failed = 0;
  bool operator==(const ActiveProgress&) const = default;
};
using ActiveItemProgress = ActiveProgress;
const json::RecordSpec<ActiveProgress>& json_record(const ActiveProgress*);

struct ActiveFileProgress {
  std::string name;
  ActiveProgress progress;
};
const json::RecordSpec<ActiveFileProgress>& json_record(const ActiveFileProgress*);

// The OCR worker concurrency state (also the answer of set_ocr_concurrency).
struct StageConcurrency {
  std::uint64_t target = 0;
  bool adjusting = false;
  bool error = false;
};
const json::RecordSpec<StageConcurrency>& json_record(const StageConcurrency*);

struct ProcessingStageTask {
  std::string kind;   // "scan", "text", "ocr", "search"
  std::string state;  // set by the report builder
  std::string unit;   // "directories" for scan, "files" otherwise
  std::uint64_t completed = 0;
  std::uint64_t processed = 0;
  std::optional<ActiveProgress> active_progress;
  std::vector<ActiveFileProgress> active_files;
  std::optional<StageConcurrency> concurrency;
  std::uint64_t pending = 0;
  std::uint64_t partial = 0;
  std::uint64_t failed = 0;
  bool counts_complete = false;
  std::optional<std::string> current_item;
  std::optional<std::string> reason;
  std::uint64_t pending_scopes = 0;
};
const json::RecordSpec<ProcessingStageTask>& json_record(const ProcessingStageTask*);

// One waiting scoped scan job of the processing page.
struct ScanRetryItem {
  std::int64_t job_id = 0;
  std::string path;
  std::string scope_kind;
  std::string phase;
  std::string status;
  std::string reason_code;
  std::int64_t next_retry_at = 0;
  std::int64_t retry_count = 0;
};
const json::RecordSpec<ScanRetryItem>& json_record(const ScanRetryItem*);

// The columns a retry item is made from, with the fallbacks of the page.
struct ScanRetrySource {
  std::int64_t id = 0;
  std::string normalized_path;
  std::optional<std::string> scope;             // scan_jobs.scope
  std::optional<std::string> checkpoint_phase;  // payload scan_checkpoint.phase
  std::string phase;                            // scan_jobs.phase
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> range_retry_reason;  // payload range_retry.reason_code
  std::int64_t next_run_at = 0;
  std::int64_t retry_count = 0;
};
// "subtree" for an empty scope, the checkpoint phase before the column, and the reason from
// last_error, else the range retry, else "SCAN_PENDING".
ScanRetryItem make_scan_retry_item(const ScanRetrySource& src);

}  // namespace tessaro_lib::records
