// Event intake: raw events become pending quiet-window tasks, one per path, counted per
// directory in churn buckets; a directory whose change rate is too high is suppressed and its
// changes are kept for one scoped resync instead.
#include <array>
#include <cctype>

#include "diagnostics/summaries.h"
#include "exclusion/exclusion_cache.h"
#include "scanner/watcher/paths.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"
#include "support/text.h"
#include "utils/path_keys.h"

namespace tessaro_lib::scanner::watcher {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::watcher";
constexpr auto kChurnWindow = std::chrono::seconds(10);
constexpr auto kProbation = std::chrono::seconds(1800);
constexpr auto kIdleReset = std::chrono::seconds(1800);
constexpr auto kQuietWindow = std::chrono::seconds(3);
constexpr size_t kBucketCap = 1024;

std::chrono::seconds suppression_length(uint32_t count) {
  if (count < 3) return std::chrono::seconds(300);
  if (count < 5) return std::chrono::seconds(1800);
  return std::chrono::seconds(7200);
}

}  // namespace

std::pair<std::string, bool> bucket_directory(const std::string& path) {
  static const std::array<std::vector<std::string_view>, 6> kKnown = {{{"docker", "pg", "data"},
                                                                       {"docker", "postgres", "data"},
                                                                       {"docker", "postgresql", "data"},
                                                                       {"docker", "mongo", "data"},
                                                                       {"docker", "mongodb", "data"},
                                                                       {".docker", "volumes"}}};
  // Components with the offset where each one ends.
  std::vector<std::pair<std::string_view, size_t>> comps;
  std::string_view v(path);
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == '/') ++i;
    size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    if (j > i) comps.emplace_back(v.substr(i, j - i), j);
    i = j;
  }
  for (const auto& row : kKnown) {
    for (size_t s = 0; s + row.size() <= comps.size(); ++s) {
      bool hit = true;
      for (size_t k = 0; k < row.size() && hit; ++k) hit = support::text::ascii_iequals(comps[s + k].first, row[k]);
      if (hit) return {path.substr(0, comps[s + row.size() - 1].second), true};
    }
  }
  return {parent_of(path), false};
}

std::string WatcherManager::churn_bucket_key(int64_t dir_id, const std::string& dir) const {
  return std::to_string(dir_id) + "|" + event_path_key(dir);
}

size_t WatcherManager::pending_count() const {
  std::lock_guard lk(pending_mu_);
  return pending_tasks_.size();
}

diagnostics::WatcherRuntimeFigures WatcherManager::runtime_figures() const {
  diagnostics::WatcherRuntimeFigures f;
  const Instant now = deps_.clock->now();
  {
    std::lock_guard lk(churn_mu_);
    f.buckets_total = churn_buckets_.size();
    for (const auto& [key, b] : churn_buckets_) {
      const uint64_t n = b.dirty_paths.size();
      f.dirty_paths = f.dirty_paths > UINT64_MAX - n ? UINT64_MAX : f.dirty_paths + n;
      if (b.dirty_overflow) ++f.dirty_paths_overflow;
      if (b.requires_resync) ++f.requires_scoped_resync;
      if (!b.suppressed_until) continue;
      if (now < *b.suppressed_until) ++f.buckets_suppressed;
      else if (b.probation_until && now < *b.probation_until) ++f.buckets_probation;
    }
  }
  // One lock after the other, never nested: the sizes are a snapshot anyway.
  f.paused = paused_.load();
  f.watched_roots = watched_root_count();
  f.pending_quiet_window_tasks = pending_count();
  f.task_queue_len = worker_rx_.len();
  return f;
}

std::optional<ChurnBucket> WatcherManager::bucket(const std::string& key) const {
  std::lock_guard lk(churn_mu_);
  auto it = churn_buckets_.find(key);
  if (it == churn_buckets_.end()) return std::nullopt;
  return it->second;
}

void WatcherManager::count_ignored(uint64_t IgnoredEventCounts::*counter, uint64_t n) {
  std::lock_guard lk(counters_mu_);
  uint64_t& c = ignored_counts_.*counter;
  c = c > UINT64_MAX - n ? UINT64_MAX : c + n;
}

IgnoredEventCounts WatcherManager::ignored_event_counts() const {
  std::lock_guard lk(counters_mu_);
  return ignored_counts_;
}

bool churn_bucket_busy(const ChurnBucket& c, Instant now) {
  return (c.suppressed_until && *c.suppressed_until > now) || (c.probation_until && *c.probation_until > now) ||
         (c.suppressions > 0 && now - c.last_event < kIdleReset) || !c.dirty_paths.empty() || c.dirty_overflow ||
         c.requires_resync ||
         (c.last_failed_attempt && c.requested_horizon &&
          (c.requested_horizon != c.persisted_horizon || c.persisted_changes < c.suppressed_changes));
}

void WatcherManager::prune_churn_buckets(Instant now, const std::unordered_set<std::string>& pending_keys) {
  for (auto b = churn_buckets_.begin(); b != churn_buckets_.end();) {
    const bool keep = pending_keys.count(b->first) || now - b->second.window_start <= kChurnWindow ||
                      churn_bucket_busy(b->second, now);
    b = keep ? std::next(b) : churn_buckets_.erase(b);
  }
  bucket_table_full_ = churn_buckets_.size() >= kBucketCap;
}

void WatcherManager::handle_fs_event(const platform::WatchEvent& event) {
  const Instant now = deps_.clock->now();
  using K = platform::WatchEventKind;
  if (event.paths.empty()) {
    if (event.kind == K::ModifyNameBoth) count_ignored(&IgnoredEventCounts::unpaired_rename_paths);
    return;
  }
  const bool content = event.kind != K::Access && event.kind != K::Other && event.kind != K::ModifyOther &&
                       event.kind != K::ModifyMetadataAccessTime && event.kind != K::ModifyMetadataPermissions;
  if (content && route_gitignore_event(event, now)) return;
  if (paused_) VX_DEBUG(kTarget, "[WATCHER] Event buffered while paused: {}", platform::watch_event_kind_name(event.kind));
  VX_DEBUG(kTarget, "[WATCHER] Event received: kind={} paths={}", platform::watch_event_kind_name(event.kind),
           support::text::debug_quote(event.paths.front()));
  switch (event.kind) {
    // Never changes indexed content; counted so that a flood of them can be told apart.
    case K::Access:
      count_ignored(&IgnoredEventCounts::access);
      return;
    case K::Other:
    case K::ModifyOther:
      count_ignored(&IgnoredEventCounts::other);
      return;
    case K::ModifyMetadataAccessTime:
      count_ignored(&IgnoredEventCounts::access_time);
      return;
    case K::ModifyMetadataPermissions:
      return;
    case K::ModifyNameFrom:
    case K::Remove:
      for (const auto& p : event.paths) intake_item(p, WatchEventClass::Removal, now, std::nullopt, event.is_directory);
      return;
    case K::ModifyNameBoth:
      if (event.paths.size() == 2) {
        if (event.is_directory) {
          // A folder's rows move together: one resync of the common parent re-admits them by
          // identity under the new path.
          const std::string& from = event.paths[0];
          const std::string& to = event.paths[1];
          // A name the walk cannot store is no name of ours: renamed to one, the folder went
          // as by a removal; renamed from one, it comes as a new folder.
          const bool from_stored = support::text::is_valid_utf8(from);
          if (!support::text::is_valid_utf8(to)) {
            if (from_stored) intake_item(from, WatchEventClass::Removal, now, std::nullopt, true);
            return;
          }
          const auto owner = find_owning_root(to);
          const auto from_owner = from_stored ? find_owning_root(from) : std::nullopt;
          const bool one_root = owner && from_owner && owner->dir_id == from_owner->dir_id;
          // Moved from one managed folder to another, or out of all: no resync of one folder
          // sees both sides, so the old side goes as a removal and the new one is resynced.
          if (!one_root && from_owner) intake_item(from, WatchEventClass::Removal, now, std::nullopt, true);
          if (!owner) return;
          std::string scope = one_root ? parent_of(from) : to;
          while (!within(to, scope)) scope = parent_of(scope);
          if (!within(scope, owner->root)) scope = owner->root;
          std::string key = churn_bucket_key(owner->dir_id, scope);
          const auto pending_keys = pending_bucket_keys();
          {
            std::lock_guard lk(churn_mu_);
            if (room_for_bucket(key, now, pending_keys)) {
              ChurnBucket& b = new_bucket(key, scope, now);
              if (one_root) record_suppressed_path(b, event_path_key(from));
              record_suppressed_path(b, event_path_key(to));
              b.requires_resync = true;
              b.reason = "watcher_directory_rename";
              request_write(b, now, false);
              return;
            }
          }
          schedule_overflow_state(owner->dir_id, owner->root, "watcher_directory_rename", now, "");
          return;
        }
        intake_item(event.paths[1], WatchEventClass::Change, now, event.paths[0], false);
        return;
      }
      count_ignored(&IgnoredEventCounts::unpaired_rename_paths, event.paths.size());
      for (const auto& p : event.paths) intake_item(p, WatchEventClass::UnpairedRename, now, std::nullopt, false);
      return;
    case K::ModifyNameAny:
    case K::ModifyNameTo:
      for (const auto& p : event.paths)
        intake_item(p, event.kind == K::ModifyNameTo ? WatchEventClass::Change : WatchEventClass::UnpairedRename, now,
                    std::nullopt, event.is_directory);
      return;
    default:
      for (const auto& p : event.paths) intake_item(p, WatchEventClass::Change, now, std::nullopt, event.is_directory);
  }
}

void WatcherManager::intake_item(const std::string& path, WatchEventClass cls, Instant now,
                                 const std::optional<std::string>& from, bool is_directory) {
  // A file renamed to a name that is not taken in (an excluded one, one outside every root) is
  // gone from its old name as by a removal.
  const auto old_name_removed = [&] {
    if (from) intake_item(*from, WatchEventClass::Removal, now, std::nullopt, false);
  };
  // Names the walk cannot store are skipped the same way here; an old name of that kind was
  // never stored.
  if (from && !support::text::is_valid_utf8(*from)) return intake_item(path, cls, now, std::nullopt, is_directory);
  if (!support::text::is_valid_utf8(path)) return old_name_removed();
  // The cheap pre-filter: the program's own directories and the path-shaped exclusion rules.
  if (!classify_event_path(path, ignored_keys_, native_path_style(), utils::path_utils::shared_exclusion_cache_view().get()))
    return old_name_removed();
  auto owner = find_owning_root(path);
  if (!owner) {
    VX_WARN(kTarget, "[WATCHER] No dir_id found for: {}", path);
    return old_name_removed();
  }
  WatcherTask task{cls == WatchEventClass::Removal ? WatcherTaskKind::Remove : WatcherTaskKind::Index, owner->dir_id,
                   path, scan_generation_of(owner->dir_id), from};
  if (from && !find_owning_root(*from)) task.moved_from.reset();
  auto [bdir, known] = bucket_directory(path);
  if (!within(bdir, owner->root)) bdir = owner->root;
  // A directory's own event counts for the directory it names.
  (void)is_directory;
  const std::string bkey = churn_bucket_key(owner->dir_id, bdir);
  const std::string pkey = event_path_key(path);
  const bool generation_unavailable = paused_.load();
  bool soft_limit = false;
  std::unordered_set<std::string> pending_keys;  // kept by pruning, which only a full table needs
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_bucket_counts_.find(bkey);
    soft_limit = it != pending_bucket_counts_.end() && it->second >= kPendingLimit;
    if (bucket_table_full_.load(std::memory_order_relaxed))
      for (const auto& [k, n] : pending_bucket_counts_) pending_keys.insert(k);
  }
  bool suppressed = false, newly = false;
  {
    std::lock_guard lk(churn_mu_);
    auto it = churn_buckets_.find(bkey);
    if (it == churn_buckets_.end() && churn_buckets_.size() >= kBucketCap) prune_churn_buckets(now, pending_keys);
    if (it == churn_buckets_.end() && churn_buckets_.size() >= kBucketCap) {
      // A burst over many folders meets the full table once per event (an archive unpacked into
      // a thousand folders wrote 60,000 lines): one warning a window, the rest at debug level.
      if (auto unsaid = bucket_cap_warning_.due(now, kChurnWindow)) {
        VX_WARN(kTarget, "[WATCHER] High churn bucket cap reached; skipping new bucket");
        if (*unsaid > 0)
          VX_WARN(kTarget, "[WATCHER] High churn bucket cap: {} more events left out of churn tracking since the last warning",
                  *unsaid);
      } else {
        VX_DEBUG(kTarget, "[WATCHER] High churn bucket cap reached; skipping new bucket");
      }
    } else {
      if (it == churn_buckets_.end()) {
        ChurnBucket b;
        b.key = bkey;
        b.directory = bdir;
        b.known_churn = known;
        b.window_start = b.last_event = now;
        it = churn_buckets_.emplace(bkey, std::move(b)).first;
        bucket_table_full_ = churn_buckets_.size() >= kBucketCap;
      }
      ChurnBucket& b = it->second;
      const bool active = b.suppressed_until && *b.suppressed_until > now;
      if (now - b.last_event >= kIdleReset && !active) {
        b.suppressions = 0;
        b.probation_until.reset();
      }
      if (now - b.window_start > kChurnWindow) {
        b.window_start = now;
        b.window_events = 0;
        b.window_paths.clear();
      }
      ++b.window_events;
      b.window_paths.insert(pkey);
      b.last_event = now;
      if (active) {
        record_suppressed_path(b, pkey);
        suppressed = true;
        if (!b.known_churn) request_write(b, *b.suppressed_until, b.dirty_overflow);
      } else {
        const bool probation = b.probation_until && *b.probation_until > now;
        const uint64_t events = probation ? 100 : 200;
        const size_t uniques = probation ? 25 : 50;
        if (b.window_events >= events || b.window_paths.size() >= uniques || soft_limit) {
          b.reason = soft_limit ? "pending_soft_limit"
                                : b.window_paths.size() >= uniques ? "unique_path_threshold" : "event_count_threshold";
          if (b.suppressions < UINT32_MAX) ++b.suppressions;
          b.suppressed_until = now + suppression_length(b.suppressions);
          b.probation_until = *b.suppressed_until + kProbation;
          b.window_start = now;
          b.window_events = 0;
          b.window_paths.clear();
          record_suppressed_path(b, pkey);
          b.requires_resync = !b.known_churn;
          if (!b.known_churn) request_write(b, *b.suppressed_until, b.dirty_overflow);
          suppressed = newly = true;
        }
      }
    }
  }
  if (suppressed) {
    if (newly) {
      // The bucket's waiting tasks leave the quiet window and join its dirty paths.
      std::vector<std::string> moved;
      {
        std::lock_guard lk(pending_mu_);
        for (auto it = pending_tasks_.begin(); it != pending_tasks_.end();) {
          if (it->second.bucket_key == bkey) {
            moved.push_back(it->first);
            it = pending_tasks_.erase(it);
          } else {
            ++it;
          }
        }
        pending_bucket_counts_.erase(bkey);
      }
      std::lock_guard lk(churn_mu_);
      if (auto it = churn_buckets_.find(bkey); it != churn_buckets_.end())
        for (const auto& k : moved) record_suppressed_path(it->second, k);
    }
    // A suppressed bucket's job is written by the scheduler tick; known churn directories never.
    VX_DEBUG(kTarget, "[WATCHER] Suppressed high-churn event: {}", path);
    return;
  }
  // A burst beyond the pending set ends in one resync of the managed directory, not one per folder.
  if (!enqueue_quiet_window_task(task, cls, bkey, now, generation_unavailable))
    persist_scoped_compensation(task, churn_bucket_key(owner->dir_id, owner->root), now, "pending_capacity");
}

void WatcherManager::push_deadline(const PendingQuietTask& t) {
  std::chrono::milliseconds delay(500);
  if (!t.observation && t.backoff) delay = std::chrono::seconds(30);
  else if (!t.observation && t.requeue_count == 0) delay = kQuietWindow;
  quiet_deadlines_.push({t.scheduled_at + delay, t.seq, event_path_key(t.task.path)});
  if (quiet_deadlines_.size() > 4 * kPendingLimit) {
    decltype(quiet_deadlines_) fresh;
    quiet_deadlines_ = std::move(fresh);
    for (const auto& [key, p] : pending_tasks_) {
      std::chrono::milliseconds d(500);
      if (!p.observation && p.backoff) d = std::chrono::seconds(30);
      else if (!p.observation && p.requeue_count == 0) d = kQuietWindow;
      quiet_deadlines_.push({p.scheduled_at + d, p.seq, key});
    }
  }
}

bool WatcherManager::enqueue_quiet_window_task(const WatcherTask& in, WatchEventClass cls, const std::string& bucket_key,
                                               Instant now, bool generation_unavailable) {
  WatcherTask task = in;
  if (generation_unavailable && !paused_) {
    if (auto g = scan_generation_of(task.dir_id)) task.source_generation = g;
    generation_unavailable = false;
  }
  const std::string key = event_path_key(task.path);
  std::lock_guard lk(pending_mu_);
  auto old = pending_tasks_.find(key);
  if (old == pending_tasks_.end() && pending_tasks_.size() >= kPendingLimit) {
    // A burst meets the full set once per event: one warning a window, the rest at debug level.
    if (auto unsaid = capacity_warning_.due(now, kChurnWindow)) {
      VX_WARN(kTarget, "[WATCHER] Pending quiet-window capacity reached; requesting scoped compensation: {}", key);
      if (*unsaid > 0)
        VX_WARN(kTarget, "[WATCHER] Pending quiet-window capacity: {} more paths compensated since the last warning",
                *unsaid);
    } else {
      VX_DEBUG(kTarget, "[WATCHER] Pending quiet-window capacity reached; requesting scoped compensation: {}", key);
    }
    return false;
  }
  PendingQuietTask p;
  // A later plain change of a renamed path keeps the rename it completes.
  if (old != pending_tasks_.end() && !task.moved_from && old->second.task.moved_from &&
      task.kind == WatcherTaskKind::Index)
    task.moved_from = old->second.task.moved_from;
  p.task = std::move(task);
  p.bucket_key = bucket_key;
  p.scheduled_at = now;
  p.seq = ++task_seq_;
  p.generation_unavailable = generation_unavailable;
  p.event_class = cls;
  if (old != pending_tasks_.end()) {
    auto c = pending_bucket_counts_.find(old->second.bucket_key);
    if (c != pending_bucket_counts_.end() && c->second-- <= 1) pending_bucket_counts_.erase(c);
  }
  ++pending_bucket_counts_[bucket_key];
  pending_tasks_[key] = p;
  push_deadline(p);
  VX_DEBUG(kTarget, "[WATCHER] Pending quiet-window task: {}", key);
  return true;
}

}  // namespace tessaro_lib::scanner::watcher
