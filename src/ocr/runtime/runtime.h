// The OCR runtime in the running program: one scheduler thread ticks the worker pool, which
// keeps loaded engines (workers) resident, lends one worker to one recognition task at a time
// within the image concurrency, settles every unit result into the work store, and releases idle
// workers after 60 s under the idle policy. The work store is behind a narrow interface.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ocr/acceleration/acceleration.h"
#include "ocr/image/image.h"
#include "ocr/paddle/engine.h"
#include "ocr/runtime/ocr_progress.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::ocr::runtime {

// A loaded recognition engine as the pool uses it.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual support::Result<paddle::RecognizeOutcome> recognize(const image::RgbImage& img,
                                                             const support::CancellationToken& cancel) = 0;
  virtual bool is_usable() = 0;
  virtual bool prefer_to_keep() = 0;
};
using WorkerFactory = std::function<support::Result<std::shared_ptr<Worker>>(const support::CancellationToken&)>;

// Workers from the model package below `models_root` (the built-in manifest's package version),
// with `threads` intra-operation threads each, on the device the acceleration choice gives.
// `preference` gives the stored acceleration preference at each start-up.
WorkerFactory engine_worker_factory(std::filesystem::path models_root, std::uint64_t threads,
                                    std::shared_ptr<acceleration::AccelerationChoice> choice,
                                    std::function<acceleration::Preference()> preference = {});

// One file the store hands out: its units are recognised in order.
struct WorkFile {
  std::int64_t file_id = 0;
  std::int64_t file_version = 0;
  int work_class = 1;
  std::string processing_version;
  std::int64_t epoch = 0;
  std::vector<std::string> unit_sources;  // source id per unit, the whole enumeration
  std::vector<PlannedUnit> planned;       // the same units as the progress record counts them
  std::size_t resume = 0;                 // units below it need no recognition
  std::uint64_t recognised = 0;           // units already stored, failures included
  std::uint64_t failed = 0;
};

// What a scheduling pass found: whether OCR is on, whether new files may be taken now, and the
// phase it leaves ("idle", "waiting", "updating_search"; empty: the pool's own).
struct PassOutcome {
  bool enabled = false;
  bool may_take = false;
  std::string phase = "idle";
};

// What the runtime needs of the OCR work store.
class WorkStore {
 public:
  virtual ~WorkStore() = default;
  // The scheduling pass, run once every tick whether OCR is on or off.
  virtual support::Result<PassOutcome> run_pass() = 0;
  // Whether earlier recognised text has reached the search index and the full-text side is
  // quiet, so that a new file may be taken.
  virtual support::Result<bool> search_updates_settled() { return true; }
  // The next file to recognise that is not among `in_flight`, or nothing; listing its units
  // stops when `cancel` is cancelled.
  virtual support::Result<std::optional<WorkFile>> take_next_file(const std::vector<std::int64_t>& in_flight,
                                                                  const support::CancellationToken& cancel) = 0;
  // The index of the next unit at or after `from` that has no recognised result, or none.
  virtual support::Result<std::optional<std::size_t>> reserve_next_unit(const WorkFile& file, std::size_t from) = 0;
  // The unit's picture; runs on a recognition task, beside other calls.
  virtual support::Result<image::RgbImage> decode_unit(const WorkFile& file, std::size_t unit) = 0;
  // Stores one unit's result; true when the file must stop.
  virtual support::Result<bool> settle_unit(const WorkFile& file, std::size_t unit,
                                            const support::Result<paddle::RecognizeOutcome>& result) = 0;
  virtual support::Status finish_file(const WorkFile& file) = 0;
  // The file leaves flight while the full-text daemon is paused: its units are kept for a
  // moment, to resume from `next_unit` when it is taken again.
  virtual void park_file(const WorkFile& file, std::size_t next_unit) = 0;
  // The file leaves flight; nothing of it is kept.
  virtual void release_file(const WorkFile& file) = 0;
  // Forgets every parked file (the runtime stopped or shut down).
  virtual void clear_cache() = 0;
  // Time until the oldest parked file expires, when one is parked: the scheduler wakes then.
  virtual std::optional<std::chrono::milliseconds> parked_expiry_in() { return std::nullopt; }
};

enum class IdlePolicy { Unload, KeepPartial };
const char* idle_policy_text(IdlePolicy p);

struct RuntimeSettings {
  std::uint32_t image_concurrency = 2;  // 1, 2, 4 or 6
  IdlePolicy idle_policy = IdlePolicy::Unload;
  // Whether an error text is database contention (work kept for the next tick).
  std::function<bool(std::string_view)> is_busy_text;
  // Whether the full-text daemon is paused: nothing is dispatched, files without running units
  // are parked.
  std::function<bool()> fts_paused;
};

// What the processing status shows of the runtime. The files in flight are the runtime's entries
// in the active-document list of ocr_progress.
struct ActiveFileView {
  std::int64_t file_id = 0;
  std::int64_t file_version = 0;
  std::uint64_t units_total = 0;
  std::uint64_t units_done = 0;    // settled, failures included
  std::uint64_t units_failed = 0;
  std::string processing_version;
  std::int64_t epoch = 0;
};
struct RuntimeView {
  std::string phase;
  bool error = false;
  std::vector<ActiveFileView> active_files;
};

// The scheduler's wait after a tick: 100 ms doubling to 30 s while nothing happens; a productive
// tick or a wake-up starts again at 100 ms.
class Backoff {
 public:
  std::chrono::milliseconds next(bool worked);

 private:
  std::chrono::milliseconds current_{0};
};

inline constexpr std::chrono::seconds kIdleReclaimAfter{60};

// The pool's size as the concurrency command and the processing status show it.
struct ResourceSnapshot {
  std::uint64_t generation = 0;
  std::uint32_t target = 0;  // the configured image concurrency
  bool adjusting = false;    // a worker is loading, or more images are in progress than the target
  bool error = false;        // a worker start-up failure of this generation is held
};

struct StatusRecord {
  IdlePolicy idle_policy = IdlePolicy::Unload;
  std::string resource_state;
  std::uint64_t resident_workers = 0;
  bool detector_resident = false;
  std::string acceleration_json = "null";  // the acceleration status object
  bool enabled = false;
  std::string phase;
  std::optional<std::string> error;
  std::optional<std::int64_t> active_file;
};
// Compact JSON with the keys in the record's order (acceleration and the store counts are not
// part of this runtime).
std::string status_to_json(const StatusRecord& s);
// "loading", "resident_light", "resident_full", "unloaded" or "never_loaded".
std::string resource_state(bool loading, bool partial, const std::array<std::uint64_t, 3>& resident,
                           std::uint64_t workers_ever_loaded);

class OcrRuntime {
 public:
  static constexpr const char* kManagedKind = "ocr_runtime";
  using Clock = std::chrono::steady_clock;

  OcrRuntime(std::shared_ptr<WorkStore> store, WorkerFactory factory, RuntimeSettings settings = {},
             std::function<Clock::time_point()> now = {},
             std::shared_ptr<acceleration::AccelerationChoice> acceleration = {});
  ~OcrRuntime();

  // Starts the scheduler thread; a second call does nothing.
  void start();
  // Cancels the root token and waits until running tasks have been settled and the scheduler
  // has ended.
  void shutdown();

  // One scheduler tick: settles finished work, takes and dispatches units, reclaims idle
  // workers. True when something was done. Tests call it directly.
  support::Result<bool> tick();
  // Blocks until no recognition task or worker start-up is running (tests).
  void wait_for_tasks();

  void set_settings(RuntimeSettings s);
  RuntimeSettings settings();
  // A new image concurrency, also the same one: the pool reconsiders its workers (a held start-up
  // failure is cleared).
  ResourceSnapshot set_image_concurrency(std::uint32_t n);
  ResourceSnapshot resource_snapshot();
  // A tick error: a busy database keeps the work ("waiting"), anything else stops dispatching.
  void report_error(const std::string& text);

  // Cancels all running work under a fresh root token, clears both errors and raises the generation.
  void restart();
  void clear_stop_error();
  // The acceleration preference the status reports; a change cancels running work.
  void set_acceleration(acceleration::Preference p);
  acceleration::AccelerationStatus acceleration_status();

  StatusRecord status();
  RuntimeView view();
  std::size_t resident_workers();
  std::size_t max_tasks_seen();

 private:
  struct InflightFile {
    WorkFile file;
    support::CancellationToken token;
    std::size_t next_unit = 0;
    std::size_t outstanding = 0;
  };
  struct Message {
    bool worker_ready = false;
    support::Result<std::shared_ptr<Worker>> worker = std::shared_ptr<Worker>();
    std::uint64_t generation = 0;
    support::Result<paddle::RecognizeOutcome> result = paddle::RecognizeOutcome{};
    std::int64_t file_id = 0;
    std::size_t unit = 0;
  };

  void scheduler_loop();
  support::Result<bool> dispatch(bool& worked);
  void post(Message m);
  void release_all_workers();
  void reclaim_idle(bool worked);
  void spawn(std::function<void()> body);
  InflightFile* find_file(std::int64_t id);

  std::shared_ptr<WorkStore> store_;
  WorkerFactory factory_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<acceleration::AccelerationChoice> acceleration_;
  ActiveDocuments active_;

  std::mutex mu_;  // everything below
  RuntimeSettings settings_;
  support::CancellationToken root_;
  std::string phase_ = "idle";
  std::optional<std::string> last_error_;
  std::optional<std::string> stop_error_;
  std::uint64_t generation_ = 0;
  bool loading_ = false;
  bool partial_ = false;
  bool adjusting_ = false;
  bool enabled_ = false;
  bool stopping_ = false;
  acceleration::Preference preference_ = acceleration::Preference::Auto;
  std::deque<Message> inbox_;
  std::size_t running_tasks_ = 0;
  std::size_t max_tasks_ = 0;
  std::uint64_t workers_loaded_ = 0;
  std::optional<std::int64_t> first_live_file_;  // as of the last tick
  std::condition_variable tasks_cv_;

  // Touched by the ticking thread only.
  std::vector<InflightFile> files_;
  std::vector<std::shared_ptr<Worker>> resident_;
  std::size_t in_flight_tasks_ = 0;
  std::optional<Clock::time_point> idle_since_;

  std::mutex tick_mu_;  // one tick at a time
  std::thread scheduler_;
  std::vector<std::thread> tasks_;
  bool started_ = false;
};

}  // namespace tessaro_lib::ocr::runtime
