// Live watching of the managed directories: raw events are triaged and bucketed by churn, wait
// in a quiet window until their path is stable, and are dispatched to worker threads that update
// `files` and queue full-text work. What cannot be followed path by path (full queues, churn,
// overflow, unwatchable directories) ends in a durable scoped resync instead of being lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/dir_watcher.h"
#include "scanner/ignore_observation/ignore_observation.h"
#include "support/channel.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::database {
class DbPool;
class PooledConnection;
}
namespace tessaro_lib::platform {
class FileSystem;
}
namespace tessaro_lib::diagnostics {
struct WatcherRuntimeFigures;
}
namespace tessaro_lib::utils::path_utils {
struct ExclusionCacheView;
}
namespace tessaro_lib::scanner {
enum class PathStyle : uint8_t;
}

namespace tessaro_lib::scanner::watcher {

using Instant = support::Clock::Instant;

// A warning that a burst would repeat once per event: said once a window, with the count of the
// repeats left unsaid since.
struct WindowedWarning {
  std::optional<Instant> warned_at;
  uint64_t unsaid = 0;
  // The repeats to report when the warning is due now, none while the window lasts.
  std::optional<uint64_t> due(Instant now, support::Clock::Duration window) {
    if (warned_at && now - *warned_at < window) {
      ++unsaid;
      return std::nullopt;
    }
    warned_at = now;
    return std::exchange(unsaid, 0);
  }
};

enum class WatcherTaskKind : uint8_t { Index = 0, Remove = 1 };
enum class WatchEventClass : uint8_t { Change = 0, Removal = 1, UnpairedRename = 2 };

struct WatcherTask {
  WatcherTaskKind kind = WatcherTaskKind::Index;
  int64_t dir_id = 0;
  std::string path;
  std::optional<int64_t> source_generation;
  // A file renamed within the watched tree: the new path's admission takes over the old row
  // before the old path is looked at.
  std::optional<std::string> moved_from;
};

struct ProbeObservation {
  enum class Kind : uint8_t { File, NonFile, Missing, Unreadable } kind = Kind::Missing;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const ProbeObservation&) const = default;
};

struct PendingQuietTask {
  WatcherTask task;
  std::optional<ProbeObservation> observation;
  std::string bucket_key;
  Instant scheduled_at{};
  uint64_t seq = 0;
  bool generation_unavailable = false;
  bool backoff = false;
  WatchEventClass event_class = WatchEventClass::Change;
  uint8_t requeue_count = 0;
};

struct ChurnBucket {
  std::string key;
  std::string directory;
  std::optional<std::string> reason;
  Instant window_start{};
  Instant last_event{};
  std::optional<Instant> suppressed_until;
  std::optional<Instant> probation_until;
  std::unordered_set<std::string> window_paths;
  std::set<std::string> dirty_paths;
  uint64_t window_events = 0;
  uint64_t suppressed_changes = 0;
  uint32_t suppressions = 0;
  bool dirty_overflow = false;
  bool requires_resync = false;
  bool known_churn = false;
  // Persistence bookkeeping.
  std::optional<std::string> last_persist_error;
  std::optional<std::string> last_adoption_error;
  std::optional<Instant> requested_horizon;  // horizon of the last attempt
  std::optional<Instant> persisted_horizon;  // horizon of the last success
  std::optional<Instant> last_failed_attempt;
  std::optional<Instant> last_failure_warning;
  uint64_t persisted_changes = 0;
  uint64_t persist_failures = 0;
  uint64_t failures_at_last_warning = 0;
  uint64_t adoption_failures = 0;
  bool overflow_requested = false;
  bool overflow_persisted = false;
  // A write asked for by a thread that must not wait for the database (the watch's reader):
  // the scheduler tick makes it with this horizon and overflow flag.
  std::optional<Instant> write_horizon;
  bool write_overflow = false;
  // The suppression ended early, the burst over: the next write may run the job sooner than the
  // horizon it was written with. Kept until a write succeeds.
  bool bring_forward = false;
  std::optional<Instant> last_persist;  // a suppressed folder that keeps changing is refreshed every 30 s
};

// What a compensation asks of one bucket's write.
struct CompensationRequest {
  std::string bucket_key;
  std::optional<std::string> reason;  // "high_churn_suppression" when none
  std::optional<Instant> horizon;     // nothing is written without one
  bool overflow = false;
  bool bring_forward = false;  // the job may run sooner than it was written to
};

enum class PersistOutcome : uint8_t { NotDue, Persisted, Failed };

// A compensation that no bucket could hold (the bucket table full with other directories' busy
// buckets): the whole managed directory is resynced, retried every 30 s until it is written.
struct DirectoryOverflowState {
  int64_t dir_id = 0;
  std::string root;
  std::string reason;
  std::string last_error;
  Instant deadline{};
  uint64_t token = 0;
  uint64_t attempts = 0;
};

// Events dropped before they became tasks, and rename sides that came without their partner.
struct IgnoredEventCounts {
  uint64_t access = 0;
  uint64_t other = 0;
  uint64_t access_time = 0;
  uint64_t unpaired_rename_paths = 0;
  bool operator==(const IgnoredEventCounts&) const = default;
};

// The churn of the bucket that raised a scoped resync, as its runner asks before running it.
struct SourceBucketActivity {
  uint64_t pending = 0;              // quiet-window tasks counted for the bucket
  uint64_t window_events = 0;        // events of its current window (0 once the window is over)
  uint64_t window_unique_paths = 0;  // distinct paths of that window
  bool suppressed = false;           // its suppression deadline lies ahead
  // Until the window is over and its counts stop counting (0 once it is).
  std::chrono::milliseconds window_left{0};
  bool operator==(const SourceBucketActivity&) const = default;
};

// What the watcher needs from the rest of the program, handed in when it is made.
struct WatcherDeps {
  std::shared_ptr<support::Clock> clock;
  platform::DirWatcherFactory make_watcher;
  std::shared_ptr<database::DbPool> pool;
  std::shared_ptr<platform::FileSystem> fs;
  // Front-end events ("file-change", "directory-changed").
  std::function<support::Status(const std::string& event, const std::string& payload)> emit;
  // Writes (or refreshes) the scoped subtree resync of an ignore-file change; answers the job id.
  std::function<support::Result<int64_t>(const std::string& request_json)> persist_resync;
  // Writes (or refreshes) the resync of what the watcher could not follow path by path, with its
  // dirty paths, source bucket and suppression horizon; answers the job id.
  std::function<support::Result<int64_t>(const std::string& request_json)> persist_churn_resync;
  // The scan coordinator's adoption handler for a job just written; none until it is installed.
  std::function<support::Status(int64_t job_id)> request_adoption;
  // An admission made waiting range retries of its path due: the scan side looks at them now.
  std::function<void()> retries_due;
  // Program directories whose changes are never indexed.
  std::vector<std::string> ignored_roots;
  // The enabled managed roots, from which the ignore-file state is rebuilt when a watch stops;
  // without it the state is left as it is.
  std::function<support::Result<std::vector<std::string>>()> managed_roots;
  // Tests run ticks and workers themselves.
  bool start_threads = true;
};

class WatcherManager : public std::enable_shared_from_this<WatcherManager> {
 public:
  static constexpr const char* kManagedKind = "scanner::watcher::WatcherManager";
  static constexpr size_t kWorkerThreads = 4;
  static constexpr size_t kWorkerQueue = 1000;
  static constexpr size_t kPendingLimit = 800;

  static support::Result<std::shared_ptr<WatcherManager>> create(WatcherDeps deps);
  ~WatcherManager();

  // ---- watches ----
  // `initial_scan_queued`: the directory was just added and its first full scan is already
  // stored; that scan reads the ignore rules of now, so they need no resync of their own.
  support::Status create_directory_watch(const std::string& path, int64_t dir_id, bool initial_scan_queued = false);
  void unwatch_directory(const std::string& path);
  void record_scan_generation(int64_t dir_id, int64_t generation);
  size_t watched_root_count() const;
  void emit_directory_changed();

  // ---- pause ----
  void pause();
  void resume();
  bool paused() const { return paused_.load(); }

  // ---- intake (the watcher's thread) ----
  void handle_fs_event(const platform::WatchEvent& event);
  void handle_watch_error(const platform::WatchError& error);

  // ---- scheduler tick ----
  void tick(Instant now);
  void process_due_quiet_window_tasks(Instant now);
  size_t validate_overflow_states(Instant now, size_t limit);

  // ---- workers ----
  void run_task(const WatcherTask& task);
  // Runs queued worker tasks on the calling thread (tests without threads); answers how many.
  size_t drain_worker_queue();

  // ---- scan side ----
  // Hands a written job to the adoption handler; "SCAN_COORDINATOR_NOT_INSTALLED" without one.
  support::Status request_job_adoption(int64_t job_id);
  // Any thread. `source_bucket_key` defaults to the key of (dir_id, path); none when the bucket is
  // unknown and nothing is pending for it.
  std::optional<SourceBucketActivity> source_bucket_activity(int64_t dir_id, const std::string& path,
                                                             const std::optional<std::string>& source_bucket_key) const;

  // ---- inspection ----
  size_t pending_count() const;
  diagnostics::WatcherRuntimeFigures runtime_figures() const;  // at the watcher clock's now
  std::optional<ChurnBucket> bucket(const std::string& key) const;
  std::optional<DirectoryOverflowState> overflow_state(int64_t dir_id) const;
  IgnoredEventCounts ignored_event_counts() const;
  static std::string overflow_bucket_key(int64_t dir_id) { return "__watcher_overflow__|" + std::to_string(dir_id); }
  std::string churn_bucket_key(int64_t dir_id, const std::string& path) const;
  bool enqueue_quiet_window_task(const WatcherTask& task, WatchEventClass cls, const std::string& bucket_key,
                                 Instant now, bool generation_unavailable);

 private:
  explicit WatcherManager(WatcherDeps deps);
  support::Status start_threads();
  struct Owner {
    int64_t dir_id = 0;
    std::string root;
  };
  std::optional<Owner> find_owning_root(const std::string& path) const;
  std::optional<int64_t> scan_generation_of(int64_t dir_id) const;
  void intake_item(const std::string& path, WatchEventClass cls, Instant now, const std::optional<std::string>& from,
                   bool is_directory);
  void persist_scoped_compensation(const WatcherTask& task, const std::string& bucket_key, Instant now,
                                   const std::string& reason);
  // Writes or refreshes the scoped resync of one bucket (`request.bucket_key`, which may have no
  // bucket: then no paths, and the request's overflow flag) and keeps its bookkeeping. A failure's
  // text goes to `error`.
  PersistOutcome record_high_churn_suppression(int64_t dir_id, const std::string& root, const std::string& scope,
                                               Instant now, const CompensationRequest& request, std::string* error = nullptr);
  // Whether a bucket's suppression up to `horizon` still needs a write (none within 30 s of a failure).
  bool suppression_needs_persist(const std::string& bucket_key, std::optional<Instant> horizon, Instant now) const;
  // Under the churn lock: asks the tick for a write of `b` up to `horizon`.
  static void request_write(ChurnBucket& b, Instant horizon, bool overflow);
  // Under the churn lock: once a success covers every change and the suppression is over, the
  // bucket holds nothing any more.
  static void clear_if_persisted(ChurnBucket& b, std::optional<Instant> sent, Instant now);
  // Writes one scoped resync request and hands the job to the adoption handler; the job id, or
  // the write's error. An adoption failure is kept in `adoption_error`.
  support::Result<int64_t> write_scoped_resync(const std::string& request_json, std::optional<std::string>& adoption_error);
  // Removes the buckets that are idle, have no pending task (`pending_keys`) and are not busy.
  void prune_churn_buckets(Instant now, const std::unordered_set<std::string>& pending_keys);
  // Keeps a compensation of the whole managed directory for the scheduler; under no lock.
  void schedule_overflow_state(int64_t dir_id, const std::string& root, const std::string& reason, Instant due,
                               const std::string& last_error);
  size_t validate_directory_overflow_states(Instant now, size_t limit);
  std::unordered_set<std::string> pending_bucket_keys() const;
  // Under the churn lock: whether `key` has or can get a bucket (pruning a full table first).
  bool room_for_bucket(const std::string& key, Instant now, const std::unordered_set<std::string>& pending_keys);
  ChurnBucket& new_bucket(const std::string& key, const std::string& directory, Instant now);
  void count_ignored(uint64_t IgnoredEventCounts::*counter, uint64_t n = 1);
  void record_suppressed_path(ChurnBucket& b, const std::string& key);
  // `lost_events`: events were lost, so that every file of the scope is read again; otherwise the
  // scope is walked and compared with its rows.
  void request_root_resync(int64_t dir_id, const std::string& root, const std::string& scope,
                           const std::string& reason, Instant now, bool lost_events = true);
  void requeue_probe(PendingQuietTask entry, Instant now);
  void send_final_task(WatcherTask task, Instant now);
  // Whether a removal found missing twice goes to the workers: kept whenever the database cannot
  // rule it out, dropped only when it lists nothing at or below the path.
  bool remove_preflight(const WatcherTask& task);
  // A renamed file's old name, when nothing stands there any more, goes the way of any removal.
  void remove_old_name(const WatcherTask& task);
  // Whether the database lists an active file at exactly the path (false when it cannot be read).
  bool file_row_listed(const std::string& path);
  // Whether a scan or a running scoped resync owns the task's path (also when that cannot be read).
  bool held_by_scan(const WatcherTask& task);
  // Back into the quiet window, or into a scoped compensation when it is full.
  void hold_for_scan(const WatcherTask& task, Instant now);
  void retry_directory_watches(Instant now);
  void process_index_task(const WatcherTask& task);
  void process_remove_task(const WatcherTask& task);
  bool requeue_if_stale(const WatcherTask& task);
  void emit_file_change(const char* kind, const std::string& path);
  // A change that may be the same file under another written form: its folder is resynced.
  void request_identity_compensation(const WatcherTask& task);
  support::Result<std::optional<int64_t>> active_scan_job(int64_t dir_id);
  support::Result<int64_t> queue_child_deletes(const WatcherTask& task);
  void push_deadline(const PendingQuietTask& t);
  // Ignore files above the managed directories: a non-recursive watch on every directory between
  // a root and its repository top, and the resyncs their changes need.
 public:
  std::optional<std::string> reconcile_gitignore_watches();
  void retry_gitignore_registrations(Instant now);
  std::set<std::string> gitignore_watches() const;

 private:
  bool route_gitignore_event(const platform::WatchEvent& event, Instant now);
  // The observations as the last written resyncs left them, kept in the settings across runs;
  // read once, at the first reconciliation.
  void load_remembered_observations();
  // Records (or, with none, forgets) one directory's remembered observation and stores them all.
  void remember_observation(int64_t dir_id, std::optional<ignore_observation::Remembered> value);
  void remember_rules_read_by_initial_scan(int64_t dir_id, const std::string& root);
  void forget_remembered_observations();
  support::Result<database::PooledConnection> connection();

  WatcherDeps deps_;
  std::vector<std::string> ignored_keys_;  // keys of deps_.ignored_roots
  std::atomic<bool> paused_{false};
  std::mutex pause_mu_;
  uint64_t pause_depth_ = 0;

  std::mutex reconcile_mu_;
  mutable std::shared_mutex watcher_mu_;
  std::unique_ptr<platform::DirWatcher> dir_watcher_;
  mutable std::shared_mutex roots_mu_;
  std::map<std::string, int64_t> watched_roots_;
  std::map<int64_t, int64_t> scan_generations_;
  struct Retry {
    std::string path;
    Instant due{};
    uint64_t seq = 0;
    std::string why;  // what the health says of it: "cannot watch <path>: <why>"
  };
  std::map<int64_t, Retry> watch_retries_;
  // What each watched root was when its watch began: another folder or file system at its path
  // (a folder moved away, a drive mounted or unmounted there) sends no event of the watch's own.
  // A root watched after a retry is resynced: no event came while it had no watch.
  struct RootIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool mount_point = false;
  };
  std::map<std::string, RootIdentity> root_identities_;
  Instant next_identity_check_{};
  std::optional<RootIdentity> read_root_identity(const std::string& root) const;
  void check_root_identities(Instant now);
  // A watched root that went away, taken out of `watched_roots_`: its retry, under `roots_mu_`.
  void retry_gone_root(int64_t dir_id, const std::string& root, Instant now);
  uint64_t watch_retry_seq_ = 0;
  // Roots some of whose directories cannot be watched: the time of the last warning, and the line
  // the health says of the root.
  struct Unwatched {
    Instant warned{};
    std::string line;
    // No event comes from what is not watched: its scope is resynced again at `next_resync`.
    int64_t dir_id = 0;
    std::string owner_root, scope;
    Instant next_resync{};
  };
  void resync_unwatched(Instant now);
  std::map<std::string, Unwatched> unwatched_roots_;
  // Under `roots_mu_`, after every change of it or of `watch_retries_`: the health names each root that is not (wholly)
  // watched, a line each, so that the others still show as watched; cleared once none is left.
  void publish_path_health();
  std::map<std::string, Instant> overflow_warned_;

  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, PendingQuietTask> pending_tasks_;
  std::unordered_map<std::string, uint64_t> pending_bucket_counts_;
  struct DeadlineEntry {
    Instant deadline;
    uint64_t seq;
    std::string key;
    bool operator>(const DeadlineEntry& o) const {
      if (deadline != o.deadline) return deadline > o.deadline;
      if (seq != o.seq) return seq > o.seq;
      return key > o.key;
    }
  };
  std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<>> quiet_deadlines_;
  std::atomic<uint64_t> task_seq_{0};
  WindowedWarning capacity_warning_;  // under pending_mu_

  mutable std::mutex counters_mu_;
  IgnoredEventCounts ignored_counts_;

  mutable std::mutex overflow_mu_;
  std::map<int64_t, DirectoryOverflowState> overflow_states_;
  std::set<std::pair<Instant, int64_t>> overflow_deadlines_;
  uint64_t overflow_token_seq_ = 0;

  mutable std::mutex churn_mu_;
  std::unordered_map<std::string, ChurnBucket> churn_buckets_;
  WindowedWarning bucket_cap_warning_;  // under churn_mu_
  uint64_t dirty_path_total_ = 0;
  // Whether the bucket table was full when last changed: only then does the intake copy the
  // pending bucket keys that pruning keeps.
  std::atomic<bool> bucket_table_full_{false};  // dirty paths of all buckets, checked per suppressed change

  std::mutex gi_watcher_mu_;
  std::unique_ptr<platform::DirWatcher> gi_watcher_;
  mutable std::mutex gi_mu_;
  ignore_observation::Observations gi_observations_;
  std::set<std::string> gi_registered_;
  ignore_observation::PendingResyncs gi_queue_;
  std::map<int64_t, std::string> gi_errors_;
  std::optional<Instant> gi_retry_deadline_;
  std::optional<ignore_observation::RememberedObservations> gi_remembered_;  // under gi_mu_
  std::mutex gi_store_mu_;  // orders the writes of gi_remembered_ to the settings

  support::chan::Sender<WatcherTask> worker_tx_;
  support::chan::Receiver<WatcherTask> worker_rx_;
  std::vector<std::thread> threads_;  // the workers
  std::thread quiet_window_;
  std::atomic<bool> stop_{false};
};

// The early filter of every content event's path: nothing for a path under the program's own
// directories (`ignored_keys`) or refused by the drive-root, path or directory-name rules
// (`rules`; null before they are loaded, when every path passes), else the path's key. The name,
// prefix, extension and attribute rules are left to the full check before dispatch.
std::optional<std::string> classify_event_path(const std::string& path, const std::vector<std::string>& ignored_keys,
                                               PathStyle style, const utils::path_utils::ExclusionCacheView* rules);

// A bucket that still holds or is about to hold work of its own is never pruned.
bool churn_bucket_busy(const ChurnBucket& bucket, Instant now);

// The key a path's pending task is kept under: the path itself, as names keep their case here.
std::string event_path_key(const std::string& path);
// The bucket directory of a path: a known churn directory it lies in, else its parent.
std::pair<std::string, bool> bucket_directory(const std::string& path);

}  // namespace tessaro_lib::scanner::watcher

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::scanner::watcher {
// The program's count of watcher pauses, kept apart from the watcher: a pause taken while no
// watcher exists (its start failed and it is being recovered) holds the watcher made later.
class WatcherPause {
 public:
  static constexpr const char* kManagedKind = "scanner::watcher::WatcherPause";
  // The application's one instance, made on first use.
  static std::shared_ptr<WatcherPause> of(platform::Shell& app);
  void pause();
  void resume();  // without a matching pause: nothing
  // The watcher from now on; it starts paused while any pause is held.
  void attach(const std::shared_ptr<WatcherManager>& manager);
  uint64_t depth() const;

 private:
  mutable std::mutex mu_;
  uint64_t depth_ = 0;
  std::weak_ptr<WatcherManager> manager_;
};

// Keeps trying to bring up a watcher whose start failed: one attempt 5 s after it is scheduled
// and every 5 s after a failure, until one succeeds. Kept in the managed state, so the program's
// shutdown ends a wait at once and joins the thread.
class WatcherRecovery {
 public:
  static constexpr const char* kManagedKind = "scanner::watcher::WatcherRecovery";
  static constexpr auto kInterval = std::chrono::seconds(5);
  WatcherRecovery(std::shared_ptr<support::Clock> clock, std::function<support::Status()> attempt);
  ~WatcherRecovery();
  WatcherRecovery(const WatcherRecovery&) = delete;
  WatcherRecovery& operator=(const WatcherRecovery&) = delete;
  // Starts the recovery unless one is scheduled already; true when this call started it.
  bool schedule();
  bool scheduled() const { return scheduled_.load(); }

 private:
  void run(Instant first_due);
  std::shared_ptr<support::Clock> clock_;
  std::function<support::Status()> attempt_;
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // the thread slot
  std::condition_variable cv_;
  std::thread thread_;
};

// Start-up: the watcher with the program's own facilities, kept in the application's managed
// state, where the busy writers' watcher gate finds it to pause it. When it cannot be made, a
// `WatcherRecovery` is scheduled that makes it later and watches the managed directories.
support::Result<std::shared_ptr<WatcherManager>> init_watcher(
    platform::Shell& app, std::function<support::Status(int64_t job_id)> request_adoption,
    std::function<void()> retries_due = {});
}  // namespace tessaro_lib::scanner::watcher
