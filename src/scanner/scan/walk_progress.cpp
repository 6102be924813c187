#include "scanner/scan/walk_progress.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/task_writer.h"
#include "platform/process_cpus.h"
#include "scanner/scan/walk.h"
#include "exclusion/gitignore.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

support::Result<uint32_t> record_incomplete_ranges(database::DbPool& pool, const JobClaim& job,
                                                   const std::vector<RangeFailure>& ranges) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::record_incomplete_ranges_tx(pooled.get(), job, ranges);
}

support::Result<std::optional<ScanStats>> read_completed_walk(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::load_completed_walk(pooled.get(), job);
}

support::Status clear_walk_progress(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::clear_walk_progress_tx(pooled.get(), job);
}

void touch_directory_last_scan(database::DbPool& pool, int64_t dir_id) {
  auto pooled = pool.get();
  if (!pooled.ok()) return;
  (void)db_ops::touch_last_scan_at(pooled->get(), dir_id);
}

support::Status refresh_gitignore_observation(const std::string& root) {
  watcher::observe_gitignore_change();
  auto r = gitignore::read_rule_file(root);
  if (auto* e = std::get_if<gitignore::RuleSourceError>(&r)) {
    VX_WARN(kLogTarget, "[SCANNER] Failed to refresh Git ignore observation: {}", e->display());
    return support::err("GITIGNORE_UNAVAILABLE");
  }
  return {};
}

}  // namespace tessaro_lib::scanner::scan

namespace tessaro_lib::scanner::scan {

namespace {
int64_t database_bytes(sql::Connection& conn) {
  return sql::query_i64(conn, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()").value_or(0);
}
}  // namespace

// A batch of four thousand files dirties a leaf of every index per file, 7-13 MB of pages between
// 100,000 and a million files, with the interior pages on top. The pool's usual 8 MB spilled dirty
// pages to the log before the commit (31,000 pages in the first 300,000 files of a cold scan),
// which wrote them twice; a cache of a quarter of the database holds them, up to 64 MB.
int64_t scan_cache_kib(int64_t database_bytes) {
  return std::clamp<int64_t>(database_bytes / 4096, -database::kPooledCacheKiB, database::kBulkCacheKiB);
}

// Set back, the cache's pages go: the pooled connection keeps no more than before. Readers keep
// the pool's cache as it is.
ScanConnectionSettings::ScanConnectionSettings(sql::Connection& conn, ScanCache cache,
                                               std::optional<std::int64_t> log_file_bytes)
    : conn_(conn), checkpoint_pages_(conn, "wal_autocheckpoint", database::kBulkCheckpointPages) {
  if (log_file_bytes) log_file_limit_.emplace(conn, "journal_size_limit", *log_file_bytes);
  if (cache != ScanCache::ForBatches) return;
  auto before = sql::query_i64(conn_, "PRAGMA cache_size");
  if (!before.ok()) return;
  cache_before_ = *before;
  cache_now_ = *before;
  fit_cache();
}

void ScanConnectionSettings::fit_cache() {
  if (!cache_before_) return;
  const int64_t wanted = -scan_cache_kib(database_bytes(conn_));
  // Negative sizes are KiB: the more negative, the larger.
  if (wanted >= cache_now_) return;
  if (conn_.execute_batch("PRAGMA cache_size=" + std::to_string(wanted)).ok()) cache_now_ = wanted;
}

ScanConnectionSettings::~ScanConnectionSettings() {
  if (cache_before_ && cache_now_ != *cache_before_)
    (void)conn_.execute_batch("PRAGMA cache_size=" + std::to_string(*cache_before_));
}

struct BackgroundCheckpoint::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> restarts{0};
  std::atomic<uint64_t> skipped{0};
  // For the walk's closing line: passes without a free connection, passes another checkpoint held
  // off, restarts readers held back, restarts tried, the largest log a pass saw, the writer's time
  // in its pauses.
  uint64_t no_connection = 0, busy = 0;
  std::atomic<uint64_t> held_back{0}, forced{0};
  int64_t largest = 0;
  int64_t last_frames = 0;
  // The frames of a log the writer's pause restarted, until a pass sees it start over (-1: none).
  int64_t restarted_frames = -1;
  std::chrono::nanoseconds paused{0};
  // The log is past its bound: the writer starts it over in its next gap between batches.
  bool restart_wanted = false;
  // One checkpoint at a time: a second one is answered busy at once, without waiting.
  bool pass_running = false;
  bool writer_restarting = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::thread thread;
};

namespace {
// The writer's pauses take at most one whole wait and an eighth of the walk's time, beyond this
// short wait each: a reader that never lets go of the log slows the walk by no more.
constexpr int kPausedShareDivisor = 8;
constexpr auto kShortRestartWait = std::chrono::milliseconds(25);
}  // namespace

BackgroundCheckpoint::BackgroundCheckpoint(std::shared_ptr<database::DbPool> pool, std::chrono::milliseconds interval,
                                           int64_t restart_bytes)
    : pool_(std::move(pool)), interval_(interval), restart_bytes_(restart_bytes), state_(std::make_unique<State>()) {
  if (pool_) state_->thread = std::thread([this] { run(); });
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

uint64_t BackgroundCheckpoint::passes() const { return state_->passes.load(); }

void BackgroundCheckpoint::run() {
  // The log starts over when a writer begins a transaction after every frame was copied back
  // and no reader still reads from it; readers that begin after that copy read the database
  // file and never hold it back. A pass copies what readers allow; past the bound the walk's
  // writer restarts the log in its next gap between batches (pause_for_restart), where no lock
  // is taken from it. With no writer pausing, a log twice past its bound is started over here,
  // waiting a moment for readers.
  constexpr auto kRestartWait = std::chrono::milliseconds(100);
  std::unique_lock lk(state_->mu);
  for (;;) {
    state_->cv.wait_for(lk, interval_, [this] { return state_->stop; });
    if (state_->stop) break;
    if (state_->writer_restarting) continue;
    state_->pass_running = true;
    lk.unlock();
    // Empty when the pass could not run: what it would have decided stays as it was.
    std::optional<bool> wanted;
    {
      // Never waits for a connection: a pass skipped leaves the copy to the writer's own checkpoint.
      auto pooled = pool_->get(std::chrono::milliseconds(0));
      if (pooled.ok()) {
        // A passive checkpoint takes no lock a writer needs.
        auto w = database::checkpoint_wal(pooled->get(), "PASSIVE", std::chrono::milliseconds(0),
                                          database::kPooledBusyTimeout);
        // Busy with no frame count: another connection is checkpointing, this pass saw nothing.
        if (w.ok() && !w->busy && w->log_frames >= 0) {
          if (w->copied_frames > 0) state_->passes.fetch_add(1);
          state_->largest = std::max(state_->largest, w->log_bytes);
          // Fewer frames than the last pass saw: a writer started the log over.
          // A log the writer's pause restarted starts over at the writer's next commit: until then
          // it shows its old frames, every one copied back, and wants no other restart.
          const bool restarting = state_->restarted_frames >= 0 && w->log_frames == state_->restarted_frames;
          if (!restarting) {
            state_->restarted_frames = -1;
            if (w->log_frames < state_->last_frames) state_->restarts.fetch_add(1);
            state_->last_frames = w->log_frames;
          }
          wanted = !restarting && w->log_bytes > restart_bytes_;
          if (!restarting && w->log_bytes > 2 * restart_bytes_) {
            ++state_->forced;
            auto r = database::checkpoint_wal(pooled->get(), "TRUNCATE", kRestartWait, database::kPooledBusyTimeout);
            if (r.ok() && !r->busy) {
              state_->restarts.fetch_add(1);
              state_->last_frames = 0;
              state_->restarted_frames = -1;
              wanted = false;
            } else {
              ++state_->held_back;
            }
          }
        } else if (w.ok()) {
          ++state_->busy;
          state_->skipped.fetch_add(1);
        }
      } else {
        ++state_->no_connection;
        state_->skipped.fetch_add(1);
      }
    }
    lk.lock();
    state_->pass_running = false;
    if (wanted) state_->restart_wanted = *wanted;
    state_->cv.notify_all();
  }
  lk.unlock();
  // The walk ended: the log starts over (the full-text daemon retries it after its last batch).
  if (auto pooled = pool_->get(std::chrono::milliseconds(0)); pooled.ok()) {
    auto r = database::checkpoint_wal(pooled->get(), "TRUNCATE", std::chrono::milliseconds(250),
                                      database::kPooledBusyTimeout);
    if (r.ok() && !r->busy) state_->restarts.fetch_add(1);
  }
  VX_INFO(kLogTarget,
          "[SCANNER] Walk checkpoints: passes={}, restarts={}, tried={}, held back={}, no connection={}, busy={}, "
          "largest log={} MB, writer paused={} ms",
          state_->passes.load(), state_->restarts.load(), state_->forced.load(), state_->held_back.load(),
          state_->no_connection,
          state_->busy,
          state_->largest >> 20, std::chrono::duration_cast<std::chrono::milliseconds>(state_->paused).count());
}

uint64_t BackgroundCheckpoint::restarts() const { return state_->restarts.load(); }

uint64_t BackgroundCheckpoint::skipped() const { return state_->skipped.load(); }

bool BackgroundCheckpoint::restart_wanted() const {
  std::lock_guard lk(state_->mu);
  return state_->restart_wanted;
}

void BackgroundCheckpoint::pause_for_restart(sql::Connection& conn, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(state_->mu);
  if (!state_->restart_wanted || state_->stop) return;
  const auto t0 = Clock::now();
  // A pass under way ends first (its copy is one this restart need not make); the wait for the
  // readers starts after it, so a short wait is not spent on the pass alone.
  state_->cv.wait_until(lk, t0 + limit, [this] { return !state_->pass_running || state_->stop; });
  const auto t1 = Clock::now();
  const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit + (t0 - state_->started) / kPausedShareDivisor - state_->paused - (t1 - t0));
  const auto wait = std::max(kShortRestartWait, std::min(limit, share));
  const auto until = t1 + wait;
  bool restarted = false;
  int64_t frames = -1;
  if (!state_->pass_running && !state_->stop) {
    state_->writer_restarting = true;
    ++state_->forced;
    lk.unlock();
    // The writer's own connection, between its transactions: the write lock is free, and the
    // wait is for the readers alone. Another connection checkpointing answers busy at once. Every
    // frame copied back and no reader left in the log, the writer's next commit starts it over;
    // the file keeps its length (emptying it took 80-150 ms of the pause with no reader to wait for).
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto r = database::checkpoint_wal(conn, "RESTART", std::max(left, std::chrono::milliseconds(1)),
                                        database::kPooledBusyTimeout);
      if (r.ok() && !r->busy) {
        restarted = true;
        frames = r->log_frames;
        break;
      }
      if (!r.ok()) {
        VX_WARN(kLogTarget, "[SCANNER] The walk's log restart failed: {}", r.error());
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lk.lock();
    state_->writer_restarting = false;
  }
  if (restarted) {
    state_->restarts.fetch_add(1);
    state_->last_frames = 0;
    state_->restarted_frames = frames;
    state_->restart_wanted = false;
  } else {
    ++state_->held_back;
  }
  state_->paused += Clock::now() - t0;
  state_->cv.notify_all();
}

support::Result<uint32_t> queue_dictionary_reindex(database::DbPool& pool, int64_t dir_id, uint32_t version) {
  uint32_t queued = 0;
  // No file is older than the first dictionary, and the pages below would read every row of the
  // directory to find none. Once it has changed, the directories, status rows and unreadable files
  // (and the files not indexed yet) stay at 0, so no cheaper look-up can say "none".
  if (version == 0) return queued;
  std::optional<int64_t> job;
  {
    VX_TRY_ASSIGN(auto pooled, pool.get());
    VX_TRY_ASSIGN(job, sql::connection_query_row<std::optional<int64_t>>(
                           pooled.get(), "SELECT active_scan_job_id FROM scan_directories WHERE id=?1", {dir_id},
                           [](sql::Statement& s) { return s.get_opt_i64(0); }));
  }
  int64_t after = 0;
  for (;;) {
    std::vector<int64_t> ids;
    {
      VX_TRY_ASSIGN(auto pooled, pool.get());
      // The page reads a row of every candidate file.
      const ScanConnectionSettings settings(pooled.get());
      VX_TRY_ASSIGN(ids, sql::query_all<int64_t>(
                             pooled.get(),
                             "SELECT id FROM files WHERE managed_dir_id = ?1 AND status = 'active' AND can_analyze = 1"
                             " AND dict_version < ?2 AND (?3 IS NULL OR last_seen_scan_job_id = ?3) AND id > ?4"
                             " ORDER BY id ASC LIMIT 500",
                             {dir_id, static_cast<int64_t>(version), job, after},
                             [](sql::Statement& s) { return s.get_i64(0); }));
    }
    if (ids.empty()) break;
    after = ids.back();
    // The connection is back in the pool while the task-queue writer works.
    VX_TRY(fts_queue::run_insert_pending_sync(dir_id, ids, "scan"));
    queued = saturating_add(queued, static_cast<uint32_t>(ids.size()));
  }
  return queued;
}

namespace {
constexpr const char* kInvalidTaskCount =
    "SELECT COUNT(*) FROM files f LEFT JOIN file_fts_tasks t ON t.file_id = f.id WHERE f.status = 'active'"
    " AND f.can_analyze = 1 AND (t.file_id IS NULL OR t.status NOT IN"
    " ('pending', 'processing', 'committing', 'done', 'failed'))";

// Below this many rows one connection counts soon enough.
constexpr int64_t kSplitCountRows = 50000;
constexpr std::chrono::milliseconds kSplitLockWait{50};

// `count` (a COUNT(*) over `files f`) cut into id ranges, each counted on a connection and thread
// of its own: the count looks up each file's task, most of the end of a walk at a million files.
// The ranges' read transactions all begin under the write lock, so they see one moment, the one
// a single count would have seen. Without the connections or the lock, `conn` counts alone.
sql::SqlResult<int64_t> split_count(database::DbPool& pool, sql::Connection& conn, const std::string& count) {
  const auto alone = [&] { return sql::query_i64(conn, count); };
  const unsigned parts = counting_workers(static_cast<unsigned>(platform::usable_cpus()));
  auto top = sql::query_i64(conn, "SELECT COALESCE(MAX(id), 0) FROM files");
  if (!top.ok() || *top < kSplitCountRows || parts < 2) return alone();
  std::vector<database::PooledConnection> others;
  // Only connections free now: the count never waits for one.
  for (unsigned i = 1; i < parts; ++i) {
    auto c = pool.get(std::chrono::milliseconds(0));
    if (!c.ok()) return alone();
    others.push_back(std::move(*c));
  }
  std::vector<sql::Connection*> conns{&conn};
  for (auto& c : others) conns.push_back(&c.get());
  std::vector<std::optional<sql::Transaction>> reads(conns.size());
  bool together = false;
  {
    auto lock_conn = pool.get(std::chrono::milliseconds(0));
    if (!lock_conn.ok()) return alone();
    sql::Connection& lc = lock_conn->get();
    struct Restore {
      sql::Connection& c;
      ~Restore() { (void)c.busy_timeout(database::kPooledBusyTimeout); }
    } restore{lc};
    std::optional<sql::Transaction> lock;
    if (lc.busy_timeout(kSplitLockWait).ok()) {
      auto began = sql::Transaction::begin(lc, sql::TxBehavior::Immediate);
      if (began.ok()) lock.emplace(std::move(*began));
    }
    together = lock.has_value();
    for (size_t i = 0; together && i < conns.size(); ++i) {
      auto tx = sql::Transaction::begin(*conns[i]);
      // The first read fixes the transaction's moment.
      together = tx.ok() && sql::query_i64(*conns[i], "SELECT COUNT(*) FROM (SELECT 1 FROM files LIMIT 1)").ok();
      if (tx.ok()) reads[i].emplace(std::move(*tx));
    }
  }
  if (!together) {
    reads.clear();
    return alone();
  }
  const std::string ranged = count + " AND f.id > ?1 AND f.id <= ?2";
  std::vector<sql::SqlResult<int64_t>> counts(conns.size(), sql::SqlResult<int64_t>(int64_t{0}));
  const auto count_part = [&](size_t i) {
    sql::Params p;
    // The end ranges are open: rows added since the maximum was read belong to the last.
    p.emplace_back(i == 0 ? std::numeric_limits<int64_t>::min()
                          : *top * static_cast<int64_t>(i) / static_cast<int64_t>(conns.size()));
    p.emplace_back(i + 1 == conns.size() ? std::numeric_limits<int64_t>::max()
                                          : *top * static_cast<int64_t>(i + 1) / static_cast<int64_t>(conns.size()));
    counts[i] = sql::query_i64(*conns[i], ranged, p);
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < conns.size(); ++i) threads.emplace_back(count_part, i);
    count_part(0);
  }
  int64_t n = 0;
  for (auto& c : counts) {
    if (!c.ok()) return std::move(c).take_error();
    n += *c;
  }
  return n;
}
}  // namespace

void log_scan_diagnostics(database::DbPool& pool, std::optional<int64_t> job_id, uint64_t job_files) {
  auto pooled = pool.get();
  if (!pooled.ok()) return;
  sql::Connection& conn = pooled->get();
  // The counts read whole tables.
  const ScanConnectionSettings settings(conn);
  if (job_id) {
    // The job's rows are found one by one; the whole count is a scan of a small index, much the
    // cheaper where the job saw most of the table, and an upper bound: nothing to find when it is 0.
    if (job_files > 0) {
      auto rows = sql::query_i64(conn, "SELECT COALESCE(MAX(id), 0) FROM files");
      if (rows.ok() && job_files >= static_cast<uint64_t>(*rows) / 4) {
        auto all = split_count(pool, conn, kInvalidTaskCount);
        if (all.ok() && *all == 0) return;
      }
    }
    auto n = sql::query_i64(conn, std::string(kInvalidTaskCount) + " AND f.last_seen_scan_job_id = ?1", {*job_id});
    if (!n.ok())
      VX_DEBUG(kLogTarget, "[SCAN_DIAG] Failed to collect scan diagnostics of job {}: {}", *job_id, n.error());
    else if (*n > 0)
      VX_WARN(kLogTarget, "[SCAN_DIAG] Job {}: active analyzable files without a valid FTS task: {}", *job_id, *n);
    return;
  }
  // The census is only logged; its last count warns, so that one always runs.
  const bool census = support::log::enabled(support::log::Level::Debug, kLogTarget);
  const std::string counts[] = {
      "SELECT COUNT(*) FROM files WHERE status = 'active'",
      "SELECT COUNT(*) FROM files WHERE status = 'active' AND can_analyze = 1",
      "SELECT COUNT(*) FROM file_fts_tasks",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'processing'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'committing'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'failed'",
      "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending_delete', 'processing_delete')",
      kInvalidTaskCount,
  };
  constexpr int kInvalid = 9;
  int64_t c[10] = {};
  for (int i = census ? 0 : kInvalid; i <= kInvalid; ++i) {
    auto n = i == kInvalid ? split_count(pool, conn, counts[i]) : sql::query_i64(conn, counts[i]);
    if (!n.ok()) {
      VX_DEBUG(kLogTarget, "[SCAN_DIAG] Failed to collect scan diagnostics: {}", n.error());
      return;
    }
    c[i] = *n;
  }
  if (census)
    VX_DEBUG(kLogTarget,
             "[SCAN_DIAG] FINAL: active_files={}, analyzable_files={}, fts_total={}, pending={}, processing={}, "
             "committing={}, done={}, failed={}, delete={}, analyzable_missing_or_invalid_fts={}",
             c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
  if (c[kInvalid] > 0)
    VX_WARN(kLogTarget, "[SCAN_DIAG] Active analyzable files without a valid FTS task: {}", c[kInvalid]);
}

}  // namespace tessaro_lib::scanner::scan
