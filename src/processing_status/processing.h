// The processing status report (scan, text, OCR and search stages built from the database and
// overlaid with the live runtime state) and the per-file outcome queries and listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"
#include "support/watch.h"

namespace tessaro_lib::processing_status {

struct OcrProgress {
  int64_t file_id = 0;
  uint64_t processed = 0;
  std::optional<uint64_t> total;
  uint64_t failed = 0;
};
struct OcrActiveFile {
  std::string name;
  OcrProgress progress;
};
struct OcrConcurrency {
  uint64_t target = 0;
  bool adjusting = false;
  bool error = false;
};

struct ProcessingStage {
  std::string kind;
  std::string state = "complete";
  std::string unit = "files";
  uint64_t completed = 0;
  uint64_t processed = 0;
  std::optional<OcrProgress> active_progress;
  std::vector<OcrActiveFile> active_files;
  std::optional<OcrConcurrency> concurrency;
  uint64_t pending = 0;
  uint64_t partial = 0;
  uint64_t failed = 0;
  bool counts_complete = true;
  std::optional<std::string> current_item;
  std::optional<std::string> reason;
  uint64_t pending_scopes = 0;
  uint64_t active = 0;  // not serialised
};

struct WorkerHealth {
  std::string level = "healthy";
  std::vector<std::string> reason_codes;
  // (reason code, what went wrong) for the reasons raised with a detail, in code order.
  std::vector<std::pair<std::string, std::string>> reason_details;
};

struct ProcessingStatusReport {
  std::vector<ProcessingStage> tasks;  // scan, text, ocr, search
  uint64_t total_files = 0;
  uint64_t index_cleanup_pending = 0;
  int64_t revision = 0;
  bool refresh_failed = false;
  WorkerHealth health;
  bool work_open = false;  // not serialised: some full-text task is not settled yet
  const ProcessingStage& stage(std::string_view kind) const;
};
std::string report_to_json(const ProcessingStatusReport& r);

// ---- worker health bits ----
enum WorkerBit : uint32_t {
  LOG_FILE_UNAVAILABLE = 1,
  BEHAVIOR_EVENT_LOG_WORKER_UNAVAILABLE = 2,
  BEHAVIOR_KNOWLEDGE_LOG_WORKER_UNAVAILABLE = 4,
  FILE_STATE_WORKER_UNAVAILABLE = 8,
  DEADLINE_SCHEDULER_UNAVAILABLE = 16,
  WATCHER_PATH_UNAVAILABLE = 32,
  WATCHER_MANAGER_UNAVAILABLE = 64,
  WATCHER_BACKEND_UNAVAILABLE = 128,
};
// `detail` says what went wrong in words a person can act on (the watch limit, for one); the
// latest one raised for a bit is kept until the bit is cleared.
void raise_worker_bit(bool critical, uint32_t bit, std::string detail = {});
void clear_worker_bit(bool critical, uint32_t bit);
WorkerHealth worker_availability();

// ---- live runtime state read by the overlay ----
struct OcrInFlight {
  int64_t file_id = 0;
  int64_t file_version = 0;
  int64_t epoch = 0;
  std::string processing_version;
  OcrProgress progress;
  bool finished = false;
};
struct OcrRuntimeSnapshot {
  std::string state;  // "recognizing", "loading", "waiting", ...
  bool error = false;
  std::vector<OcrInFlight> in_flight;
};
struct FtsRuntimeSnapshot {
  bool daemon_running = false;
  uint32_t pause_locks = 0;
  bool actor_healthy = true;
  bool recovery_paused = false;
  // Tasks in flight whose rows are never claimed: the rows do not show them. Of those, the files
  // with text that a worker still reads are the text stage's; the rest wait for the index commit.
  uint64_t unclaimed_in_flight = 0;
  uint64_t unclaimed_reading = 0;
};
struct RuntimeSources {
  std::function<OcrRuntimeSnapshot()> ocr;
  std::function<std::optional<OcrConcurrency>()> ocr_resources;
  std::function<FtsRuntimeSnapshot()> fts;
};

// The report of the runtime locations' database with the OCR and full-text runtimes' live state
// laid over it; a missing source reads as the OCR runtime idle and the full-text daemon not
// running. `monotonic_ms` is the clock of the one-second window (the steady clock when none).
// The file counts are taken in the call, from the report's own snapshot, while the last count
// cost less than `inline_count_budget_ms`; past that they are taken on a thread of their own, a
// range of files per short transaction (a long read keeps the write-ahead log from starting
// over), and the report carries the latest whole set (each set with its own completeness flags)
// until the next one is ready, so that the report's cost does not grow with the number of files.
inline constexpr int64_t kInlineCountBudgetMs = 200;
support::Result<ProcessingStatusReport> processing_status_report(const RuntimeSources& sources = {},
                                                                 const std::function<int64_t()>& monotonic_ms = {},
                                                                 int64_t inline_count_budget_ms = kInlineCountBudgetMs);
// Tests: the report connection and cache are dropped (after a running count ends).
void reset_report_cache();
// Returns once no file count runs on its own thread.
void wait_for_file_counts();
uint64_t rebuild_count();

// The latest published report (or an error code) and its publication.
using LatestReport = std::optional<std::variant<ProcessingStatusReport, std::string>>;
support::Watch<LatestReport>& latest_report();
void record_report_result(support::Watch<LatestReport>& slot, const support::Result<ProcessingStatusReport>& result);
// Starts `publish` on a thread of its own unless a publication is in flight or the last one
// started less than a second ago; `publish` must call publication_finished() when it ends. A
// request held back so is not lost: one publication follows once the second is up (or once the
// running one ends). An `urgent` request (the end of a piece of work) skips the one-second gate,
// and one that meets a running publication runs as soon as that one has finished. A file count
// that finishes on its own thread asks again with the latest `publish`.
void request_refresh(std::function<void()> publish, bool urgent = false);
void publication_finished();
// Shutdown: from now on no publication starts (requests are dropped), since one reads the
// database and writes to the shell, which are about to go. Waits up to `timeout` for the running
// one to end: false when it still runs.
bool close_refresh(std::chrono::milliseconds timeout);
// Tests: requests are taken again after close_refresh.
void reopen_refresh_for_testing();
// True while a publication runs or one waits for the second to be up.
bool refresh_pending();
// The next report is rebuilt from the database even within a second of the last build, so that
// a change shows at once; raised by every publication's start.
void note_processing_change();

// ---- per-file outcomes ----
enum class ResultStage { Text, Ocr, Search };
enum class ResultOutcome { Partial, Failed };

// The common WITH prefix that defines processing_outcomes.
const std::string& outcomes_prefix();

struct FileRecord {
  int64_t id = 0;
  std::string path;
  std::string filename;
  std::string extension;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
};
struct FileListing {
  int32_t total = 0;
  std::vector<FileRecord> files;
};

support::Result<std::optional<std::string>> load_outcome(support::sqlite::Connection& conn, int64_t file_id,
                                                        ResultStage stage);
support::Result<bool> query_file_outcomes(support::sqlite::Connection& conn, int64_t file_id);
support::Result<FileListing> list_files_by_outcome(support::sqlite::Connection& conn, ResultStage stage,
                                                   ResultOutcome outcome, int32_t page, int32_t page_size,
                                                   std::optional<std::string> sort_key, bool ascending);
// Logs the failure and answers "PROCESSING_STATUS_UNAVAILABLE".
std::string query_failed(std::string_view error);
// File records by id, in the order of `ids` (missing ids left out); long lists are read in
// chunks below SQLite's variable limit.
support::Result<std::vector<FileRecord>> get_files_by_ids(support::sqlite::Connection& conn,
                                                          const std::vector<int64_t>& ids);

}  // namespace tessaro_lib::processing_status
