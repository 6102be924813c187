// Ignore-file watches above the managed directories and the scoped resyncs their changes need.
#include <nlohmann/json.hpp>

#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"
#include "scanner/ignore_observation/ignore_observation.h"
#include "database/pool.h"
#include "scanner/watcher/watcher.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::watcher {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::watcher";
// Delay before another try after a root's rules could not be read, a watch could not be added or
// removed, or a resync job could not be written.
constexpr auto kRetry = std::chrono::seconds(5);
// One settings entry holds the observations of all roots as a single text, so a change to one root
// rewrites the whole entry.
constexpr const char* kRememberedKey = "watcher.gitignore_observations";

using ignore_observation::is_ignore_name;
using ignore_observation::path_within;

// A path without a parent yields "/", so a loop that climbs with this must stop at "/" itself or
// it would never end.
std::string parent_of(const std::string& path) { return ignore_observation::parent_dir(path).value_or("/"); }

}  // namespace

// Queues the resyncs an ignore-file change needs; true when the event only concerns ignore files
// outside every managed directory (nothing else to do with it).
bool WatcherManager::route_gitignore_event(const platform::WatchEvent& event, Instant now) {
  // An event without paths starts as false here, so it is never reported as fully handled.
  bool all_ignore_files = !event.paths.empty();
  for (const auto& p : event.paths) all_ignore_files = all_ignore_files && is_ignore_name(p);
  if (utils::path_utils::exclusion_cache()) {
    bool queued = false;
    std::lock_guard lk(gi_mu_);
    for (const auto& p : event.paths)
      // A folder the walk cannot store has no rules of ours.
      if (support::text::is_valid_utf8(p))
        queued |= ignore_observation::observe_ignore_file_change(gi_observations_, gi_queue_, p,
                                                                 now + std::chrono::seconds(3));
    // Still under gi_mu_, and called once per event however many of its paths queued a resync.
    if (queued) observe_gitignore_change();
  }
  // A mixed event, such as a rename from a temporary name to an ignore file, has queued its resync
  // above but must still go through the normal intake for its other path.
  if (!all_ignore_files) return false;
  // An ignore file inside a managed directory is also an ordinary file there, so one such path is
  // enough to hand the event on.
  for (const auto& p : event.paths)
    if (find_owning_root(p)) return false;
  return true;
}

// Fills gi_remembered_ once per manager. An empty optional means "not loaded yet", an empty map
// means "nothing known". A failed or damaged read also ends as an empty map, so the read is not
// repeated and every first observation leads to a resync.
void WatcherManager::load_remembered_observations() {
  {
    std::lock_guard lk(gi_mu_);
    if (gi_remembered_) return;
  }
  ignore_observation::RememberedObservations loaded;
  if (auto conn = connection(); !conn.ok()) {
    VX_WARN(kTarget, "[WATCHER] Git ignore observations of the last run are unavailable: {}", conn.error());
  } else if (auto text = settings::get_value(conn->get(), kRememberedKey); !text) {
    VX_WARN(kTarget, "[WATCHER] Git ignore observations of the last run are unavailable: {}", text.error());
  } else if (*text) {
    if (auto decoded = ignore_observation::decode_remembered(**text)) loaded = std::move(*decoded);
    else VX_WARN(kTarget, "[WATCHER] Git ignore observations of the last run are damaged; every root is resynced");
  }
  std::lock_guard lk(gi_mu_);
  // The settings were read without gi_mu_, so another thread may have finished loading meanwhile.
  // Its map stays, because it may already hold newer observations.
  if (!gi_remembered_) gi_remembered_ = std::move(loaded);
}

// Sets the remembered observation of one directory, or erases it when value is empty, and stores
// the whole map.
void WatcherManager::remember_observation(int64_t dir_id, std::optional<ignore_observation::Remembered> value) {
  // Held until the settings are written, so that two callers store their texts in the order in
  // which they changed the map. With gi_mu_ alone, an older text could overwrite a newer one.
  std::lock_guard order(gi_store_mu_);
  std::string text;
  {
    std::lock_guard lk(gi_mu_);
    // Before the load the map is unknown, and storing it would wipe what the last run left for the
    // other directories.
    if (!gi_remembered_) return;
    auto it = gi_remembered_->find(dir_id);
    // No write when nothing changes: the same value is already there, or there is nothing to
    // erase. This also guarantees that the erase below has a valid iterator.
    if (value ? (it != gi_remembered_->end() && it->second == *value) : it == gi_remembered_->end()) return;
    if (value) (*gi_remembered_)[dir_id] = std::move(*value);
    else gi_remembered_->erase(it);
    text = ignore_observation::encode_remembered(*gi_remembered_);
  }
  // A failed write only costs a resync of the root at the next start.
  auto conn = connection();
  if (!conn.ok()) {
    VX_WARN(kTarget, "[WATCHER] Failed to store Git ignore observation: dir_id={}, error={}", dir_id, conn.error());
    return;
  }
  if (auto w = settings::set_value(conn->get(), kRememberedKey, text); !w)
    VX_WARN(kTarget, "[WATCHER] Failed to store Git ignore observation: dir_id={}, error={}", dir_id, w.error());
}

// Remembered as a written resync's rules are: the first observation then finds them covered.
void WatcherManager::remember_rules_read_by_initial_scan(int64_t dir_id, const std::string& root) {
  if (!utils::path_utils::exclusion_cache()) return;
  auto ctx = gitignore::require_absolute_context(root);
  auto* c = std::get_if<std::string>(&ctx);
  if (!c) return;  // the first observation fails the same way and is retried with a resync
  // Must come before remember_observation, which ignores the value while nothing is loaded.
  load_remembered_observations();
  ignore_observation::Observation o{root, *c};
  VX_DEBUG(kTarget, "[WATCHER] Git ignore rules of a new directory are read by its initial scan: dir_id={}, path={}",
           dir_id, root);
  remember_observation(dir_id, ignore_observation::Remembered{o, ignore_observation::rule_chain_state(o)});
}

void WatcherManager::forget_remembered_observations() {
  load_remembered_observations();
  // The ids are copied first because remember_observation locks gi_mu_ itself and erases from the
  // map being walked. Once the map is empty, further calls write nothing.
  std::vector<int64_t> ids;
  {
    std::lock_guard lk(gi_mu_);
    if (gi_remembered_)
      for (const auto& [id, _] : *gi_remembered_) ids.push_back(id);
  }
  for (int64_t id : ids) remember_observation(id, std::nullopt);
}

std::set<std::string> WatcherManager::gitignore_watches() const {
  std::lock_guard lk(gi_mu_);
  return gi_registered_;
}

// Brings the watches above the managed directories in line with the current roots and their rule
// contexts, and queues resyncs for roots whose context is new or changed. It works on copies of
// the shared state and publishes the result at the end under gi_mu_. Returns an error if any root
// or watch needs another try, otherwise nothing.
std::optional<std::string> WatcherManager::reconcile_gitignore_watches() {
  const Instant now = deps_.clock->now();
  if (!utils::path_utils::exclusion_cache()) {
    {
      // gi_watcher_mu_ is taken before gi_mu_, here and below. The watcher is dropped before
      // gi_mu_ is locked because its handlers lock that mutex too.
      std::lock_guard wl(gi_watcher_mu_);
      gi_watcher_.reset();
      std::lock_guard lk(gi_mu_);
      gi_observations_.clear();
      gi_registered_.clear();
      gi_queue_.clear();
      gi_errors_.clear();
      gi_retry_deadline_.reset();
    }
    // Rules switched on again apply anew: every root is resynced then.
    forget_remembered_observations();
    return std::nullopt;
  }
  load_remembered_observations();
  // Turned round to id and root, since observations, errors and queue entries are keyed by
  // directory id.
  std::map<int64_t, std::string> roots;
  {
    std::shared_lock rl(roots_mu_);
    for (const auto& [root, id] : watched_roots_) roots.emplace(id, root);
  }
  ignore_observation::Observations old_obs;
  std::set<std::string> registered;
  {
    std::lock_guard lk(gi_mu_);
    old_obs = gi_observations_;
    registered = gi_registered_;
  }
  ignore_observation::Observations obs;
  std::map<int64_t, std::string> errors;
  for (const auto& [id, root] : roots) {
    auto ctx = gitignore::require_absolute_context(root);
    if (auto* c = std::get_if<std::string>(&ctx)) {
      obs[id] = ignore_observation::Observation{root, *c};
    } else {
      errors[id] = std::get<gitignore::RuleSourceError>(ctx).display();
      // While the rules cannot be read, the last good observation stands in, so the watches it
      // needs are not removed below.
      if (auto o = old_obs.find(id); o != old_obs.end()) obs[id] = o->second;
    }
  }
  // A first observation that the last run's written resync already covered, with every rule file
  // as it was then, needs no resync now.
  std::set<int64_t> seen_last_run;
  {
    ignore_observation::RememberedObservations remembered;
    {
      std::lock_guard lk(gi_mu_);
      if (gi_remembered_) remembered = *gi_remembered_;
    }
    for (const auto& [id, o] : obs) {
      // Only a first observation without an error can be covered by the last run; a root already
      // observed in this run is compared with its old observation instead.
      if (errors.count(id) || old_obs.count(id)) continue;
      auto r = remembered.find(id);
      if (r != remembered.end() && r->second.observation == o && r->second.rules == ignore_observation::rule_chain_state(o))
        seen_last_run.insert(id);
    }
  }
  std::map<std::string, std::set<int64_t>> wanted;
  for (const auto& [id, o] : obs) {
    // Only directories strictly above the root are collected, up to and including the context.
    // With root /srv/repo/a/b and context /srv/repo, these are /srv/repo/a and /srv/repo. If the
    // context is the root itself, there is nothing above it to watch.
    if (o.context == o.root || !path_within(o.root, o.context)) continue;
    for (std::string d = parent_of(o.root);; d = parent_of(d)) {
      wanted[d].insert(id);
      if (d == o.context || d == "/") break;
    }
  }
  std::optional<std::string> watch_error;
  std::lock_guard wl(gi_watcher_mu_);
  if (roots.empty()) {
    gi_watcher_.reset();
    // The watches went with the watcher; left in the set, they would count as registered when a
    // new watcher is made.
    registered.clear();
  }
  if (!wanted.empty() && !gi_watcher_) {
    // The manager owns the watcher and the watcher owns these handlers, so a shared pointer here
    // would keep the manager alive for good.
    std::weak_ptr<WatcherManager> self = weak_from_this();
    platform::DirWatchHandler h;
    h.on_event = [self](platform::WatchEvent e) {
      bool relevant = false;
      for (const auto& p : e.paths) relevant = relevant || is_ignore_name(p);
      if (!relevant) return;
      if (auto m = self.lock()) m->handle_fs_event(e);
    };
    h.on_error = [self](platform::WatchError e) {
      auto m = self.lock();
      if (!m) return;
      VX_WARN(kTarget, "[WATCHER] Git ignore observation failed: {}", e.message);
      const Instant at = m->deps_.clock->now();
      std::shared_lock rl(m->roots_mu_);
      std::lock_guard lk(m->gi_mu_);
      // The error does not say which changes were missed, so every watched root is queued as due
      // at once.
      for (const auto& [root, id] : m->watched_roots_) ignore_observation::schedule_ignore_resync(m->gi_queue_, id, root, at);
      observe_gitignore_change();
    };
    auto made = deps_.make_watcher ? deps_.make_watcher(std::move(h))
                                   : support::Result<std::unique_ptr<platform::DirWatcher>>(
                                         support::err("WATCHER_MANAGER_UNAVAILABLE"));
    if (made.ok()) gi_watcher_ = std::move(made).value();
    else
      for (const auto& [_, ids] : wanted)
        for (int64_t id : ids) errors[id] = made.error();
  }
  if (gi_watcher_) {
    for (const auto& [dir, ids] : wanted) {
      if (registered.count(dir)) continue;
      // A directory that fails stays out of registered, so the next pass tries it again, and every
      // root that needs it gets the error.
      if (auto st = gi_watcher_->add_watch(dir, false); st.ok()) registered.insert(dir);
      else
        for (int64_t id : ids) errors[id] = st.error();
    }
    for (auto it = registered.begin(); it != registered.end();) {
      if (wanted.count(*it)) {
        ++it;
        continue;
      }
      if (auto st = gi_watcher_->remove_watch(*it); st.ok()) {
        it = registered.erase(it);
      } else {
        VX_WARN(kTarget, "[WATCHER] Failed to remove Git ignore watch {}: {}", *it, st.error());
        // The watch stays registered so that its removal is tried again. No root is at fault, so
        // the retry is driven by gi_retry_deadline_ rather than by a queue entry.
        watch_error = st.error();
        ++it;
      }
    }
  }
  std::lock_guard lk(gi_mu_);
  for (const auto& [id, o] : obs) {
    if (errors.count(id)) continue;
    auto old = old_obs.find(id);
    if (old == old_obs.end() && seen_last_run.count(id)) {
      VX_DEBUG(kTarget, "[WATCHER] Git ignore rules unchanged since the last run: dir_id={}, path={}", id, o.root);
      continue;
    }
    // Due at once, but the queue is only emptied by retry_gitignore_registrations, so the job is
    // written on one of its later passes.
    if (old == old_obs.end() || !(old->second == o)) ignore_observation::schedule_ignore_resync(gi_queue_, id, o.root, now);
  }
  for (const auto& [id, e] : errors) {
    VX_WARN(kTarget, "[WATCHER] Git ignore registration will retry: dir_id={}, error={}", id, e);
    if (auto r = roots.find(id); r != roots.end()) ignore_observation::schedule_ignore_resync(gi_queue_, id, r->second, now + kRetry);
  }
  // Queue keys are pairs of directory id and scope; entries of directories no longer watched are
  // dropped.
  for (auto it = gi_queue_.begin(); it != gi_queue_.end();)
    it = roots.count(it->first.first) ? std::next(it) : gi_queue_.erase(it);
  gi_observations_ = std::move(obs);
  gi_registered_ = std::move(registered);
  gi_errors_ = errors;
  gi_retry_deadline_ = watch_error ? std::optional<Instant>(now + kRetry) : std::nullopt;
  if (!errors.empty()) return errors.begin()->second;
  return watch_error;
}

// Takes the due entries out of the queue, renews the observations and watches, then writes one
// resync job per entry. An entry whose root cannot be observed or whose job cannot be written goes
// back with a delay of kRetry.
void WatcherManager::retry_gitignore_registrations(Instant now) {
  if (!utils::path_utils::exclusion_cache()) return;
  std::vector<std::pair<int64_t, std::string>> due;
  bool deadline = false;
  {
    std::lock_guard lk(gi_mu_);
    for (auto it = gi_queue_.begin(); it != gi_queue_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = gi_queue_.erase(it);
      } else {
        ++it;
      }
    }
    deadline = gi_retry_deadline_ && *gi_retry_deadline_ <= now;
  }
  if (due.empty() && !deadline) return;
  observe_gitignore_change();
  // Runs before the jobs are written, so that the errors and observations read below are current.
  if (auto e = reconcile_gitignore_watches())
    VX_DEBUG(kTarget, "[WATCHER] Retrying Git ignore registration per root: {}", *e);
  for (const auto& [id, scope] : due) {
    std::string root;
    {
      std::shared_lock rl(roots_mu_);
      for (const auto& [r, d] : watched_roots_)
        if (d == id && path_within(scope, r)) root = r;
    }
    if (root.empty()) continue;
    std::optional<std::string> failure;
    std::optional<ignore_observation::Observation> observed;
    {
      std::lock_guard lk(gi_mu_);
      if (auto e = gi_errors_.find(id); e != gi_errors_.end()) failure = e->second;
      // Only a resync of the whole root can cover its observation. One of a subfolder leaves
      // observed empty, and nothing is remembered for it.
      if (auto o = gi_observations_.find(id); o != gi_observations_.end() && o->second.root == scope)
        observed = o->second;
    }
    if (!failure) {
      // Read before the job is written: the job sees these rules or later ones.
      std::optional<ignore_observation::Remembered> covered;
      if (observed) covered = ignore_observation::Remembered{*observed, ignore_observation::rule_chain_state(*observed)};
      nlohmann::json req = {{"dir_id", id},
                            {"managed_root_path", root},
                            {"scope_path", scope},
                            {"source_bucket_key", churn_bucket_key(id, scope)},
                            {"reason", "gitignore_changed"},
                            {"dirty_paths", nlohmann::json::array()},
                            {"dirty_paths_overflow", true},
                            {"now", deps_.clock->unix_time_secs()}};
      auto r = deps_.persist_resync ? deps_.persist_resync(req.dump())
                                    : support::Result<int64_t>(support::err("SCOPED_RESYNC_UNAVAILABLE"));
      if (r.ok()) {
        VX_INFO(kTarget, "[WATCHER] Queued Git ignore resync: job_id={}, dir_id={}, path={}", *r, id, scope);
        // Remembered only once the job is stored; otherwise the next start could skip a resync
        // that was never queued.
        if (covered) remember_observation(id, std::move(covered));
        // The job already exists, so a refused adoption is only logged. Queuing the entry again
        // would request the resync a second time.
        if (auto adopted = request_job_adoption(*r); !adopted.ok())
          VX_WARN(kTarget, "[WATCHER] Git ignore resync was not adopted: dir_id={}, job_id={}, error={}", id, *r,
                  adopted.error());
        continue;
      }
      failure = r.error();
    }
    std::lock_guard lk(gi_mu_);
    ignore_observation::schedule_ignore_resync(gi_queue_, id, scope, now + kRetry);
    VX_WARN(kTarget, "[WATCHER] Git ignore resync queued for retry: dir_id={}, error={}", id, *failure);
  }
}

}  // namespace tessaro_lib::scanner::watcher
