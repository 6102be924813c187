// Storage maintenance: WAL checkpoints, light optimisation, the rare VACUUM, the full check of the
// database while quiet and the merge of one full-text segment that holds many deleted documents,
// with its memory in the settings row "storage_maintenance.state".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/clock.h"
#include "support/result.h"
#include "support/sqlite.h"
#include "storage_maintenance/user_activity.h"

namespace tessaro_lib::storage_maintenance {

namespace sql = support::sqlite;

inline constexpr std::uint32_t kStateSchemaVersion = 1;
inline constexpr const char* kStateKey = "storage_maintenance.state";
inline constexpr std::uint64_t kSaturated = UINT64_MAX;

// ---- records ----
struct StorageMaintenanceFailure {
  std::string kind;
  std::string reason;
  std::uint64_t at = 0;
  bool operator==(const StorageMaintenanceFailure&) const = default;
};
struct StorageMaintenanceObservation {
  std::uint64_t sqlite_db_size_bytes = 0;
  std::uint64_t sqlite_wal_size_bytes = 0;
  std::uint64_t sqlite_freelist_bytes = 0;
  std::uint64_t lumbra_segments = 0;
  std::uint64_t lumbra_deleted_docs = 0;
  std::uint64_t lumbra_largest_segment_bytes = 0;
  bool operator==(const StorageMaintenanceObservation&) const = default;
};
struct StorageMaintenanceState {
  std::uint32_t schema_version = kStateSchemaVersion;
  std::optional<std::uint64_t> last_sqlite_vacuum_at;
  std::optional<std::uint64_t> last_lumbra_maintenance_at;
  std::optional<StorageMaintenanceFailure> last_failure;
  std::optional<StorageMaintenanceObservation> last_observation;
  bool operator==(const StorageMaintenanceState&) const = default;
};

std::string to_json(const StorageMaintenanceState& s);
// The whole text is one record (object or array form); only white space may follow.
support::Result<StorageMaintenanceState> storage_maintenance_state_from_json(std::string_view text);

// The stored state and whether it must be written back (unreadable or of another version).
support::Result<std::pair<StorageMaintenanceState, bool>> load_state(sql::Connection& conn);
support::Status save_state(sql::Connection& conn, const StorageMaintenanceState& s);

// ---- what the full-text engine tells and does ----
struct FtsIdleSnapshot {
  bool initialized = false;
  bool actor_healthy = true;
  std::optional<std::uint64_t> recovery_paused_until;  // Unix seconds
  bool queue_idle = true;
  std::optional<std::uint64_t> last_commit_at;  // Unix seconds
};
struct SegmentFigures {
  std::string id;
  std::uint64_t size_bytes = 0;
  std::uint32_t max_doc = 0;
  std::uint32_t deleted = 0;
};
struct SegmentMaintenanceAnswer {
  enum class Kind { Completed, Skipped, Failed };
  Kind kind = Kind::Completed;
  std::string text;
};
// The engine's side: the full-text runtime hands it to the daemon when it starts it.
class FtsMaintenanceRuntime {
 public:
  virtual ~FtsMaintenanceRuntime() = default;
  virtual FtsIdleSnapshot idle_snapshot() = 0;
  virtual std::vector<SegmentFigures> segment_summaries() = 0;
  virtual SegmentMaintenanceAnswer request_segment_maintenance(const std::string& segment_id) = 0;
  // One merge of small segments; Completed while there was one to do.
  virtual SegmentMaintenanceAnswer request_compaction() = 0;
  // "fts-progress" with the notice name as status.
  virtual void emit_progress(std::string_view status, bool active) = 0;
};

// ---- decisions ----
struct SegmentSizeSummary {
  std::string id;
  std::uint64_t bytes = 0;
  std::uint32_t alive = 0;
  std::uint32_t max_doc = 0;
  std::uint32_t deleted = 0;
};
std::uint64_t estimated_deleted_bytes(std::uint64_t deleted, std::uint64_t bytes, std::uint64_t max_doc);
bool is_dirty(const SegmentSizeSummary& s);
bool any_segment_over_delete_threshold(const std::vector<SegmentSizeSummary>& segments);
// Sum of the sizes of the regular files in `dir` whose names begin with `segment_id`.
std::uint64_t segment_on_disk_size(const std::filesystem::path& dir, std::string_view segment_id);
// The same for many segments, in the order of `segment_ids`, from one listing of `dir`.
std::vector<std::uint64_t> segment_disk_sizes(const std::filesystem::path& dir,
                                              const std::vector<std::string>& segment_ids);

bool wal_checkpoint_due(bool quiet, std::uint64_t db_size, std::uint64_t wal_size);

// The full check of the database while the program is quiet: daily, and in a run's first quiet
// pass when the start checked a database of `db_size` only quickly (it was larger than
// `checked_in_full_below`). `last_check` 0: none in this run.
inline constexpr std::uint64_t kIntegrityCheckEverySecs = 86'400;
// Put off this long by searches, the check no longer gives way to them.
inline constexpr std::uint64_t kIntegrityCheckOverdueSecs = 7 * kIntegrityCheckEverySecs;
// The work that reads or rewrites the whole database (the full check, statistics, VACUUM) waits
// until the user has not searched for this long.
inline constexpr std::chrono::seconds kSearchQuiet{60};
bool integrity_check_due(bool quiet, std::uint64_t db_size, std::uint64_t checked_in_full_below,
                         std::uint64_t last_check, std::uint64_t now, std::uint64_t started_at);
bool integrity_check_overdue(std::uint64_t last_check, std::uint64_t now, std::uint64_t started_at);

enum class CompactionClass { Small, LittleFreeSpace, Deferred, NotQuiet, VacuumedRecently, Compact };
CompactionClass classify_compaction(std::uint64_t db_size, std::uint64_t freelist_bytes, bool freelist_overflowed,
                                    std::uint64_t idle_seconds, bool quiet,
                                    std::optional<std::uint64_t> last_vacuum_at, std::uint64_t now);

struct GateInputs {
  FtsIdleSnapshot snapshot;
  bool scan_active = false;
  std::optional<std::uint64_t> last_lumbra_maintenance_at;
  bool maintenance_running = false;
  bool probe_passed = true;
  std::vector<SegmentSizeSummary> segments;
  std::uint64_t now = 0;
  // More than `kBusyCompactionSegments`: scans and the queue's work do not hold the compaction back.
  bool crowded = false;
  // The user searched within `kSearchQuiet`: the merge of a dirty segment waits (the compaction of
  // many small segments does not, since it makes the searches faster).
  bool user_searching = false;
  // The segment watch's compaction: no cooldown after the last commit.
  bool prompt = false;
};
// The id of the one segment to maintain, or the refusal reason.
struct GateResult {
  std::optional<std::string> segment;
  std::string refusal;
};
GateResult evaluate_segment_gate(const GateInputs& in);
// Why no segment merge may start now (empty: one may): the actor, the scans, the queue and, with
// `cooldown`, a commit in the last minute. Both the dirty-segment merge and the compaction wait for this.
std::optional<std::string> idle_refusal(const FtsIdleSnapshot& snapshot, bool scan_active, std::uint64_t now,
                                        bool cooldown = true);
// Past this many segments every search pays for each of them (bulk indexing leaves one per
// commit: 374 after 160,000 files, 841 after 800,000), so the watch (every
// `kSegmentWatchInterval`) asks for their compaction whatever it answered last time.
inline constexpr std::size_t kPromptCompactionSegments = 32;
inline constexpr std::chrono::seconds kSegmentWatchInterval{10};
// Past this many the work itself makes every search slow (a large first scan commits hundreds of
// segments before it goes idle): the watch's compaction then runs beside scans and indexing too,
// until no more than `kPromptCompactionSegments` are left. The actor still takes a merge only
// between batches, and serves writes while it runs.
inline constexpr std::size_t kBusyCompactionSegments = 64;
// Past this many (and up to `kPromptCompactionSegments`) the watch compacts too once the pipeline
// is idle, without the cooldown, rather than leaving it to the next five-minute pass: a bulk load
// of 800,000 names went idle with 7 to 11 segments of 100,000 names or more, and a name search over
// 11 took about 12 % longer than over the 2 the compaction leaves. A layout the compaction found
// nothing to merge in is not asked about again until it changes.
inline constexpr std::size_t kSettledSegments = 2;
// The same for the compaction of small segments, which has no cooldown of its own beyond the
// commit's, and none while the segments are many.
std::optional<std::string> compaction_refusal(const GateInputs& in);
// A merge that begins beside a burst of searches slows each of them: over the 10 segments a bulk
// load of 800,000 names leaves, a name search took 5 ms, and 6 to 12 ms (one 60 ms) once the first
// merge began. Up to `kPromptCompactionSegments` segments each merge of a compaction waits for a
// pause this long in the user's searches, and the compaction no longer waits after this much.
inline constexpr std::chrono::seconds kCompactionSearchPause{2};
inline constexpr std::chrono::seconds kCompactionSearchWaitMost{30};

// Creates ".kroft-maintenance-probe" as a new file in `dir` and deletes it again.
bool directory_probe(const std::filesystem::path& dir);

// Newest modification time of the database file, "-wal" and "-shm"; UINT64_MAX when none.
std::uint64_t seconds_since_last_write(const std::filesystem::path& db_path, std::uint64_t now);

void passive_checkpoint(sql::Connection& conn);

// ---- delayed busy notice ----
// Front-end events of the daemon (the application handle's emit); empty: no notices.
using BusyNoticeSink = std::function<void(const std::string& event, const std::string& payload)>;
// The "fts-progress" payload of a maintenance step: busy with its status, or idle again.
std::string fts_progress_payload(std::string_view status, bool busy);
// A step still running after 5 s is announced as busy; its end after that, as idle again.
class MaintenanceBusyNotice {
 public:
  MaintenanceBusyNotice() = default;
  MaintenanceBusyNotice(MaintenanceBusyNotice&&) = default;
  MaintenanceBusyNotice& operator=(MaintenanceBusyNotice&&) = default;
  ~MaintenanceBusyNotice();

 private:
  friend MaintenanceBusyNotice start_busy_notice(BusyNoticeSink, std::string, std::shared_ptr<support::Clock>);
  friend void finish_busy_notice(MaintenanceBusyNotice&);
  struct State {
    std::mutex mu;
    bool fired = false;
    bool finished = false;
  };
  BusyNoticeSink sink_;
  std::shared_ptr<State> state_;
};
MaintenanceBusyNotice start_busy_notice(BusyNoticeSink sink, std::string status,
                                        std::shared_ptr<support::Clock> clock = nullptr);
// Idempotent; dropping the notice finishes it too.
void finish_busy_notice(MaintenanceBusyNotice& notice);

// ---- the run ----
struct RunEnvironment {
  std::filesystem::path database_path;
  std::filesystem::path fts_index_dir;
  std::shared_ptr<FtsMaintenanceRuntime> fts;  // null: the engine is not there
  std::uint64_t now = 0;
  BusyNoticeSink notices;  // empty: no busy notices
  // When this run's full database check last ran (Unix seconds; 0: not yet) and when the run
  // began; null: no full check.
  std::shared_ptr<std::atomic<std::uint64_t>> integrity_checked_at;
  std::uint64_t started_at = 0;
  std::shared_ptr<UserActivity> activity;  // null: no searches to give way to
  // The segment watch's own: the segments its last compaction found nothing to merge in.
  std::shared_ptr<std::string> settled_layout;
};
// One pass on the given connection.
support::Status run_on(sql::Connection& conn, const RunEnvironment& env);
// One pass on a pooled connection with the installed locations and the given engine side (null:
// the engine is not there).
support::Status storage_maintenance_run(BusyNoticeSink notices, std::shared_ptr<FtsMaintenanceRuntime> fts,
                                       std::shared_ptr<std::atomic<std::uint64_t>> integrity_checked_at = nullptr,
                                       std::uint64_t started_at = 0, std::shared_ptr<UserActivity> activity = nullptr);

// The daemon's loop: waits 30 s, then runs a pass and waits 300 s, for ever (or `passes` times).
// A failed pass is logged at debug level and retried on the next turn.
void daemon_loop(const std::function<void(std::chrono::seconds)>& sleep, const std::function<support::Status()>& pass,
                 std::optional<int> passes = std::nullopt);
// The compaction of small segments when there are more than `kSettledSegments`, behind the gates
// of the compaction but the commit cooldown; with `env.settled_layout`, not again for a layout
// the actor found nothing to merge in or failed on (up to `kPromptCompactionSegments`).
support::Status compact_if_many_segments(sql::Connection& conn, const RunEnvironment& env);
// Waits `kSegmentWatchInterval`, then checks, for ever (or `checks` times); a failed check is
// logged at debug level.
void segment_watch_loop(const std::function<void(std::chrono::seconds)>& sleep,
                        const std::function<support::Status()>& check, std::optional<int> checks = std::nullopt);
// Starts the daemon once per process on a detached thread, with the segment watch beside it.
void start_daemon(std::shared_ptr<FtsMaintenanceRuntime> fts, BusyNoticeSink notices = {},
                  std::shared_ptr<UserActivity> activity = nullptr);

}  // namespace tessaro_lib::storage_maintenance
