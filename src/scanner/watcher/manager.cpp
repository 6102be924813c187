// The watcher manager: its threads, the watches of the managed directories and their retries,
// the counted pause, the scheduler tick and the scoped resyncs that stand in for what the
// watcher cannot follow path by path.
#include <filesystem>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "exclusion/gitignore.h"
#include "platform/directory_enum.h"
#include "processing_status/processing.h"
#include "scanner/watcher/paths.h"
#include "scanner/watcher/statements.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "support/thread.h"
#include "utils/path_keys.h"

namespace tessaro_lib::scanner::watcher {

namespace sql = support::sqlite;
namespace ps = processing_status;
constexpr const char* kTarget = "tessaro_lib::scanner::watcher";

namespace {

// The same span also spaces the identity checks of the watched roots, so a vanished or replaced
// root is noticed within about five seconds and tried again five seconds later.
constexpr auto kWatchRetry = std::chrono::seconds(5);
// This is the wait after a failed write of a resync, and also the shortest time between two writes
// for a bucket that is still suppressed and still changing.
constexpr auto kPersistRetry = std::chrono::seconds(30);
// A suppressed folder with no event for this long has had its burst; one suppressed again and again
// (its third time within the half hour, when the suppressions grow long) must be quiet longer, so
// that a folder with a burst every few seconds is not walked after each.
constexpr auto kQuietRelease = std::chrono::seconds(5);
constexpr auto kQuietReleaseRepeated = std::chrono::seconds(60);
// Repeated warnings about lost events, unwatchable directories and failed writes are held to one
// per root or bucket in this span. The work behind them is still done each time.
constexpr auto kWarnEvery = std::chrono::seconds(300);
// A directory that cannot be watched (the watch limit, permissions) sends no event of what
// changes in it: while it stays so, its part of the tree is walked again this often.
constexpr auto kUnwatchedResyncEvery = std::chrono::seconds(300);
// Upper bound on the churn bucket table. When pruning frees no room, a compensation is folded into
// an existing bucket or into the directory's overflow state.
constexpr size_t kBucketCap = 1024;

// Root paths go through this before they are used as map keys, so "/a/b/", "/a/./b" and "/a/b"
// meet in one entry. The normalising is done on the text alone and resolves no symbolic link. If
// the absolute path cannot be formed, the input is returned unchanged.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return path;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The deepest directory holding every path (component by component).
std::string common_ancestor(const std::vector<std::string>& paths) {
  // The candidate starts as the first path and loses its last component until it contains the next
  // one: "/r/a/x" and "/r/a/y" give "/r/a". A single path is its own ancestor, and an empty list
  // gives an empty string.
  if (paths.empty()) return "";
  std::string c = paths.front();
  for (const auto& p : paths) {
    while (!within(p, c)) {
      auto i = c.find_last_of('/');
      // With no component left to cut, the file system root is the common directory. Callers have
      // to check that the result still lies inside the managed root.
      if (i == std::string::npos || i == 0) return "/";
      c.resize(i);
    }
  }
  return c;
}

// An Instant is turned into calendar time by its distance from now: 30 s ahead while the wall
// clock reads 1000 gives 1030. A result before the epoch becomes 0.
int64_t unix_secs(const support::Clock& clock, Instant at) {
  const auto wall = clock.wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - clock.now());
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

// The path is its own key, byte for byte, so names that differ only in case count as separate
// paths in the dirty path sets.
std::string event_path_key(const std::string& path) { return path; }

// The task queue is bounded, and its receiving end is shared by the worker threads. Each ignored
// root is kept as normalised text and as a path key at the same index of the two lists.
WatcherManager::WatcherManager(WatcherDeps deps) : deps_(std::move(deps)) {
  auto [tx, rx] = support::chan::bounded<WatcherTask>(kWorkerQueue);
  worker_tx_ = std::move(tx);
  worker_rx_ = std::move(rx);
  for (auto& r : deps_.ignored_roots) {
    r = absolute_text(r);
    ignored_keys_.push_back(path_key_from_components(native_path_style(), r));
  }
}

// Asks for a written job to be taken up. A missing callback is reported as an error, which
// write_scoped_resync treats as a failed adoption and not as a failed write.
support::Status WatcherManager::request_job_adoption(int64_t job_id) {
  if (!deps_.request_adoption) return support::err("SCAN_COORDINATOR_NOT_INSTALLED");
  return deps_.request_adoption(job_id);
}

// Combines the queued task count with the churn figures of one bucket. The two are read under
// separate locks, one after the other, so they may describe slightly different moments.
std::optional<SourceBucketActivity> WatcherManager::source_bucket_activity(
    int64_t dir_id, const std::string& path, const std::optional<std::string>& source_bucket_key) const {
  const std::string key = source_bucket_key ? *source_bucket_key : churn_bucket_key(dir_id, path);
  const Instant now = deps_.clock->now();
  uint64_t pending = 0;
  {
    std::lock_guard lk(pending_mu_);
    if (auto it = pending_bucket_counts_.find(key); it != pending_bucket_counts_.end()) pending = it->second;
  }
  std::lock_guard lk(churn_mu_);
  auto it = churn_buckets_.find(key);
  if (it == churn_buckets_.end()) {
    // Empty means nothing is known of the bucket. Queued tasks without a churn bucket still give
    // an answer, with zero events and no suppression.
    if (pending == 0) return std::nullopt;
    return SourceBucketActivity{pending, 0, 0, false};
  }
  const ChurnBucket& b = it->second;
  // Counts from a window older than ten seconds are reported as zero. The last value is the time
  // until the window ends, rounded up: a window begun 3.2 s ago leaves 6800 ms.
  const bool recent = now - b.window_start <= std::chrono::seconds(10);
  return SourceBucketActivity{
      pending, recent ? b.window_events : 0, recent ? b.window_paths.size() : 0,
      b.suppressed_until && now < *b.suppressed_until,
      recent ? std::chrono::ceil<std::chrono::milliseconds>(b.window_start + std::chrono::seconds(10) - now)
             : std::chrono::milliseconds(0)};
}

// The shutdown order matters: the scheduler ends first, then the queue closes so that the workers'
// receive loops end, and the directory watcher goes last. Its handlers hold only a weak pointer,
// which no longer locks by now, so late events are dropped.
WatcherManager::~WatcherManager() {
  stop_ = true;
  if (const IgnoredEventCounts c = ignored_event_counts(); c != IgnoredEventCounts{})
    VX_INFO(kTarget, "[WATCHER] Ignored events: access={}, other={}, access_time={}, unpaired_rename_paths={}", c.access,
            c.other, c.access_time, c.unpaired_rename_paths);
  // The quiet-window thread sends to the workers: it ends before their queue is closed under it.
  if (quiet_window_.joinable()) quiet_window_.join();
  worker_tx_ = {};
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::unique_lock lk(watcher_mu_);
  dir_watcher_.reset();
}

// The manager must be owned by a shared pointer because create_directory_watch takes a weak one
// from it. With start_threads off there is no scheduler, and retries and deferred writes advance
// only when tick is called from outside.
support::Result<std::shared_ptr<WatcherManager>> WatcherManager::create(WatcherDeps deps) {
  if (!deps.clock) deps.clock = support::Clock::real();
  std::shared_ptr<WatcherManager> m(new WatcherManager(std::move(deps)));
  if (m->deps_.start_threads) {
    // On failure the half-started manager is destroyed on return, and its destructor joins the
    // threads that did start. The raised status bit stays until a later create succeeds.
    if (auto st = m->start_threads(); !st.ok()) {
      ps::raise_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
      return support::err("WATCHER_MANAGER_UNAVAILABLE: " + st.error());
    }
  }
  ps::clear_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
  return m;
}

support::Status WatcherManager::start_threads() {
  VX_INFO(kTarget, "[WATCHER] Starting {} worker threads", kWorkerThreads);
  for (size_t i = 0; i < kWorkerThreads; ++i) {
    // The thread uses the bare this pointer, which holds because the destructor joins each thread
    // before the members go away.
    auto t = support::thread::spawn("watcher-worker-" + std::to_string(i), [this, i] {
      VX_DEBUG(kTarget, "[WATCHER] Worker {} started", i);
      while (auto task = worker_rx_.recv()) run_task(*task);
      VX_DEBUG(kTarget, "[WATCHER] Worker {} stopped", i);
    });
    if (!t.ok()) return support::err("watcher worker " + std::to_string(i) + ": " + t.error());
    threads_.push_back(std::move(t).value());
  }
  auto t = support::thread::spawn("watcher-quiet-window", [this] {
    while (!stop_) {
      // The sleep sets the pace of all deferred work and the longest wait the scheduler adds to a
      // shutdown on top of a running tick. The flag is read again afterwards so that no tick
      // starts once stopping has begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!stop_) tick(deps_.clock->now());
    }
  });
  if (!t.ok()) return support::err("quiet-window scheduler: " + t.error());
  quiet_window_ = std::move(t).value();
  return support::ok_status();
}

void WatcherManager::tick(Instant now) {
  process_due_quiet_window_tasks(now);
  // Before the writes below, which write what it asks in the same tick.
  resync_unwatched(now);
  // At most four writes are attempted per tick, shared between directory overflow states and churn
  // buckets, so a large backlog drains over several ticks.
  validate_overflow_states(now, 4);
  retry_directory_watches(now);
  check_root_identities(now);
  retry_gitignore_registrations(now);
}

// ---- watches ---------------------------------------------------------------------------------

support::Status WatcherManager::create_directory_watch(const std::string& path, int64_t dir_id,
                                                      bool initial_scan_queued) {
  // File system and database reads come before the locks. After that the watcher is made if there
  // is none, the root is entered, the watch is added, and either the retry entry is removed or a
  // new retry is scheduled.
  const std::string root = absolute_text(path);
  // The identity is read before the watch is added. If the directory is replaced in between, the
  // stored identity no longer matches and check_root_identities starts over with the new one.
  const auto identity = read_root_identity(root);
  std::optional<int64_t> generation;
  if (deps_.pool) {
    if (auto conn = connection(); conn.ok()) {
      auto st = conn->get().prepare_cached(kCurrentGenerationSql);
      auto g = st ? read_current_generation(**st, dir_id) : sql::SqlResult<int64_t>(std::move(st).take_error());
      if (g) generation = *g;
      else
        VX_WARN(kTarget, "[WATCHER] Failed to capture source generation for dir_id={}: {}", dir_id,
                g.error_info().is_no_rows() ? "SCAN_DIRECTORY_NOT_FOUND|dir_id=" + std::to_string(dir_id) : g.error());
    }
  }
  // watcher_mu_ is taken before roots_mu_, the same order as in check_root_identities. The reverse
  // order could deadlock the two.
  std::unique_lock wl(watcher_mu_);
  std::unique_lock rl(roots_mu_);
  // An unreadable generation removes the old entry, so a stale number from an earlier watch is not
  // attached to new events.
  auto set_generation = [&] {
    if (generation) scan_generations_[dir_id] = *generation;
    else scan_generations_.erase(dir_id);
  };
  // A second request for a watched root adds no watch and only refreshes the generation.
  if (watched_roots_.count(root)) {
    VX_INFO(kTarget, "[WATCHER] Already watching: {}", root);
    set_generation();
    return support::ok_status();
  }
  const Instant now = deps_.clock->now();
  // A directory has one retry at most, and a new one replaces it under a fresh sequence number. A
  // retry pass holding the older copy sees the difference and leaves it alone. roots_mu_ must be
  // held.
  auto schedule_retry = [&](std::string why) {
    watch_retries_[dir_id] = Retry{root, now + kWatchRetry, ++watch_retry_seq_, std::move(why)};
    publish_path_health();
  };
  if (!dir_watcher_) {
    // The manager owns the watcher and the watcher owns these handlers. A shared pointer here
    // would close the circle and the manager would never be destroyed.
    std::weak_ptr<WatcherManager> self = weak_from_this();
    platform::DirWatchHandler h;
    h.on_event = [self](platform::WatchEvent e) {
      if (auto m = self.lock()) m->handle_fs_event(e);
    };
    h.on_error = [self](platform::WatchError e) {
      if (auto m = self.lock()) m->handle_watch_error(e);
    };
    // The watcher is made on the first request. After a failure the member stays empty, so the
    // next retry attempts to make it again.
    auto made = deps_.make_watcher ? deps_.make_watcher(std::move(h))
                                   : support::Result<std::unique_ptr<platform::DirWatcher>>(
                                         support::err("no directory-watch facility"));
    if (!made.ok()) {
      ps::raise_worker_bit(true, ps::WATCHER_BACKEND_UNAVAILABLE);
      schedule_retry(made.error());
      return support::err("WATCHER_BACKEND_UNAVAILABLE: " + made.error());
    }
    ps::clear_worker_bit(true, ps::WATCHER_BACKEND_UNAVAILABLE);
    dir_watcher_ = std::move(made).value();
    VX_DEBUG(kTarget, "[WATCHER] Watcher created");
  }
  // The root goes in first: events of the initial listing find their owner.
  watched_roots_[root] = dir_id;
  set_generation();
  // Handlers such as handle_watch_error take roots_mu_, so it is released while the watch is being
  // added. watcher_mu_ stays held, so the watcher cannot be reset or changed by another call
  // meanwhile.
  rl.unlock();
  if (auto st = dir_watcher_->add_watch(root, true); !st.ok()) {
    rl.lock();
    // The early entry is taken back. If it stayed, the retry would find the root already watched
    // and return without adding anything.
    watched_roots_.erase(root);
    std::string why = st.error();
    // The code in front is cut for the status text, which has its own lead: "WATCH_ADD_FAILED:
    // denied" is stored as "denied". The caller still gets the full error.
    if (auto p = why.find(": "); why.rfind("WATCH_ADD_FAILED", 0) == 0 && p != std::string::npos) why.erase(0, p + 2);
    schedule_retry(std::move(why));
    return st;
  }
  rl.lock();
  // An erased retry entry shows that the directory had been without a watch, which is what calls
  // for the resync below. A first successful watch has no such entry.
  const bool returned = watch_retries_.erase(dir_id) > 0;
  // Without a stored identity, check_root_identities skips this root.
  if (identity) root_identities_[root] = *identity;
  else root_identities_.erase(root);
  publish_path_health();
  VX_DEBUG(kTarget, "[WATCHER] Started watching: {} (dir_id={})", root, dir_id);
  // Both locks are released before the resync request, since that can reach
  // schedule_overflow_state, which takes roots_mu_ itself.
  rl.unlock();
  wl.unlock();
  // Whatever changed while it had no watch came with no event.
  if (returned) {
    VX_INFO(kTarget, "[WATCHER] Watched directory is back; resyncing {}", root);
    request_root_resync(dir_id, root, root, "watcher_root_returned", now);
  }
  if (initial_scan_queued) remember_rules_read_by_initial_scan(dir_id, root);
  if (auto e = reconcile_gitignore_watches())
    VX_DEBUG(kTarget, "[WATCHER] Git ignore registrations contain independently queued retries: {}", *e);
  return support::ok_status();
}

// Due retries are copied under a shared lock and then handled one by one without it, because
// create_directory_watch takes the same lock exclusively.
void WatcherManager::retry_directory_watches(Instant now) {
  std::vector<std::pair<int64_t, Retry>> due;
  {
    std::shared_lock lk(roots_mu_);
    for (const auto& [id, r] : watch_retries_)
      if (r.due <= now) due.emplace_back(id, r);
  }
  for (auto& [id, r] : due) {
    // unwatch_directory holds this mutex for its whole run, so a directory being given up is not
    // watched again by a retry running alongside.
    std::lock_guard rec(reconcile_mu_);
    {
      std::shared_lock lk(roots_mu_);
      auto it = watch_retries_.find(id);
      // A missing entry, another sequence number or another path means the copy is out of date:
      // the directory was watched, unwatched or rescheduled since it was taken.
      if (it == watch_retries_.end() || it->second.seq != r.seq || it->second.path != r.path) continue;
    }
    // A drive's mount point left bare by its unmounting is not the drive: its rows stay as they
    // are until the drive is mounted there again.
    {
      std::optional<RootIdentity> was;
      {
        std::shared_lock lk(roots_mu_);
        if (auto w = root_identities_.find(r.path); w != root_identities_.end()) was = w->second;
      }
      // The old identity is still there because losing a root does not erase it; only unwatching,
      // or a new watch whose identity cannot be read, does. A path that does not exist at all
      // falls through, and the attempt to watch it decides.
      if (was && was->mount_point) {
        if (auto cur = read_root_identity(r.path); cur && !cur->mount_point) {
          std::unique_lock lk(roots_mu_);
          auto it = watch_retries_.find(id);
          // Only the due time moves. The sequence number and the reason stay, so the published
          // status does not change while the drive is away.
          if (it != watch_retries_.end() && it->second.seq == r.seq) it->second.due = now + kWatchRetry;
          continue;
        }
      }
    }
    // No rescheduling is needed here, since create_directory_watch has already stored the next
    // retry on each of its failing paths.
    if (auto st = create_directory_watch(r.path, id); !st.ok())
      VX_DEBUG(kTarget, "[WATCHER] Directory watch retry remains unavailable: {} (dir_id={}): {}", r.path, id,
               st.error());
  }
}

// Device and inode tell whether the same directory is still at this path. The result is empty when
// there is no file system access or the path cannot be read, and check_root_identities takes that
// as gone.
std::optional<WatcherManager::RootIdentity> WatcherManager::read_root_identity(const std::string& root) const {
  if (!deps_.fs) return std::nullopt;
  auto self = deps_.fs->stat_no_follow(root);
  const auto* st = std::get_if<platform::EntryStat>(&self);
  if (!st) return std::nullopt;
  RootIdentity id{st->device, st->inode, false};
  // A root is a mount point when its entry belongs to another mount than its parent's. If the
  // parent cannot be read, or the root is its own parent, the flag stays false.
  if (const std::string parent = parent_of(root); parent != root) {
    auto above = deps_.fs->stat_no_follow(parent);
    if (const auto* p = std::get_if<platform::EntryStat>(&above))
      id.mount_point = platform::is_another_mount(*st, p->device);
  }
  return id;
}

// Finds roots that vanished or were replaced while the path itself may still exist. The entries
// are copied first so that the file system is read without a lock held.
void WatcherManager::check_root_identities(Instant now) {
  if (!deps_.fs || now < next_identity_check_) return;
  next_identity_check_ = now + kWatchRetry;
  std::vector<std::tuple<std::string, int64_t, RootIdentity>> roots;
  {
    std::shared_lock rl(roots_mu_);
    for (const auto& [root, id] : watched_roots_)
      if (auto w = root_identities_.find(root); w != root_identities_.end()) roots.emplace_back(root, id, w->second);
  }
  for (const auto& [root, id, was] : roots) {
    const auto cur = read_root_identity(root);
    // Both numbers must match. A folder deleted and made again under the same name, say inode 100
    // before and 240 now, is treated as gone, watched anew by the retry and then resynced.
    if (cur && cur->device == was.device && cur->inode == was.inode) continue;
    std::lock_guard rec(reconcile_mu_);
    std::unique_lock wl(watcher_mu_);
    std::unique_lock rl(roots_mu_);
    auto it = watched_roots_.find(root);
    // The root may have been unwatched or given to another directory id while no lock was held, so
    // the entry is checked again before it is removed.
    if (it == watched_roots_.end() || it->second != id) continue;
    watched_roots_.erase(it);
    rl.unlock();
    // The watch is removed without roots_mu_, which the watch handlers need, and the lock is taken
    // again for the retry entry.
    if (dir_watcher_) (void)dir_watcher_->remove_watch(root);
    rl.lock();
    retry_gone_root(id, root, now);
  }
}

// The caller holds roots_mu_ exclusively and has already removed the root from watched_roots_.
// Were it still there, the retry would take it as watched and do nothing.
void WatcherManager::retry_gone_root(int64_t dir_id, const std::string& root, Instant now) {
  watch_retries_[dir_id] =
      Retry{root, now + kWatchRetry, ++watch_retry_seq_, "it is gone; it is watched again once it is back"};
  publish_path_health();
  VX_WARN(kTarget, "[WATCHER] Watched directory is gone; watching it again once it is back: {}", root);
}

void WatcherManager::publish_path_health() {
  // By path, so that the text reads the same whatever the order of the changes.
  std::map<std::string, std::string> lines;
  for (const auto& [id, r] : watch_retries_) lines[r.path] = "cannot watch " + r.path + ": " + r.why;
  // Since emplace keeps an existing line, a root that waits for a retry shows that reason and not
  // the one about directories below it. The caller holds roots_mu_.
  for (const auto& [root, u] : unwatched_roots_) lines.emplace(root, u.line);
  if (lines.empty()) {
    ps::clear_worker_bit(false, ps::WATCHER_PATH_UNAVAILABLE);
    return;
  }
  std::string detail;
  for (const auto& [path, line] : lines) detail += (detail.empty() ? "" : "\n") + line;
  ps::raise_worker_bit(false, ps::WATCHER_PATH_UNAVAILABLE, detail);
}

// Ends the watch and forgets what was kept for the root, including a waiting retry that would
// otherwise bring the watch back.
void WatcherManager::unwatch_directory(const std::string& path) {
  std::lock_guard rec(reconcile_mu_);
  const std::string root = absolute_text(path);
  {
    std::unique_lock wl(watcher_mu_);
    if (dir_watcher_) (void)dir_watcher_->remove_watch(root);
  }
  std::unique_lock rl(roots_mu_);
  // Retries are keyed by directory id but matched here by path, so a root that failed to be
  // watched and has no entry in watched_roots_ is still found.
  for (auto it = watch_retries_.begin(); it != watch_retries_.end();)
    it = it->second.path == root ? watch_retries_.erase(it) : std::next(it);
  unwatched_roots_.erase(root);
  root_identities_.erase(root);
  publish_path_health();
  std::optional<int64_t> unwatched;
  if (auto it = watched_roots_.find(root); it != watched_roots_.end()) {
    const int64_t id = it->second;
    watched_roots_.erase(it);
    bool other = false;
    for (const auto& [_, d] : watched_roots_) other = other || d == id;
    // The generation belongs to the directory id. It is dropped only when no other watched root
    // has the same id.
    if (!other) {
      scan_generations_.erase(id);
      unwatched = id;
    }
  }
  VX_INFO(kTarget, "[WATCHER] Stopped watching: {}", root);
  rl.unlock();
  if (deps_.managed_roots) gitignore::reload_rule_sources(deps_.managed_roots());
  if (auto e = reconcile_gitignore_watches()) VX_WARN(kTarget, "[WATCHER] Git ignore watch reconciliation failed: {}", *e);
  // Watched again later, it is observed afresh.
  if (unwatched) remember_observation(*unwatched, std::nullopt);
}

void WatcherManager::record_scan_generation(int64_t dir_id, int64_t generation) {
  std::unique_lock lk(roots_mu_);
  scan_generations_[dir_id] = generation;
}

size_t WatcherManager::watched_root_count() const {
  std::shared_lock lk(roots_mu_);
  return watched_roots_.size();
}

void WatcherManager::emit_directory_changed() {
  if (!deps_.emit) return;
  if (auto st = deps_.emit("directory-changed", "null"); !st.ok())
    VX_WARN(kTarget, "[WATCHER] Failed to emit directory-changed event: {}", st.error());
}

// When roots are nested the longest one wins: with "/a" and "/a/b" watched, "/a/b/c" belongs to
// "/a/b". The method takes roots_mu_, so it must not be called with that lock held.
std::optional<WatcherManager::Owner> WatcherManager::find_owning_root(const std::string& path) const {
  std::shared_lock lk(roots_mu_);
  std::optional<Owner> best;
  for (const auto& [root, id] : watched_roots_)
    if (within(path, root) && (!best || root.size() > best->root.size())) best = Owner{id, root};
  return best;
}

std::optional<int64_t> WatcherManager::scan_generation_of(int64_t dir_id) const {
  std::shared_lock lk(roots_mu_);
  auto it = scan_generations_.find(dir_id);
  if (it == scan_generations_.end()) return std::nullopt;
  return it->second;
}

// ---- pause -----------------------------------------------------------------------------------

void WatcherManager::pause() {
  std::lock_guard lk(pause_mu_);
  // Pauses nest. Only the outermost one sets the flag, and events stay paused until as many
  // resumes have come.
  if (pause_depth_++ == 0) {
    paused_ = true;
    VX_INFO(kTarget, "[WATCHER] Paused");
  }
}

void WatcherManager::resume() {
  std::lock_guard lk(pause_mu_);
  // A resume without a matching pause is ignored, so the unsigned depth cannot wrap.
  if (pause_depth_ == 0) return;
  if (--pause_depth_ != 0) return;
  paused_ = false;
  // The generations are copied first, so roots_mu_ is not held together with pending_mu_.
  std::map<int64_t, int64_t> gens;
  {
    std::shared_lock rl(roots_mu_);
    gens = scan_generations_;
  }
  {
    std::lock_guard pl(pending_mu_);
    for (auto& [_, t] : pending_tasks_) {
      // Tasks queued while their generation could not be had take the current one now. The mark is
      // cleared even if none is known yet, and the task then keeps the value it had.
      if (!t.generation_unavailable) continue;
      if (auto it = gens.find(t.task.dir_id); it != gens.end()) t.task.source_generation = it->second;
      t.generation_unavailable = false;
    }
  }
  VX_INFO(kTarget, "[WATCHER] Resumed");
}

// ---- watch errors ----------------------------------------------------------------------------

void WatcherManager::handle_watch_error(const platform::WatchError& error) {
  // Each kind is handled in its own branch and returns. What is left at the end is a report of
  // directories that could not be watched. In these reports the first path is the root.
  const Instant now = deps_.clock->now();
  using K = platform::WatchErrorKind;
  if (error.kind == K::AddsRecovered) {
    if (error.paths.empty()) return;
    std::unique_lock rl(roots_mu_);
    if (unwatched_roots_.erase(error.paths[0]))
      VX_INFO(kTarget, "[WATCHER] Every directory below {} is watched again", error.paths[0]);
    publish_path_health();
    return;
  }
  if (error.kind == K::WatchEnded) {
    // The managed directory itself went away: it is watched again once it is back.
    if (error.paths.empty()) return;
    std::unique_lock rl(roots_mu_);
    auto it = watched_roots_.find(error.paths[0]);
    if (it == watched_roots_.end()) return;
    // Root and id are copied out of the entry, because references into it would dangle after the
    // erase on the next line.
    const auto [root, id] = *it;
    watched_roots_.erase(it);
    retry_gone_root(id, root, now);
    return;
  }
  if (error.kind == K::MountReturned) {
    // Files changed, came or went on the drive while it was away: its mount point is resynced.
    if (error.paths.size() < 2) return;
    const std::string& mount = error.paths[1];
    auto owner = find_owning_root(mount);
    // The scope ends up in the JSON of the resync request, and the library throws when it
    // serialises text that is not valid UTF-8.
    if (!owner || !support::text::is_valid_utf8(mount)) return;
    VX_INFO(kTarget, "[WATCHER] A drive is mounted at {} again; resyncing it", mount);
    request_root_resync(owner->dir_id, owner->root, within(mount, owner->root) ? mount : owner->root,
                        "watcher_mount_returned", now);
    return;
  }
  if (error.kind == K::Overflow) {
    // Events were lost: every root of this instance is resynced.
    std::vector<std::pair<std::string, int64_t>> roots;
    {
      std::shared_lock rl(roots_mu_);
      roots.assign(watched_roots_.begin(), watched_roots_.end());
    }
    for (const auto& [root, id] : roots) {
      bool warn = false;
      {
        std::unique_lock rl(roots_mu_);
        auto it = overflow_warned_.find(root);
        // Throttling applies to the message alone. The resync is requested for each report, and
        // requests for one scope meet in the same bucket until the next tick.
        warn = it == overflow_warned_.end() || now - it->second >= kWarnEvery;
        if (warn) overflow_warned_[root] = now;
      }
      if (warn) VX_WARN(kTarget, "[WATCHER] Change events were lost ({}); resyncing {}", error.message, root);
      request_root_resync(id, root, root, "watcher_overflow", now);
    }
    return;
  }
  // Some directories below a root could not be watched (watch limit, permissions).
  if (error.paths.empty()) return;
  const std::string root = error.paths[0];
  auto owner = find_owning_root(root);
  if (!owner) return;
  std::vector<std::string> failed(error.paths.begin() + 1, error.paths.end());
  // The scope is the deepest directory holding all failures: "/r/a/x" and "/r/a/y" give "/r/a".
  // Without a list of failures the whole root is taken.
  const std::string scope = failed.empty() ? root : common_ancestor(failed);
  // The reason without the platform's own "cannot watch N directories: " lead.
  std::string why = error.message;
  if (auto p = why.find("directories: "); why.rfind("cannot watch ", 0) == 0 && p != std::string::npos)
    why.erase(0, p + 13);
  // An ancestor above the managed root, such as "/", is cut back to the root, so a resync does not
  // leave the managed tree.
  const std::string& resync_scope = within(scope, owner->root) ? scope : owner->root;
  bool warn = false;
  {
    std::unique_lock rl(roots_mu_);
    auto it = unwatched_roots_.find(root);
    // This has to be decided before the entry is created below, since the lookup would then find
    // it and the first warning would be lost.
    warn = it == unwatched_roots_.end() || now - it->second.warned >= kWarnEvery;
    Unwatched& u = unwatched_roots_[root];
    if (warn) u.warned = now;
    u.line = fmt::format("cannot watch {} directories below {}: {}", failed.size(), root, why);
    // A later report of the same root widens the scope to cover both.
    u.scope = u.scope.empty() || u.dir_id != owner->dir_id ? resync_scope : common_ancestor({u.scope, resync_scope});
    u.dir_id = owner->dir_id;
    u.owner_root = owner->root;
    // The next periodic walk is counted from here because this report requests one itself.
    u.next_resync = now + kUnwatchedResyncEvery;
    publish_path_health();
  }
  if (warn)
    VX_WARN(kTarget, "[WATCHER] Cannot watch {} directories below {} ({}); they are resynced every {} s and tried again",
            failed.size(), root, error.message, kUnwatchedResyncEvery.count());
  // What an unwatched folder hides is no lost event: a change there moves the file's date or size,
  // so the walk that compares finds it without reading every file of the scope again.
  request_root_resync(owner->dir_id, owner->root, resync_scope, "watch_unavailable", now, /*lost_events=*/false);
}

// Due entries are moved to their next time under the lock and copied. The requests follow without
// it, since they may take roots_mu_ themselves.
void WatcherManager::resync_unwatched(Instant now) {
  std::vector<Unwatched> due;
  {
    std::unique_lock rl(roots_mu_);
    for (auto& [root, u] : unwatched_roots_)
      if (u.dir_id != 0 && u.next_resync <= now) {
        u.next_resync = now + kUnwatchedResyncEvery;
        due.push_back(u);
      }
  }
  for (const auto& u : due) {
    VX_DEBUG(kTarget, "[WATCHER] Resyncing what cannot be watched: {}", u.scope);
    // A walk that compares what it finds with the rows: not the lost events' resync, which reads
    // every file of its scope again (at a million files, most of the home every five minutes).
    request_root_resync(u.dir_id, u.owner_root, u.scope, "watch_unavailable", now, /*lost_events=*/false);
  }
}

// ---- scoped compensation ---------------------------------------------------------------------

void WatcherManager::request_write(ChurnBucket& b, Instant horizon, bool overflow) {
  // Requests made before the next tick merge into one write: the latest horizon wins, and an
  // overflow flag once set stays set. The caller holds churn_mu_.
  if (!b.write_horizon || *b.write_horizon < horizon) b.write_horizon = horizon;
  b.write_overflow = b.write_overflow || overflow;
}

// Keeps the changed path for the resync request, within 5000 paths per bucket and 50000 over all
// buckets. Whoever empties a bucket's path set must subtract its size from the total.
void WatcherManager::record_suppressed_path(ChurnBucket& b, const std::string& key) {
  if (dirty_path_total_ >= 50000 || b.dirty_paths.size() >= 5000) {
    // Past the limit the list is no longer complete. That counts as one change, once, so that the
    // next write is seen as due and carries the overflow flag.
    if (!b.dirty_overflow) {
      b.dirty_overflow = true;
      ++b.suppressed_changes;
    }
    b.requires_resync = true;
    return;
  }
  // A path already in the set adds no change, so repeated events on one file do not make a written
  // job look out of date.
  if (b.dirty_paths.insert(key).second) {
    ++b.suppressed_changes;
    ++dirty_path_total_;
  }
}

// A copy is returned so that callers can finish with pending_mu_ before they take churn_mu_.
std::unordered_set<std::string> WatcherManager::pending_bucket_keys() const {
  std::lock_guard lk(pending_mu_);
  std::unordered_set<std::string> keys;
  for (const auto& [k, n] : pending_bucket_counts_) keys.insert(k);
  return keys;
}

bool WatcherManager::room_for_bucket(const std::string& key, Instant now,
                                     const std::unordered_set<std::string>& pending_keys) {
  // A bucket that exists needs no new room. Pruning is tried only when the table is full. The
  // caller holds churn_mu_.
  if (churn_buckets_.count(key) || churn_buckets_.size() < kBucketCap) return true;
  prune_churn_buckets(now, pending_keys);
  return churn_buckets_.size() < kBucketCap;
}

ChurnBucket& WatcherManager::new_bucket(const std::string& key, const std::string& directory, Instant now) {
  // An existing bucket comes back unchanged, and the directory passed in is ignored for it. A
  // widened bucket therefore keeps its wider directory.
  auto [it, fresh] = churn_buckets_.try_emplace(key);
  if (fresh) {
    it->second.key = key;
    it->second.directory = directory;
    it->second.window_start = it->second.last_event = now;
    bucket_table_full_ = churn_buckets_.size() >= kBucketCap;
  }
  return it->second;
}

// Marks a bucket for the scope with a horizon of now, which makes it due at the next tick. If the
// table has no room, the whole root is resynced through its overflow state instead of the scope.
void WatcherManager::request_root_resync(int64_t dir_id, const std::string& root, const std::string& scope,
                                         const std::string& reason, Instant now, bool lost_events) {
  const std::string key = churn_bucket_key(dir_id, scope);
  const auto pending_keys = pending_bucket_keys();
  {
    std::lock_guard lk(churn_mu_);
    if (room_for_bucket(key, now, pending_keys)) {
      ChurnBucket& b = new_bucket(key, scope, now);
      request_write(b, now, lost_events);
      // Lost events have no path list, so the bucket is marked as incomplete. The change count
      // rises only when the flag is first set, and that keeps an earlier write from passing as
      // complete.
      if (lost_events && !b.dirty_overflow) {
        b.dirty_overflow = true;
        ++b.suppressed_changes;
      }
      b.requires_resync = true;
      b.reason = reason;
      // Written by the next scheduler tick: the caller may be the watch's reader thread.
      return;
    }
  }
  schedule_overflow_state(dir_id, root, reason, now, "");
}

// Replaces the handling of a single task by a resync of its bucket's directory. The task must
// still belong to a watched root with the same directory id, otherwise the compensation is dropped
// with a warning.
void WatcherManager::persist_scoped_compensation(const WatcherTask& task, const std::string& bucket_key, Instant now,
                                                 const std::string& reason) {
  auto owner = find_owning_root(task.path);
  if (!owner) {
    VX_WARN(kTarget, "[WATCHER] Cannot persist scoped compensation without a watched root: dir_id={}, path={}",
            task.dir_id, task.path);
    return;
  }
  if (owner->dir_id != task.dir_id) {
    VX_WARN(kTarget, "[WATCHER] Scoped compensation root mismatch: task_dir_id={}, watched_dir_id={}, path={}",
            task.dir_id, owner->dir_id, task.path);
    return;
  }
  const auto pending_keys = pending_bucket_keys();
  {
    std::lock_guard lk(churn_mu_);
    ChurnBucket* b = nullptr;
    Instant horizon = now;
    bool coalesced = false;
    if (room_for_bucket(bucket_key, now, pending_keys)) {
      // A key is the directory id, a bar and the directory, so "7|/r/a" gives "/r/a". The first
      // bar is the right one, since the id holds none.
      b = &new_bucket(bucket_key, bucket_key.substr(bucket_key.find('|') + 1), now);
    } else {
      // No room for another bucket: one of the directory's own absorbs the compensation, widened
      // to the whole managed directory. Preferred: one already there, then one without pending
      // tasks, then the one idle longest.
      const std::string prefix = std::to_string(task.dir_id) + "|";
      std::optional<std::tuple<bool, bool, Instant>> best;
      for (auto& [key, c] : churn_buckets_) {
        if (key.rfind(prefix, 0) != 0) continue;
        // Tuples compare from left to right and false sorts before true. The lowest rank is thus a
        // bucket for the root itself, then one without pending tasks, then the one with the oldest
        // last event.
        auto rank = std::make_tuple(c.directory != owner->root, pending_keys.count(key) > 0, c.last_event);
        if (!best || rank < *best) {
          best = rank;
          b = &c;
        }
      }
      coalesced = b != nullptr;
      // Such a bucket already covers everything below the root, so it is not reset. Its known
      // horizon is used again, which avoids a needless extra write when nothing else has changed.
      if (b && b->directory == owner->root && b->dirty_overflow && b->requires_resync) {
        // Already the whole directory: its pending write stands.
        horizon = b->requested_horizon ? *b->requested_horizon : b->suppressed_until ? *b->suppressed_until : now;
      } else if (b) {
        // The paths leave the running total before the set is emptied. The minimum keeps the
        // unsigned total from wrapping below zero.
        dirty_path_total_ -= std::min<uint64_t>(dirty_path_total_, b->dirty_paths.size());
        // The bucket now stands for the whole root but keeps its old key, so tasks of its former
        // directory still find it.
        b->directory = owner->root;
        b->dirty_paths.clear();
        // Earlier writes covered a narrower directory and cannot count for the wider one. Clearing
        // the horizons and the persisted count makes the bucket due again.
        b->requested_horizon.reset();
        b->persisted_horizon.reset();
        b->overflow_requested = false;
        b->persisted_changes = 0;
        ++b->suppressed_changes;
        if (!b->dirty_overflow) {
          b->dirty_overflow = true;
          ++b->suppressed_changes;
        }
        VX_WARN(kTarget, "[WATCHER] High churn bucket cap reached; coalescing scoped compensation to managed root: "
                         "dir_id={}, bucket={}", task.dir_id, b->key);
      }
    }
    if (b) {
      record_suppressed_path(*b, event_path_key(task.path));
      b->requires_resync = true;
      b->reason = reason;
      b->last_event = now;
      // Written by the next scheduler tick (at most 4 writes a tick), never by the reader thread.
      request_write(*b, horizon, coalesced);
      return;
    }
  }
  // Every bucket is busy with other directories: the directory's own overflow state keeps it.
  schedule_overflow_state(task.dir_id, owner->root, reason, now, "");
}

// Keeps one pending resync per managed directory for when no bucket can hold it. A root that is no
// longer watched under this id is ignored, and a later call replaces the reason and the deadline.
void WatcherManager::schedule_overflow_state(int64_t dir_id, const std::string& root, const std::string& reason,
                                             Instant due, const std::string& last_error) {
  {
    std::shared_lock rl(roots_mu_);
    auto it = watched_roots_.find(root);
    if (it == watched_roots_.end() || it->second != dir_id) return;
  }
  std::lock_guard lk(overflow_mu_);
  auto [it, fresh] = overflow_states_.try_emplace(dir_id);
  DirectoryOverflowState& st = it->second;
  // The deadline is part of the set's key, so the old entry has to go before the state gets its
  // new deadline. Otherwise it could not be found again.
  if (!fresh) overflow_deadlines_.erase({st.deadline, dir_id});
  st.dir_id = dir_id;
  st.root = root;
  st.reason = reason;
  if (!last_error.empty()) st.last_error = last_error;
  st.deadline = due;
  // A new token tells an attempt already running that a newer request exists, so that its outcome
  // does not erase this one.
  if (overflow_token_seq_ < UINT64_MAX) ++overflow_token_seq_;
  st.token = overflow_token_seq_;
  overflow_deadlines_.insert({st.deadline, dir_id});
}

std::optional<DirectoryOverflowState> WatcherManager::overflow_state(int64_t dir_id) const {
  std::lock_guard lk(overflow_mu_);
  auto it = overflow_states_.find(dir_id);
  if (it == overflow_states_.end()) return std::nullopt;
  return it->second;
}

// Writes the job first and then asks for its adoption. A failed adoption is reported through the
// second argument while the job id is still returned, because the job is already recorded.
support::Result<int64_t> WatcherManager::write_scoped_resync(const std::string& request_json,
                                                             std::optional<std::string>& adoption_error) {
  auto r = deps_.persist_churn_resync ? deps_.persist_churn_resync(request_json)
                                      : support::Result<int64_t>(support::err("SCOPED_RESYNC_UNAVAILABLE"));
  if (!r.ok()) return r;
  if (auto adopted = request_job_adoption(*r); !adopted.ok()) adoption_error = adopted.error();
  return r;
}

// Takes due directories out of the deadline set, writes their resyncs without the lock and then
// either removes the state or schedules it again. The result counts attempted writes, which use up
// the tick's limit.
size_t WatcherManager::validate_directory_overflow_states(Instant now, size_t limit) {
  std::vector<DirectoryOverflowState> taken;
  {
    std::lock_guard lk(overflow_mu_);
    // The set is ordered by deadline, so the loop can stop at the first one in the future. Entries
    // are erased as they are taken, and a failed attempt has to insert its own again.
    for (auto it = overflow_deadlines_.begin(); it != overflow_deadlines_.end() && it->first <= now &&
                                                taken.size() < limit;) {
      auto st = overflow_states_.find(it->second);
      if (st != overflow_states_.end() && st->second.deadline == it->first) taken.push_back(st->second);
      it = overflow_deadlines_.erase(it);
    }
  }
  size_t attempts = 0;
  for (const auto& s : taken) {
    bool watched = false;
    {
      std::shared_lock rl(roots_mu_);
      auto it = watched_roots_.find(s.root);
      watched = it != watched_roots_.end() && it->second == s.dir_id;
    }
    {
      std::lock_guard lk(overflow_mu_);
      auto st = overflow_states_.find(s.dir_id);
      // A different token means the state was scheduled again after it was copied. That newer
      // request has its own deadline and is left to it.
      if (st == overflow_states_.end() || st->second.token != s.token) continue;
    }
    if (!watched) {
      // The directory is no longer watched: its next watch starts with a scan of its own.
      std::lock_guard lk(overflow_mu_);
      if (auto st = overflow_states_.find(s.dir_id); st != overflow_states_.end() && st->second.token == s.token)
        overflow_states_.erase(st);
      continue;
    }
    const std::string key = overflow_bucket_key(s.dir_id);
    ++attempts;
    std::string error;
    const auto outcome =
        record_high_churn_suppression(s.dir_id, s.root, s.root, now, CompensationRequest{key, s.reason, now, true}, &error);
    std::lock_guard lk(overflow_mu_);
    auto st = overflow_states_.find(s.dir_id);
    // A compensation recorded meanwhile has scheduled its own attempt.
    if (st == overflow_states_.end() || st->second.token != s.token) continue;
    // An outcome of not due also ends the state, since the gate found nothing left to write for
    // it.
    if (outcome != PersistOutcome::Failed) {
      overflow_states_.erase(st);
      continue;
    }
    DirectoryOverflowState& state = st->second;
    if (overflow_token_seq_ < UINT64_MAX) ++overflow_token_seq_;
    // The failed attempt gets a new token and is due in 30 s. The state stays in the table
    // meanwhile, so the reason and the count of attempts are kept.
    state.token = overflow_token_seq_;
    state.deadline = now + kPersistRetry;
    if (state.attempts < UINT64_MAX) ++state.attempts;
    state.last_error = error;
    overflow_deadlines_.insert({state.deadline, s.dir_id});
    VX_WARN(kTarget, "[WATCHER] Failed to record scoped resync of the managed directory: dir_id={}, attempts={}, error={}",
            s.dir_id, state.attempts, state.last_error);
  }
  return attempts;
}

namespace {

// The gate over one bucket (none: not known, so everything is due).
bool needs_persist(const ChurnBucket* b, std::optional<Instant> horizon, Instant now) {
  // Without a horizon nobody has asked for a write.
  if (!horizon) return false;
  if (!b) return true;
  // Nothing is due when the last success had this same horizon, counted all changes so far and, if
  // paths overflowed, said so. One new change or a later horizon makes the bucket due again.
  if (b->persisted_horizon == horizon && b->persisted_changes >= b->suppressed_changes &&
      (!b->dirty_overflow || b->overflow_persisted))
    return false;
  // After a failure the bucket rests for 30 s. The time is cut to whole seconds, so 29.9 s still
  // counts as 29 and waits.
  return !b->last_failed_attempt ||
         std::chrono::duration_cast<std::chrono::seconds>(now - *b->last_failed_attempt) >= kPersistRetry;
}

// A failed write is not complete: the retry pass writes it again.
bool persistence_incomplete(const ChurnBucket& b) {
  // Compares what was asked for with what was last written: five suppressed changes with three
  // persisted are incomplete, and so is a horizon that was requested but not stored.
  return b.requested_horizon != b.persisted_horizon || b.persisted_changes < b.suppressed_changes ||
         (b.dirty_overflow && !b.overflow_persisted);
}

}  // namespace

// Takes churn_mu_, so it is for callers that do not hold it. The scheduler pass, which does, uses
// needs_persist directly.
bool WatcherManager::suppression_needs_persist(const std::string& bucket_key, std::optional<Instant> horizon,
                                               Instant now) const {
  if (!horizon) return false;
  std::lock_guard lk(churn_mu_);
  auto it = churn_buckets_.find(bucket_key);
  return needs_persist(it == churn_buckets_.end() ? nullptr : &it->second, horizon, now);
}

// Empties a bucket once its written job covers it. The caller holds churn_mu_ and subtracts the
// cleared paths from dirty_path_total_, which is not touched here.
void WatcherManager::clear_if_persisted(ChurnBucket& b, std::optional<Instant> sent, Instant now) {
  // The last success must be for the horizon that was sent, with no change counted since and no
  // suppression running. A path that arrived during the write makes the counts differ and keeps
  // the bucket as it is.
  if (b.last_failed_attempt || !b.persisted_horizon || b.persisted_horizon != sent ||
      b.persisted_changes != b.suppressed_changes || (b.suppressed_until && *b.suppressed_until > now))
    return;
  b.dirty_paths.clear();
  b.dirty_overflow = false;
  b.requires_resync = false;
  b.suppressed_changes = b.persisted_changes = 0;
}

// The bucket is read under the lock, the job is written without it, and the outcome is stored
// under the lock again. Events can thus still be counted during a slow write.
PersistOutcome WatcherManager::record_high_churn_suppression(int64_t dir_id, const std::string& root,
                                                             const std::string& scope, Instant now,
                                                             const CompensationRequest& request, std::string* error) {
  if (!suppression_needs_persist(request.bucket_key, request.horizon, now)) return PersistOutcome::NotDue;
  const Instant horizon = *request.horizon;
  nlohmann::json paths = nlohmann::json::array();
  uint64_t changes = 0;
  bool overflow = request.overflow;
  {
    std::lock_guard lk(churn_mu_);
    // The bucket's own overflow flag replaces the one in the request. When there is no bucket, as
    // can be with a directory overflow state, the path list is empty and the request's flag is
    // used.
    if (auto it = churn_buckets_.find(request.bucket_key); it != churn_buckets_.end()) {
      paths = it->second.dirty_paths;
      changes = it->second.suppressed_changes;
      overflow = it->second.dirty_overflow;
    }
  }
  const nlohmann::json req = {{"dir_id", dir_id},
                              {"managed_root_path", root},
                              {"scope_path", scope},
                              {"source_bucket_key", request.bucket_key},
                              {"reason", request.reason.value_or("high_churn_suppression")},
                              {"dirty_paths", std::move(paths)},
                              {"dirty_paths_overflow", overflow},
                              {"suppressed_until", unix_secs(*deps_.clock, horizon)},
                              {"bring_forward", request.bring_forward},
                              {"now", deps_.clock->unix_time_secs()}};
  std::optional<std::string> adoption_error;
  auto r = write_scoped_resync(req.dump(), adoption_error);
  std::lock_guard lk(churn_mu_);
  // The bucket is looked up again because it may have been pruned while the lock was free. An
  // earlier reference could dangle.
  auto it = churn_buckets_.find(request.bucket_key);
  ChurnBucket* b = it == churn_buckets_.end() ? nullptr : &it->second;
  if (!r.ok()) {
    if (error) *error = r.error();
    if (!b) return PersistOutcome::Failed;
    // The horizon and the flag are kept so that the retry pass can send the same request again
    // after 30 s.
    b->requested_horizon = horizon;
    b->overflow_requested = overflow;
    b->last_failed_attempt = now;
    if (b->persist_failures < UINT64_MAX) ++b->persist_failures;
    b->last_persist_error = r.error();
    if (!b->last_failure_warning || now - *b->last_failure_warning >= kWarnEvery) {
      // Counts the failures that passed without a warning since the last one. If failure 1 was
      // logged and failure 11 is logged now, 11 minus 2 leaves 9 silent ones.
      const uint64_t coalesced = b->persist_failures - std::min(b->persist_failures, b->failures_at_last_warning + 1);
      b->failures_at_last_warning = b->persist_failures;
      b->last_failure_warning = now;
      VX_WARN(kTarget,
              "[WATCHER] Failed to record scoped subtree resync for high-churn bucket: dir_id={}, bucket={}, error={}, "
              "failures={}, coalesced_failures={}",
              dir_id, request.bucket_key, r.error(), b->persist_failures, coalesced);
    }
    return PersistOutcome::Failed;
  }
  VX_INFO(kTarget, "[WATCHER] Persisted scoped resync: job_id={}, bucket={}, paths={}, overflow={}", *r,
          request.bucket_key, req["dirty_paths"].size(), overflow);
  // The job is stored even if nobody took it up, so this is a warning and the outcome is still a
  // success.
  if (adoption_error)
    VX_WARN(kTarget, "[WATCHER] Persisted scoped subtree resync was not adopted: dir_id={}, job_id={}, bucket={}, error={}",
            dir_id, *r, request.bucket_key, *adoption_error);
  if (!b) return PersistOutcome::Persisted;
  b->requested_horizon = b->persisted_horizon = horizon;
  b->overflow_requested = b->overflow_persisted = overflow;
  // Cleared only when the written request carried the wish. One set while the write was running
  // stays for the next.
  if (request.bring_forward) b->bring_forward = false;
  // The count from before the write is stored, not the present one. If 10 changes were sent and 12
  // are counted now, the two late ones keep the bucket due.
  b->persisted_changes = changes;
  b->last_failed_attempt.reset();
  // With the warning time cleared, the first failure after a success is logged at once.
  b->last_failure_warning.reset();
  b->last_persist_error.reset();
  b->persist_failures = b->failures_at_last_warning = 0;
  b->last_persist = now;
  if (!adoption_error) {
    b->adoption_failures = 0;
    b->last_adoption_error.reset();
  } else {
    if (b->adoption_failures < UINT64_MAX) ++b->adoption_failures;
    b->last_adoption_error = adoption_error;
  }
  return PersistOutcome::Persisted;
}

// Directory overflow states go first and use up part of the limit. The buckets are then scanned
// under the lock, which collects what is due, and written after it is released.
size_t WatcherManager::validate_overflow_states(Instant now, size_t limit) {
  size_t n = validate_directory_overflow_states(now, limit);
  // Holds copies, because a bucket may change or be pruned between the scan and its write.
  struct Due {
    std::string key;
    std::string directory;
    CompensationRequest request;
    std::optional<Instant> failed_at;  // a retry: the failure it follows
  };
  std::vector<Due> due;
  {
    std::lock_guard lk(churn_mu_);
    for (auto& [key, b] : churn_buckets_) {
      // Buckets beyond the limit keep their write request and are met again by a later tick.
      if (n + due.size() >= limit) break;
      if (b.known_churn) {
        b.write_horizon.reset();  // never compensated by the watcher
        continue;
      }
      // A burst that has ended (a folder copied or unpacked in) is resynced once it is quiet, not
      // when its suppression would run out: only a folder that keeps changing waits for that.
      if (b.suppressed_until && *b.suppressed_until > now &&
          now - b.last_event >= (b.suppressions < 3 ? kQuietRelease : kQuietReleaseRepeated)) {
        // Ending the suppression here lets the checks below write the bucket in this same pass. A
        // first or second suppression needs five quiet seconds, a third or later one sixty.
        b.suppressed_until = now;
        b.write_horizon = now;
        b.write_overflow = b.write_overflow || b.dirty_overflow;
        b.bring_forward = true;
      }
      if (b.write_horizon) {
        // The request is dropped because the job already covers it or a recent failure holds it
        // back. In the second case the retry branch below takes over once its 30 s have passed.
        if (!needs_persist(&b, b.write_horizon, now)) {
          // All written already, or a failure's retry will write it.
          b.write_horizon.reset();
          b.write_overflow = false;
        } else {
          // While a suppressed folder keeps changing its job is refreshed at most every 30 s;
          // once it has been quiet for a second (or is not suppressed), at this tick.
          const bool suppressed = b.suppressed_until && *b.suppressed_until > now;
          if (suppressed && b.last_persist && now - *b.last_persist < kPersistRetry &&
              now - b.last_event < std::chrono::seconds(1))
            continue;
          // The write request stays set in the bucket until the outcome is known. If its directory
          // cannot be matched to a root, the loop below clears it.
          due.push_back(
              {key, b.directory, {key, b.reason, b.write_horizon, b.write_overflow, b.bring_forward}, std::nullopt});
          continue;
        }
      }
      // Picks up failed writes whose own request has since been dropped, using the horizon and the
      // flag stored with the failure.
      if (b.last_failed_attempt && b.requested_horizon && now - *b.last_failed_attempt >= kPersistRetry &&
          persistence_incomplete(b)) {
        due.push_back({key, b.directory,
                       {key, b.reason ? b.reason : std::optional<std::string>("watcher_compensation_retry"),
                        b.requested_horizon, b.overflow_requested, b.bring_forward},
                       b.last_failed_attempt});
        continue;
      }
      // The suppression is over and a success covers every change: the written job has it all.
      if (b.requires_resync && !b.write_horizon) {
        // The size is taken before the bucket may be cleared, since the running total is reduced
        // by it afterwards. If nothing is cleared, the total stays.
        const size_t before = b.dirty_paths.size();
        clear_if_persisted(b, b.persisted_horizon, now);
        if (b.dirty_paths.empty()) dirty_path_total_ -= std::min<uint64_t>(dirty_path_total_, before);
      }
    }
  }
  // churn_mu_ is free in this loop except for short looks at the bucket, as both the write and the
  // lookup of the owner take locks of their own.
  for (const auto& d : due) {
    ++n;
    auto owner = find_owning_root(d.directory);
    if (!owner) {
      std::lock_guard lk(churn_mu_);
      if (auto it = churn_buckets_.find(d.key); it != churn_buckets_.end()) {
        // A new request without an owner is given up. A retry is put off by another 30 s instead,
        // and only if no newer failure was recorded in the meantime.
        if (!d.failed_at) it->second.write_horizon.reset();  // its directory is no longer watched
        else if (it->second.last_failed_attempt == d.failed_at) it->second.last_failed_attempt = now;
      }
      continue;
    }
    // The outcome is not read from the return value. It is already stored in the bucket, which is
    // checked again below.
    record_high_churn_suppression(owner->dir_id, owner->root, d.directory, now, d.request);
    std::lock_guard lk(churn_mu_);
    auto it = churn_buckets_.find(d.key);
    if (it == churn_buckets_.end()) continue;
    ChurnBucket& b = it->second;
    // Only the request that was just sent is cleared. A later horizon set during the write, or a
    // change counted meanwhile, stays for the next tick.
    if (b.write_horizon && b.write_horizon == d.request.horizon && !needs_persist(&b, b.write_horizon, now)) {
      b.write_horizon.reset();
      b.write_overflow = false;
    }
    const size_t before = b.dirty_paths.size();
    clear_if_persisted(b, d.request.horizon, now);
    if (b.dirty_paths.empty()) dirty_path_total_ -= std::min<uint64_t>(dirty_path_total_, before);
  }
  return n;
}

}  // namespace tessaro_lib::scanner::watcher
