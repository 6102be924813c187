#include "scanner/scan/run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cstdio>
#include <thread>

#include "database/pool.h"
#include "database/space_reserve.h"
#include "db_ops/directories.h"
#include "platform/process_cpus.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/scan/admission.h"
#include "scanner/scan/finish.h"
#include "scanner/scan/pre_count.h"
#include "scanner/scan/walk_progress.h"
#include "scoped_recovery/checkpoint.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::scan {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kPerfTarget = "perf";
constexpr int64_t kLeaseMs = 3'600'000;
constexpr auto kSampleInterval = std::chrono::milliseconds(100);
constexpr auto kCheckpointInterval = std::chrono::milliseconds(50);
// The longest a restart waits for readers in the writer's gap: longer than a second process's
// count of a million rows and its pause after it, under load.
constexpr auto kRestartPauseLimit = std::chrono::milliseconds(800);
// Each restart waits for the readers and copies the last batch back in the writer's pause: at
// 64 MB, a million files beside an outside reader tried 47 of them, the pauses ran past their
// share of the walk (8 s) and the log rose to 257 MB.
constexpr int64_t kRestartLogBytes = 96ll << 20;

int64_t wall_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}
int64_t wall_secs() { return wall_ms() / 1000; }

std::string strip_zeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string fixed(uint64_t whole, uint64_t frac, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu.%0*llu", static_cast<unsigned long long>(whole), digits,
                static_cast<unsigned long long>(frac));
  return strip_zeros(buf);
}

std::string two_decimals(double secs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  return buf;
}

// Everything the walk loop keeps for one run.
struct LoopState {
  ScanStats stats;
  uint32_t dirs_done = 0;
  std::vector<RangeFailure> pending_ranges;
  std::vector<ScanBatchEntry> batch;
  uint64_t batch_no = 0;
  uint32_t last_range_count = 0;
  uint32_t last_logged_written = 0;
  std::chrono::nanoseconds db_batch_elapsed{0};
  std::string current_path;
  SteadyClock::time_point last_sample_at;
  bool complete = true;
};

// The walk and the stat of its files run on a thread of their own, ahead of the batches' writes,
// through a bounded queue: the events arrive in the walk's order, so the outcome is the same.
class WalkAhead {
 public:
  struct Item {
    WalkEvent event;
  };

  explicit WalkAhead(SubtreeWalk& walk) : walk_(walk) {
    thread_ = std::thread([this] { produce(); });
  }
  ~WalkAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  std::optional<Item> next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || done_; });
    if (items_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (items_.size() + 1 == kCapacity) cv_.notify_all();
    return item;
  }

 private:
  // Room for a whole batch: the walk goes on while the loop reads the next batch's rows. Two batches
  // held twice the paths for no gain at 160,000 files; 2,000 made the cold scan 0.7 s slower.
  static constexpr size_t kCapacity = kScanBatchLimit;

  void produce() {
    try {
      while (auto ev = traverse_subtree(walk_)) {
        Item item{std::move(*ev)};
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return items_.size() < kCapacity || stop_; });
        if (stop_) return;
        items_.push_back(std::move(item));
        if (items_.size() == 1) cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lk(mu_);
      failure_ = std::current_exception();
    }
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  SubtreeWalk& walk_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stop_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

utils::path_utils::FileTimes times_of(const platform::EntryStat& st) {
  return utils::path_utils::file_times_from(st.size, st.modified_sec, st.birth_sec, st.changed_sec, st.accessed_sec);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000ull) return fixed(ns / 1'000'000'000ull, ns % 1'000'000'000ull, 9) + "s";
  if (ns >= 1'000'000ull) return fixed(ns / 1'000'000ull, ns % 1'000'000ull, 6) + "ms";
  if (ns >= 1'000ull) return fixed(ns / 1'000ull, ns % 1'000ull, 3) + "µs";
  return std::to_string(ns) + "ns";
}

std::string strip_verbatim_prefix(std::string_view text) {
  if (text.size() > 3 && text.substr(0, 4) == "\\\\?\\") return std::string(text.substr(4));
  return std::string(text);
}

std::string directory_scan_run_id(int64_t dir_id) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "scan-" + std::to_string(dir_id) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(ns < 0 ? 0 : ns);
}

constexpr int kIdentityConflictWaitsMs[] = {10, 50, 100, 250, 500, 1000};

namespace {

using AdmitRound = std::function<support::Result<BatchAdmission>()>;

// A batch through its admission rounds; `final_round` receives the admission of the last one.
support::Result<std::chrono::nanoseconds> write_batch_rounds(const AdmitRound& admit, int64_t dir_id,
                                                             std::vector<ScanBatchEntry>& batch, uint64_t batch_no,
                                                             ScanStats& stats, std::optional<int64_t> job_id,
                                                             bool last, BatchAdmission* final_round) {
  if (batch.empty()) return std::chrono::nanoseconds{0};
  const auto t0 = SteadyClock::now();
  if (batch.size() > kScanBatchLimit) return support::err("SCAN_BATCH_LIMIT_EXCEEDED");
  const size_t inputs = batch.size();
  BatchAdmission a;
  // Entries whose row's removal the index is still committing stay in the batch and go with the
  // next one, so that the row they would revive is free by then; the walk's last batch (or one
  // that would fill up with them) waits for that here.
  for (bool first = true; !batch.empty() && (first || last || batch.size() >= kScanBatchLimit / 2); first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A row that another writer (the live watcher) moved between the batch's look-up and its write
    // sends the batch round again with a fresh look-up, instead of failing the whole walk.
    // The waits let a burst of the watcher's own moves in the same folders pass.
    auto admitted = admit();
    for (int wait_ms : kIdentityConflictWaitsMs) {
      if (admitted.ok() || admitted.error().rfind("WINDOWS_FILE_IDENTITY_RETRY: candidates changed", 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      admitted = admit();
    }
    VX_TRY_ASSIGN(BatchAdmission one, std::move(admitted));
    stats.new_files = saturating_add(stats.new_files, one.new_files);
    stats.modified_files = saturating_add(stats.modified_files, one.modified_files);
    stats.unchanged_files = saturating_add(stats.unchanged_files, one.unchanged_files);
    a.new_files += one.new_files;
    a.lookup_pool_wait += one.lookup_pool_wait;
    a.lookup_elapsed += one.lookup_elapsed;
    a.seen_write_elapsed += one.seen_write_elapsed;
    std::vector<ScanBatchEntry> held;
    for (size_t i : one.held) {
      held.push_back(std::move(batch[i]));
      if (!held.back().held_since) held.back().held_since = SteadyClock::now();
    }
    batch = std::move(held);
    if (final_round) *final_round = std::move(one);
  }
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0);
  if (support::log::enabled(support::log::Level::Debug, kPerfTarget))
    VX_DEBUG(kPerfTarget,
             "[SCAN_BATCH_PERF] dir_id={} job_id={} batch={} inputs={} hits={} misses={} lookup_pool_wait={} "
             "lookup_elapsed={} seen_pool_wait=0ns seen_write_elapsed={} total_elapsed={}",
             dir_id, job_id ? "Some(" + std::to_string(*job_id) + ")" : std::string("None"), batch_no, inputs,
             inputs - batch.size() - a.new_files, a.new_files, format_duration(a.lookup_pool_wait),
             format_duration(a.lookup_elapsed), format_duration(a.seen_write_elapsed), format_duration(total));
  return total;
}

}  // namespace

support::Result<std::chrono::nanoseconds> commit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                            std::vector<ScanBatchEntry>& batch, uint64_t batch_no,
                                                            ScanStats& stats, std::optional<int64_t> job_id,
                                                            int64_t seen_at, bool last) {
  const AdmitRound admit = [&] { return admit_scan_batch(services, dir_id, batch, job_id, seen_at); };
  return write_batch_rounds(admit, dir_id, batch, batch_no, stats, job_id, last, nullptr);
}

support::Status flush_incomplete_ranges(const RangeRecorder& record, std::vector<RangeFailure>& ranges,
                                        ScanStats& stats, uint32_t& last_recorded) {
  if (ranges.empty()) return {};
  VX_TRY_ASSIGN(uint32_t count, record(ranges));
  // Ranges are counted once, however often they are recorded.
  const uint32_t base = stats.errors < last_recorded ? 0 : stats.errors - last_recorded;
  stats.errors = saturating_add(base, count);
  last_recorded = count;
  ranges.clear();
  return {};
}

ProgressSample make_progress_sample(uint32_t done, uint32_t offset, uint32_t total, const std::string& current_path,
                                    SteadyClock::time_point walk_started, const ScanStats& stats) {
  ProgressSample s;
  s.current_path = current_path;
  s.total_dirs = total == 0 ? 1 : total;
  s.elapsed_secs = std::chrono::duration<double>(SteadyClock::now() - walk_started).count();
  s.completed_dirs = std::min(saturating_add(done, offset), s.total_dirs - 1);
  if (s.completed_dirs != 0 && s.completed_dirs < s.total_dirs)
    s.estimated_remaining_secs = (s.total_dirs - s.completed_dirs) * (s.elapsed_secs / s.completed_dirs);
  s.processed_files = saturating_add(saturating_add(stats.new_files, stats.modified_files), stats.unchanged_files);
  s.errors = stats.errors;
  return s;
}

void renew_job_lease_if_due(ScanLedger& ledger, ScanContext& ctx, int64_t now_ms) {
  const int64_t since = now_ms >= ctx.last_renewal_ms ? now_ms - ctx.last_renewal_ms : 0;
  if (since <= 9999) return;
  const int64_t expiry = now_ms > INT64_MAX - kLeaseMs ? INT64_MAX : now_ms + kLeaseMs;
  if (ctx.run.own_lease) {
    if (ctx.run.parent_lease)
      (void)ledger.renew_child_and_parent_leases(*ctx.run.parent_lease, *ctx.run.own_lease, now_ms, expiry);
    else
      (void)ledger.renew_lease(*ctx.run.own_lease, now_ms, expiry);
  }
  ctx.last_renewal_ms = now_ms;
}

namespace {
// The count's threads follow the processors the process may run on, not the machine's.
unsigned pre_count_workers() {
  return counting_workers(static_cast<unsigned>(platform::usable_cpus()));
}
}  // namespace

DirectoryProgressPlan count_directories(const ScanRuntime& rt, ScanContext& ctx, const std::string& root) {
  if (!ctx.run.filter_cache) ctx.run.filter_cache = filter::build_scan_filter(root);
  return count_directories_parallel(rt.services.fs, filter_of(*ctx.run.filter_cache), root,
                                    pre_count_workers());
}

namespace {

// The batches' writes run on a thread of their own, one batch behind the walk loop, on one
// connection held for the walk. While a batch holds the write lock, the loop reads the next
// batch's stored rows on another connection: the look-up and the write overlap instead of taking
// turns. The write trusts that look-up only where nothing it did not see can have happened (see
// LookedUpAhead), and reads again inside its transaction otherwise.
class BatchPipeline {
 public:
  BatchPipeline(const ScanServices& services, int64_t dir_id, std::optional<int64_t> job_id, int64_t seen_at,
                BackgroundCheckpoint* checkpoint)
      : services_(services), dir_id_(dir_id), job_id_(job_id), seen_at_(seen_at), checkpoint_(checkpoint) {
    thread_ = std::thread([this] { run(); });
  }
  ~BatchPipeline() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  // Hands `batch` over once the batch before it is written (whose outcome this returns). Entries
  // that batch left waiting go first; what no longer fits stays in `batch`.
  support::Status submit(std::vector<ScanBatchEntry>& batch, uint64_t batch_no, ScanStats& stats,
                         std::chrono::nanoseconds& elapsed, bool last = false) {
    BatchLookupPtr lookup;
    uint64_t lookup_epoch = 0;
    const auto asked = SteadyClock::now();
    std::chrono::nanoseconds lookup_spent{0};
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !busy_ || job_locked_; });
      if (busy_) {
        lookup_epoch = lock_epoch_;
        lk.unlock();
        const auto looked = SteadyClock::now();
        if (!batch.empty() && batch.size() <= kScanBatchLimit) {
          // Optional, so it never waits for a connection: the write reads the rows itself.
          auto pooled = services_.pool->get(std::chrono::milliseconds(0));
          // A look-up that fails here is read again, and its error reported, by the write.
          if (pooled.ok()) {
            // With a small page cache: the batch's leaves are seldom read again, and a pooled
            // connection keeps what it cached (8 MB more of peak memory with the usual size).
            support::sqlite::Connection& c = pooled->get();
            const database::ScopedSetting small_cache(c, "cache_size", database::kRandomReadCacheKiB);
            auto l = look_up_scan_batch(c, *services_.fs, dir_id_, batch);
            if (l.ok()) lookup = std::move(*l);
          }
        }
        lookup_spent = SteadyClock::now() - looked;
        lk.lock();
      }
      cv_.wait(lk, [&] { return !busy_; });
    }
    // The look-up read ahead is the loop's own work, not a wait.
    waited_ += SteadyClock::now() - asked - lookup_spent;
    if (!first_handed_) first_handed_ = SteadyClock::now();
    VX_TRY(collect(stats, elapsed));
    if (!carried_.empty()) {
      // The look-up did not cover these.
      lookup.reset();
      std::vector<ScanBatchEntry> next = std::exchange(carried_, {});
      const size_t take = std::min(kScanBatchLimit - next.size(), batch.size());
      for (size_t i = 0; i < take; ++i) next.push_back(std::move(batch[i]));
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(take));
      job_.entries = std::move(next);
    } else {
      job_.entries = std::exchange(batch, {});
    }
    if (lookup && (final_epoch_ != lookup_epoch || previous_.moved_rows)) lookup.reset();
    job_.lookup = std::move(lookup);
    job_.batch_no = batch_no;
    job_.last = last;
    // Freed once the writer has the next batch, not on the way to it.
    const BatchLookupPtr spent = std::move(spent_lookup_);
    {
      std::lock_guard lk(mu_);
      busy_ = true;
      job_locked_ = false;
    }
    cv_.notify_all();
    return {};
  }

  // Whether the last written batch left entries waiting (once it is drained).
  bool carrying() const { return !carried_.empty(); }

  // For the walk's timings, once drained: when the first batch went to the writer, the writer's
  // time between batches waiting for the walk, and the walk's time waiting for the writer.
  std::optional<SteadyClock::time_point> first_handed() const { return first_handed_; }
  std::chrono::nanoseconds writer_idle() {
    std::lock_guard lk(mu_);
    return idle_;
  }
  std::chrono::nanoseconds walk_waited() const { return waited_; }

  // Waits for the batch in flight.
  support::Status drain(ScanStats& stats, std::chrono::nanoseconds& elapsed) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !busy_; });
    }
    return collect(stats, elapsed);
  }

 private:
  struct Job {
    std::vector<ScanBatchEntry> entries;
    BatchLookupPtr lookup;
    uint64_t batch_no = 0;
    bool last = false;
  };

  support::Status collect(ScanStats& stats, std::chrono::nanoseconds& elapsed) {
    stats.new_files = saturating_add(stats.new_files, delta_.new_files);
    stats.modified_files = saturating_add(stats.modified_files, delta_.modified_files);
    stats.unchanged_files = saturating_add(stats.unchanged_files, delta_.unchanged_files);
    delta_ = {};
    elapsed += std::exchange(elapsed_, std::chrono::nanoseconds{0});
    // Thrown on the writer thread, thrown again here: the walk ends the way it did when it wrote
    // its batches itself.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!error_.ok()) return std::exchange(error_, support::Status{});
    return {};
  }

  void locked() {
    {
      std::lock_guard lk(mu_);
      ++lock_epoch_;
      job_locked_ = true;
      round_epoch_ = lock_epoch_;
    }
    cv_.notify_all();
  }

  void run() {
    std::optional<database::PooledConnection> conn;
    // Held for the walk: set back after each batch, the cache's pages went and the next batch read
    // them again. Declared after the connection, so set back before it goes back to the pool.
    std::optional<ScanConnectionSettings> settings;
    std::optional<SteadyClock::time_point> written_at;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return busy_ || stop_; });
        if (stop_ && !busy_) return;
        if (written_at) idle_ += SteadyClock::now() - *written_at;
      }
      try {
        write_job(conn, settings);
      } catch (...) {
        failure_ = std::current_exception();
        settings.reset();
        conn.reset();
      }
      {
        std::lock_guard lk(mu_);
        busy_ = false;
        written_at = SteadyClock::now();
      }
      cv_.notify_all();
    }
  }

  void write_job(std::optional<database::PooledConnection>& conn, std::optional<ScanConnectionSettings>& settings) {
    if (!conn) {
      auto pooled = services_.pool->get();
      if (!pooled.ok()) {
        error_ = std::move(pooled).take_error();
        return;
      }
      conn.emplace(std::move(*pooled));
      // The log's file keeps its length (at most twice the bound) until the walk ends: emptied at
      // each restart, it took the writer 80-150 ms a time and grew again from nothing.
      settings.emplace(conn->get(), ScanCache::ForBatches, 2 * kRestartLogBytes);
    } else {
      settings->fit_cache();
    }
    bool ahead_used = false;
    const auto on_locked = [this] { locked(); };
    const AdmitRound admit = [&]() -> support::Result<BatchAdmission> {
      LookedUpAhead ahead{nullptr, std::nullopt, nullptr, on_locked};
      if (job_.lookup && !std::exchange(ahead_used, true)) {
        ahead.lookup = job_.lookup.get();
        ahead.version = previous_.locked_version;
        ahead.written_keys = &previous_.keys;
      }
      return admit_scan_batch_on(conn->get(), *services_.fs, dir_id_, job_.entries, job_id_, seen_at_, ahead);
    };
    BatchAdmission final_round;
    // Between two batches is the only gap this thread leaves in the write lock.
    if (checkpoint_) checkpoint_->pause_for_restart(conn->get(), kRestartPauseLimit);
    auto written = write_batch_rounds(admit, dir_id_, job_.entries, job_.batch_no, delta_, job_id_, job_.last,
                                      &final_round);
    // Freed by the loop: at a million files, freeing the rows took this thread 0.3 s of its writes.
    spent_lookup_ = std::move(job_.lookup);
    if (!written.ok()) {
      error_ = std::move(written).take_error();
      // The connection goes back: a failed batch ends the walk.
      settings.reset();
      conn.reset();
      return;
    }
    elapsed_ = *written;
    previous_ = std::move(final_round);
    {
      std::lock_guard lk(mu_);
      final_epoch_ = round_epoch_;
    }
    carried_ = std::move(job_.entries);
    job_.entries.clear();
  }

  const ScanServices& services_;
  int64_t dir_id_;
  std::optional<int64_t> job_id_;
  int64_t seen_at_;
  BackgroundCheckpoint* checkpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool busy_ = false;
  bool job_locked_ = false;
  uint64_t lock_epoch_ = 0, round_epoch_ = 0, final_epoch_ = 0;
  // Written by the writer while busy_, read by the loop once it is not.
  Job job_;
  BatchLookupPtr spent_lookup_;
  BatchAdmission previous_;
  ScanStats delta_;
  std::chrono::nanoseconds elapsed_{0};
  support::Status error_;
  std::exception_ptr failure_;
  std::vector<ScanBatchEntry> carried_;
  std::optional<SteadyClock::time_point> first_handed_;
  std::chrono::nanoseconds idle_{0}, waited_{0};
  std::thread thread_;
};

// What differs between a job's walk and the in-process walk of one directory.
struct LoopSetup {
  std::string root;
  int64_t dir_id = 0;
  uint32_t total = 1;
  uint32_t offset = 0;
  bool label_by_id = false;
  std::optional<int64_t> job_id;  // batches mark their rows seen by it
  RangeRecorder record;
  std::function<void()> before_sample;
};

class WalkLoop {
 public:
  WalkLoop(const ScanRuntime& rt, std::optional<gitignore::GitignoreContext>& filter_cache, ScanProgressSink& sink,
           LoopSetup setup)
      : rt_(rt), filter_cache_(filter_cache), sink_(sink), s_(std::move(setup)) {
    if (s_.total == 0) s_.total = 1;
  }

  support::Result<ScanStats> run() {
    const auto started = SteadyClock::now();
    const int64_t dir_id = s_.dir_id;
    st_.pending_ranges.reserve(kRangeFlushThreshold);
    st_.batch.reserve(kScanBatchLimit);
    const int64_t seen = wall_secs();
    walk_started_ = SteadyClock::now();
    st_.last_sample_at = walk_started_;
    sample();
    if (!filter_cache_) filter_cache_ = filter::build_scan_filter(s_.root);
    SubtreeWalk walk(rt_.services.fs, filter_of(*filter_cache_), s_.root);
    bool first_file = true;
    std::optional<BackgroundCheckpoint> checkpoint(std::in_place, rt_.services.pool, kCheckpointInterval,
                                                   kRestartLogBytes);
    pipeline_.emplace(rt_.services, dir_id, s_.job_id, seen, &*checkpoint);
    // A walk that stops early leaves no batch being written behind it.
    struct EndWrites {
      std::optional<BatchPipeline>& p;
      ~EndWrites() { p.reset(); }
    } end_writes{pipeline_};
    std::optional<WalkAhead> ahead(std::in_place, walk);
    while (auto item = ahead->next()) {
      const WalkEvent* ev = &item->event;
      if (st_.pending_ranges.size() >= kRangeFlushThreshold) VX_TRY(flush());
      if (std::holds_alternative<DirectoryVisited>(*ev)) {
        st_.dirs_done = saturating_add(st_.dirs_done, 1);
        if (st_.dirs_done == 1 || st_.dirs_done >= s_.total || due()) {
          sample();
          st_.last_sample_at = SteadyClock::now();
        }
      } else if (auto* f = std::get_if<FileFound>(&*ev)) {
        st_.stats.total_files = saturating_add(st_.stats.total_files, 1);
        st_.current_path = support::text::utf8_lossy(f->path);
        if (first_file || due()) {
          sample();
          st_.last_sample_at = SteadyClock::now();
        }
        first_file = false;
        const std::string entry_path = strip_verbatim_prefix(st_.current_path);
        const auto& meta = f->stat;
        const auto* stat = std::get_if<platform::EntryStat>(&meta);
        if (!stat || stat->kind != platform::EntryKind::Regular) {
          // Gone, or no longer a regular file, between listing and reading.
          const std::string why = stat ? "not a regular file" : std::get<platform::OsError>(meta).message;
          VX_DEBUG(kLogTarget, "[SCOPED_RECOVERY] metadata unavailable path={}: {}", entry_path, why);
          st_.pending_ranges.push_back(
              RangeFailure{entry_path, "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt});
          st_.complete = false;
          continue;
        }
        st_.batch.push_back(ScanBatchEntry{entry_path, times_of(*stat), std::make_pair(stat->device, stat->inode)});
        if (st_.batch.size() >= kScanBatchLimit) {
          VX_TRY(commit());
          sample();
          const uint32_t written = saturating_add(st_.stats.new_files, st_.stats.modified_files);
          if (written - st_.last_logged_written > 999) {
            VX_INFO(kLogTarget,
                    "[SCANNER] Intermediate Lumbra commit deferred to FTS: {} files written since last checkpoint.",
                    written - st_.last_logged_written);
            st_.last_logged_written = written;
          }
        }
      } else if (auto* inc = std::get_if<Incomplete>(&*ev)) {
        st_.pending_ranges.push_back(inc->range);
        st_.complete = false;
      } else if (auto* bad = std::get_if<InvalidNames>(&*ev)) {
        st_.stats.errors = saturating_add(st_.stats.errors, bad->count);
        st_.complete = false;
      }
    }
    ahead.reset();
    const auto walk_ended = SteadyClock::now();
    const auto walk_elapsed = walk_ended - walk_started_;
    VX_TRY(flush());
    sample();
    VX_TRY(finish_batches());
    const auto written = SteadyClock::now();
    const auto first_handed = pipeline_->first_handed();
    const auto writer_idle = pipeline_->writer_idle();
    const auto walk_waited = pipeline_->walk_waited();
    pipeline_.reset();
    sample();
    checkpoint.reset();
    const auto stopped = SteadyClock::now();
    touch_directory_last_scan(*rt_.services.pool, dir_id);
    sample();
    VX_DEBUG(kLogTarget, "[SCANNER] Lumbra save deferred to FTS after scan completion");
    VX_INFO(kLogTarget, "[SCANNER] Traversal ended: total={}, new={}, unchanged={}, errors={}, elapsed={}s",
            st_.stats.total_files, st_.stats.new_files, st_.stats.unchanged_files, st_.stats.errors,
            two_decimals(std::chrono::duration<double>(SteadyClock::now() - started).count()));
    VX_DEBUG(kPerfTarget, "[SCAN_PERF] dir_id={} walk_elapsed={} db_batch_elapsed={}", dir_id,
             format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(walk_elapsed)),
             format_duration(st_.db_batch_elapsed));
    const auto touched = SteadyClock::now();
    const uint32_t version = rt_.current_dict_version ? rt_.current_dict_version() : 0;
    auto queued = queue_dictionary_reindex(*rt_.services.pool, dir_id, version);
    if (!queued.ok())
      VX_WARN(kLogTarget, "[SCANNER] Failed to trigger incremental FTS rebuild: {}", queued.error());
    else if (*queued > 0)
      VX_INFO(kLogTarget, "[SCANNER] Triggered incremental FTS rebuild for {} existing files.", *queued);
    const auto reindexed = SteadyClock::now();
    // Only the files this walk saw: the rest of the table is other folders' and other jobs'.
    log_scan_diagnostics(*rt_.services.pool, s_.job_id, st_.stats.total_files);
    if (support::log::enabled(support::log::Level::Debug, kPerfTarget)) {
      const auto since = [&](SteadyClock::time_point from, SteadyClock::time_point to) {
        return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from));
      };
      VX_DEBUG(kPerfTarget,
               "[SCAN_PERF] dir_id={} first_batch_after={} walk_end_after={} last_write_after={} writer_idle={} "
               "walk_waited={} writes_end_elapsed={} touch_elapsed={} reindex_elapsed={} diagnostics_elapsed={}",
               dir_id, first_handed ? since(started, *first_handed) : std::string("none"), since(started, walk_ended),
               since(started, written), format_duration(writer_idle), format_duration(walk_waited),
               since(written, stopped), since(stopped, touched), since(touched, reindexed),
               since(reindexed, SteadyClock::now()));
    }
    return st_.stats;
  }

 private:
  bool due() const { return SteadyClock::now() - st_.last_sample_at >= kSampleInterval; }

  void sample() {
    ProgressSample p = make_progress_sample(st_.dirs_done, s_.offset, s_.total, st_.current_path, walk_started_, st_.stats);
    if (s_.label_by_id)
      p.directory = s_.dir_id;
    else
      p.directory = s_.root;
    if (s_.before_sample) s_.before_sample();
    (void)sink_.report(p);
  }

  support::Status flush() {
    return flush_incomplete_ranges(s_.record, st_.pending_ranges, st_.stats, st_.last_range_count);
  }

  support::Status commit() {
    ++st_.batch_no;
    return pipeline_->submit(st_.batch, st_.batch_no, st_.stats, st_.db_batch_elapsed);
  }

  // The walk's last entries, and those the batch before left waiting, until every one is written.
  support::Status finish_batches() {
    for (;;) {
      VX_TRY(pipeline_->drain(st_.stats, st_.db_batch_elapsed));
      if (st_.batch.empty() && !pipeline_->carrying()) return {};
      ++st_.batch_no;
      VX_TRY(pipeline_->submit(st_.batch, st_.batch_no, st_.stats, st_.db_batch_elapsed, true));
    }
  }

  const ScanRuntime& rt_;
  std::optional<gitignore::GitignoreContext>& filter_cache_;
  ScanProgressSink& sink_;
  LoopSetup s_;
  LoopState st_;
  SteadyClock::time_point walk_started_;
  std::optional<BatchPipeline> pipeline_;
};

// The job's end under its lease. A disk that filled can refuse that record too, most often
// after the walk failed for the same reason: the reserve's room is given back for it and the
// record tried once more, so the job does not stay "running" until space returns.
support::Status record_job_end(const ScanRuntime& rt, ScanContext& ctx, const std::optional<ScanStats>& stats,
                               const std::optional<std::string>& error) {
  auto finished = rt.ledger->finish_scan_job(ctx, stats, error);
  if (finished.ok() || !finished.error_info().is_full() || !rt.reserve) return finished;
  if (!rt.reserve->release()) return finished;
  VX_WARN(kLogTarget, "[SCANNER] The disk is full: reserved space given back to record the end of job {}",
          ctx.claim.job_id);
  return rt.ledger->finish_scan_job(ctx, stats, error);
}

// After the walk: the marker, the finish under the lease, then the orphans.
support::Result<ScanStats> complete_directory_job(const ScanRuntime& rt, ScanContext& ctx,
                                                  const support::Result<ScanStats>& walk, bool walked_now) {
  const int64_t dir_id = ctx.dir_id.value_or(0);
  std::optional<std::string> checkpoint_error;
  const auto t_marker = SteadyClock::now();
  if (walked_now && walk.ok()) {
    auto c = rt.ledger->record_completed_walk(ctx.claim, *walk);
    if (!c.ok()) checkpoint_error = c.error();
  }
  const auto t_end = SteadyClock::now();
  auto finished = walk.ok() ? record_job_end(rt, ctx, *walk, std::nullopt)
                            : record_job_end(rt, ctx, std::nullopt, walk.error());
  VX_DEBUG(kPerfTarget, "[SCAN_PERF] dir_id={} progress_plan_elapsed={} marker_elapsed={} job_end_elapsed={}", dir_id,
           format_duration(ctx.progress_plan_elapsed),
           format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(t_end - t_marker)),
           format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t_end)));
  if (!walk.ok()) {
    if (!finished.ok()) return support::err(walk.error() + "; scan job finalize failed: " + finished.error());
    return support::err(walk.error());
  }
  if (!finished.ok()) {
    if (checkpoint_error)
      return support::err("checkpoint persistence failed: " + *checkpoint_error +
                          "; finalization failed: " + finished.error());
    return support::err(finished.error());
  }
  if (checkpoint_error)
    VX_INFO(kLogTarget, "[SCANNER] Traversal checkpoint recovered by terminal commit: dir_id={}, original_error={}",
            dir_id, *checkpoint_error);
  const auto t0 = SteadyClock::now();
  auto settled = rt.ledger->settle_orphan_adoption(ctx.claim);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0);
  if (!settled.ok()) {
    VX_WARN(kLogTarget,
            "[SCANNER] Failed to enqueue durable orphan candidates: job_id={}, dir_id={}, elapsed={}, error={}",
            ctx.claim.job_id, dir_id, format_duration(elapsed), settled.error());
    return support::err(settled.error());
  }
  VX_DEBUG(kPerfTarget, "[SCAN_PERF] dir_id={} orphan_enqueue_elapsed={} enqueued={}", dir_id,
           format_duration(elapsed), *settled);
  return *walk;
}

}  // namespace

support::Result<ScanStats> run_directory_scan_job(const ScanRuntime& rt, ScanContext& ctx,
                                                  std::optional<DirectoryProgressPlan> prior_plan,
                                                  ScanProgressSink& sink) {
  if (!ctx.dir_id) return support::err("SCAN_JOB_DIRECTORY_MISSING");
  if (!ctx.root_path) return support::err("SCAN_JOB_PATH_MISSING");
  if (!rt.ledger || !rt.services.pool || !rt.services.fs) return support::err("SCAN_RUNTIME_INCOMPLETE");
  const std::string root = support::text::utf8_lossy(*ctx.root_path);
  rt.ledger->remember_active_job(ctx.claim.job_id);
  if (rt.record_scan_generation) rt.record_scan_generation(*ctx.dir_id, ctx.claim.generation);
  // A job that cannot reserve room, or read or clear its walk progress, ends failed: left running
  // it would hold its directory ("ACTIVE_SCAN_JOB") until the next start.
  auto fail_job = [&](const std::string& error) -> support::Error {
    auto finished = record_job_end(rt, ctx, std::nullopt, error);
    if (!finished.ok()) return support::err(error + "; scan job finalize failed: " + finished.error());
    return support::err(error);
  };
  if (rt.reserve) {
    auto held = rt.reserve->refill();
    if (!held.ok()) {
      VX_WARN(kLogTarget, "[SCANNER] No space reserved to record the end of job {}: {}", ctx.claim.job_id, held.error());
    } else if (!*held) {
      // The disk is still full: a walk would take the room given back to an earlier job's end and
      // leave this one unrecorded, so it ends failed now.
      VX_WARN(kLogTarget, "[SCANNER] No room on the disk to reserve for job {}: it ends failed without walking",
              ctx.claim.job_id);
      return fail_job("database or disk is full");
    }
  }

  const auto started = SteadyClock::now();
  // The caller has drained the full-text engine; without its plan the count runs here.
  const DirectoryProgressPlan plan = prior_plan ? *prior_plan : count_directories(rt, ctx, root);
  ctx.progress_plan_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started);

  auto marker = read_completed_walk(*rt.services.pool, ctx.claim);
  if (!marker.ok()) return fail_job(marker.error());
  if (*marker) return complete_directory_job(rt, ctx, **marker, false);
  if (auto cleared = clear_walk_progress(*rt.services.pool, ctx.claim); !cleared.ok()) return fail_job(cleared.error());
  VX_DEBUG(kLogTarget, "[SCANNER] Scanning: {} (id={})", root, *ctx.dir_id);

  if (!refresh_gitignore_observation(root).ok()) {
    RangeFailure r = io_unavailable_range(root, "rules");
    r.reason_code = "GITIGNORE_UNAVAILABLE";
    auto recorded = record_incomplete_ranges(*rt.services.pool, ctx.claim, {r});
    if (!recorded.ok()) return complete_directory_job(rt, ctx, support::err(recorded.error()), true);
    // Nothing was scanned: the recorded range is what the job reports, so it does not pass
    // for a clean success.
    ScanStats empty;
    empty.errors = *recorded;
    return complete_directory_job(rt, ctx, empty, true);
  }
  VX_DEBUG(kLogTarget, "[SCANNER] Directory progress plan for {}: total_dirs={}, complete={}", root, plan.total_dirs,
           plan.complete);
  LoopSetup setup;
  setup.root = root;
  setup.dir_id = *ctx.dir_id;
  setup.total = ctx.all_scan ? ctx.all_scan->total : plan.total_dirs;
  setup.offset = ctx.all_scan ? ctx.all_scan->offset : 0;
  setup.label_by_id = ctx.all_scan.has_value();
  setup.job_id = ctx.claim.job_id;
  setup.record = [&](const std::vector<RangeFailure>& r) {
    return record_incomplete_ranges(*rt.services.pool, ctx.claim, r);
  };
  setup.before_sample = [&] { renew_job_lease_if_due(*rt.ledger, ctx, wall_ms()); };
  WalkLoop loop(rt, ctx.run.filter_cache, sink, std::move(setup));
  auto walked = loop.run();
  return complete_directory_job(rt, ctx, walked, true);
}

}  // namespace tessaro_lib::scanner::scan

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

support::Result<JobClaim> start_directory_scan_job(const ScanRuntime& rt, int64_t dir_id, const std::string& root) {
  VX_TRY_ASSIGN(auto pooled, rt.services.pool->get());
  sql::Connection& c = pooled.get();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  auto scoped = sql::query_i64(c, "SELECT id FROM scan_jobs WHERE dir_id = ?1 AND kind = 'scoped_subtree_resync' AND "
                                  "status = 'running' LIMIT 1",
                               {dir_id});
  if (scoped.ok())
    return support::err("SCOPED_SCAN_BARRIER|dir_id=" + std::to_string(dir_id) + "|job_id=" + std::to_string(*scoped));
  if (!scoped.error_info().is_no_rows()) return std::move(scoped).take_error();
  VX_TRY_ASSIGN(auto holder, sql::connection_query_row<std::optional<int64_t>>(
                                 c, "SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {dir_id},
                                 [](sql::Statement& st) { return st.get_opt_i64(0); }));
  const int64_t now = wall_secs();
  if (holder) {
    if (rt.is_active_job && rt.is_active_job(*holder))
      return support::err("ACTIVE_SCAN_JOB|dir_id=" + std::to_string(dir_id) + "|job_id=" + std::to_string(*holder));
    VX_TRY(scan_job_ledger::recover_directory_barrier(c, dir_id, *holder, now, "canceled", "recovered_before_new_scan"));
  }
  const std::string dedupe = "scan_directory:" + std::to_string(dir_id);
  VX_TRY(c.execute("UPDATE scan_jobs SET status = 'canceled', phase = 'recovered', last_error = 'recovered_before_new_scan',"
                   " completed_at = ?2, updated_at = ?2 WHERE dedupe_key = ?1 AND status IN ('queued', 'running', 'stale')",
                   {dedupe, now}));
  VX_TRY_ASSIGN(int64_t bumped, c.execute("UPDATE scan_directories SET current_generation = current_generation + 1 "
                                          "WHERE id = ?1 AND active_scan_job_id IS NULL",
                                          {dir_id}));
  if (bumped != 1) return support::err("SCAN_DIRECTORY_NOT_FOUND_OR_BUSY|dir_id=" + std::to_string(dir_id));
  VX_TRY_ASSIGN(int64_t generation,
                sql::query_i64(c, "SELECT current_generation FROM scan_directories WHERE id = ?1", {dir_id}));
  VX_TRY(c.execute("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, status,"
                   " phase, generation, created_at, updated_at, started_at) VALUES (?1, ?2, 'directory_scan', 'directory',"
                   " ?3, ?4, ?5, 'running', 'scanning', ?6, ?7, ?7, ?7)",
                   {directory_scan_run_id(dir_id), dedupe, dir_id, root, strip_verbatim_prefix(root), generation, now}));
  const int64_t job = c.last_insert_rowid();
  VX_TRY(c.execute("UPDATE scan_directories SET active_scan_job_id = ?1 WHERE id = ?2 AND active_scan_job_id IS NULL",
                   {job, dir_id}));
  VX_TRY(tx.commit());
  if (rt.remember_active_job) rt.remember_active_job(job);
  if (rt.record_scan_generation) rt.record_scan_generation(dir_id, generation);
  return JobClaim{job, dir_id, generation};
}

support::Result<ScanStats> scan_directory_in_process(const ScanRuntime& rt, ScanContext& ctx,
                                                     const InProcessRequest& request, ScanProgressSink& sink) {
  if (!request.directory) return support::err("SCAN_JOB_DIRECTORY_MISSING");
  if (!rt.services.pool || !rt.services.fs) return support::err("SCAN_RUNTIME_INCOMPLETE");
  const std::string root = support::text::utf8_lossy(request.directory->path);
  const int64_t dir_id = request.directory->id;
  VX_TRY_ASSIGN(const JobClaim claim, start_directory_scan_job(rt, dir_id, root));
  const DirectFinishSteps steps{scan_job_ledger::hand_off_incomplete_ranges, rt.forget_active_job};
  const DirectoryScanBarrier barrier{claim.job_id, dir_id, claim.generation};
  // The job's end and its barrier release; a walk error is the job's error.
  auto finish = [&](const support::Result<ScanStats>& walk, bool walked_now) -> support::Result<ScanStats> {
    std::optional<std::string> persisted;
    if (walk.ok() && walked_now) {
      auto m = sqlite_retry::retry_on_busy("SCANNER", "finish scan job", [&]() -> support::Status {
        VX_TRY_ASSIGN(auto c, rt.services.pool->get());
        return scoped_recovery::record_completed_walk(c.get(), claim, *walk);
      });
      if (!m.ok()) persisted = m.error();
    }
    auto done = sqlite_retry::retry_on_busy("SCANNER", "finish scan job", [&] {
      return walk.ok() ? finish_directory_scan_job(*rt.services.pool, barrier, *walk, std::nullopt, steps)
                       : finish_directory_scan_job(*rt.services.pool, barrier, std::nullopt, walk.error(), steps);
    });
    if (!walk.ok()) {
      if (!done.ok()) return support::err(walk.error() + "; scan job finalize failed: " + done.error());
      return support::err(walk.error());
    }
    if (!done.ok()) {
      if (persisted)
        return support::err("checkpoint persistence failed: " + *persisted + "; finalization failed: " + done.error());
      return support::err(done.error());
    }
    if (persisted)
      VX_INFO(kLogTarget, "[SCANNER] Traversal checkpoint recovered by terminal commit: dir_id={}, original_error={}",
              dir_id, *persisted);
    return *walk;
  };
  auto marker = read_completed_walk(*rt.services.pool, claim);
  if (!marker.ok()) return finish(support::err(marker.error()), false);
  if (*marker) return finish(**marker, false);
  if (auto cleared = clear_walk_progress(*rt.services.pool, claim); !cleared.ok())
    return finish(support::err(cleared.error()), false);
  VX_DEBUG(kLogTarget, "[SCANNER] Scanning: {} (id={})", root, dir_id);
  if (!refresh_gitignore_observation(root).ok()) {
    RangeFailure r = io_unavailable_range(root, "rules");
    r.reason_code = "GITIGNORE_UNAVAILABLE";
    auto recorded = record_incomplete_ranges(*rt.services.pool, claim, {r});
    if (!recorded.ok()) return finish(support::err(recorded.error()), true);
    // Nothing was read: the job ends with errors, never as a clean success.
    ScanStats none;
    none.errors = *recorded;
    return finish(none, true);
  }
  LoopSetup setup;
  setup.root = root;
  setup.dir_id = dir_id;
  setup.total = request.run_total;
  setup.offset = request.offset;
  setup.label_by_id = true;
  setup.job_id = claim.job_id;
  setup.record = [&](const std::vector<RangeFailure>& ranges) {
    return record_incomplete_ranges(*rt.services.pool, claim, ranges);
  };
  WalkLoop loop(rt, ctx.run.filter_cache, sink, std::move(setup));
  return finish(loop.run(), true);
}

support::Result<std::vector<records::ScanResult>> scan_all_managed_directories(const ScanRuntime& rt,
                                                                               ScanContext& ctx,
                                                                               ScanProgressSink& sink) {
  if (!rt.services.pool || !rt.services.fs) return support::err("SCAN_RUNTIME_INCOMPLETE");
  std::vector<db_ops::ScanDirectory> dirs;
  {
    VX_TRY_ASSIGN(auto pooled, rt.services.pool->get());
    VX_TRY_ASSIGN(dirs, db_ops::list_scan_directories(pooled.get()));
  }
  std::erase_if(dirs, [](const db_ops::ScanDirectory& d) { return !d.enabled; });
  auto slots = sqlite_retry::acquire_write_slots(rt.watcher_gate);
  struct SlotRelease {
    sqlite_retry::WriteSlots& s;
    ~SlotRelease() { sqlite_retry::drop_write_slots(s); }
  } release{slots};

  // Counts run beside the drain. Each root has a filter of its own: the shared ignore state may
  // not know a root added since start-up, and another root's context refuses this one's paths.
  std::vector<std::optional<gitignore::GitignoreContext>> filters(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i)
    filters[i] = ctx.run.filter_cache ? *ctx.run.filter_cache : filter::build_scan_filter(dirs[i].path);
  const auto count_root = [&](size_t i, const gitignore::GitignoreContext& filter) {
    return count_directories_parallel(rt.services.fs, filter_of(filter), dirs[i].path,
                                      pre_count_workers());
  };
  std::vector<std::optional<PreCountThread>> counters;
  counters.reserve(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i)
    counters.push_back(start_pre_count([&count_root, i, snapshot = *filters[i]] { return count_root(i, snapshot); }));
  auto drained = rt.drain_and_request ? rt.drain_and_request() : support::Status();
  if (!drained.ok()) {
    for (auto& t : counters)
      if (t && t->thread.joinable()) t->thread.join();
    return std::move(drained).take_error();
  }
  const std::vector<DirectoryProgressPlan> plans =
      collect_pre_counts(dirs.size(), counters, [&](size_t i) { return count_root(i, *filters[i]); });

  uint32_t total = 0;
  for (const auto& p : plans) total = saturating_add(total, p.total_dirs);
  if (total == 0) total = 1;
  std::vector<records::ScanResult> results;
  uint32_t offset = 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    ScanContext one;
    one.run.filter_cache = filters[i];
    auto stats = scan_directory_in_process(rt, one, InProcessRequest{&dirs[i], plans[i], offset, total}, sink);
    records::ScanResult r;
    r.directory_id = dirs[i].id;
    r.directory_path = dirs[i].path;
    if (stats.ok()) {
      r.success = true;
      r.stats = *stats;
    } else {
      r.error = stats.error();
      r.stats.errors = 1;
    }
    results.push_back(std::move(r));
    offset = saturating_add(offset, plans[i].total_dirs);
  }
  return results;
}

}  // namespace tessaro_lib::scanner::scan
