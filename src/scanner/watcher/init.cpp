/*
 * Builds the WatcherManager with its dependencies, registers it in the shell's managed state and
 * keeps trying when that fails. A failed start raises a worker bit and hands the same build, plus
 * the first pass over the managed directories, to a WatcherRecovery thread that repeats it until
 * it succeeds or is stopped. WatcherPause counts nested pauses apart from the manager, so a pause
 * requested before the manager exists still applies once it is attached.
 */
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "db_ops/directories.h"
#include "db_ops/exclusions.h"
#include "platform/directory_enum.h"
#include "platform/shell.h"
#include "processing_status/processing.h"
#include "scanner/busy_writes.h"
#include "scanner/sqlite_retry.h"
#include "scoped_recovery/retry_jobs.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::watcher {

namespace ps = processing_status;
constexpr const char* kTarget = "tessaro_lib::scanner::watcher";

namespace {

// The watcher's request as the churn writer takes it; none when a field is missing or mistyped.
std::optional<scoped_recovery::ChurnResyncRequest> churn_request(const std::string& text) {
  // Parsing without exceptions gives a discarded value for bad text, which is not an object and so
  // is refused by the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    scoped_recovery::ChurnResyncRequest r;
    r.dir_id = j.at("dir_id").get<int64_t>();
    r.root_path = j.at("managed_root_path").get<std::string>();
    r.scope_path = j.at("scope_path").get<std::string>();
    r.source_bucket_key = j.at("source_bucket_key").get<std::string>();
    // A field read with value() may be absent and then takes its default, but one present with the
    // wrong type still throws and makes the whole request invalid.
    r.reason = j.value("reason", std::string("high_churn_suppression"));
    r.dirty_paths = j.value("dirty_paths", std::vector<std::string>{});
    r.dirty_paths_overflow = j.value("dirty_paths_overflow", false);
    r.suppressed_until = j.value("suppressed_until", int64_t{0});
    r.bring_forward = j.value("bring_forward", false);
    r.now = j.at("now").get<int64_t>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The churn writer under the busy retry, each attempt on a pooled connection of its own.
support::Result<int64_t> persist_high_churn_resync(database::DbPool& pool, const std::string& request) {
  // Parsed once outside the retry, since a malformed request would fail the same way on each
  // attempt.
  auto req = churn_request(request);
  if (!req) return support::err("SCOPED_RESYNC_REQUEST_INVALID");
  return sqlite_retry::retry_on_busy("WATCHER", "persist_high_churn_resync", [&]() -> support::Result<int64_t> {
    VX_TRY_ASSIGN(auto conn, pool.get());
    VX_TRY_ASSIGN(auto out, scoped_recovery::write_high_churn_resync(conn.get(), *req));
    return out.job_id;
  });
}

// The watcher with the program's facilities, registered in the managed state.
support::Result<std::shared_ptr<WatcherManager>> build_watcher(
    platform::Shell& app, std::function<support::Status(int64_t job_id)> request_adoption,
    std::function<void()> retries_due) {
  // A manager that is already registered is returned as it is, so a repeated recovery attempt does
  // not build a second one.
  if (auto m = app.service<WatcherManager>()) return m;
  WatcherDeps deps;
  deps.clock = support::Clock::real();
  deps.make_watcher = platform::create_linux_dir_watcher;
  VX_TRY_ASSIGN(deps.pool, database::db_pool());
  deps.fs = platform::linux_file_system();
  // The emit callback keeps this plain pointer, so the shell must outlive the manager.
  platform::Shell* shell = &app;
  deps.emit = [shell](const std::string& event, const std::string& payload) { return shell->emit(event, payload); };
  deps.request_adoption = std::move(request_adoption);
  deps.retries_due = std::move(retries_due);
  // Looked up once, at build time. If BusyWrites is not registered by then, every resync request
  // of this manager returns the error.
  deps.persist_resync = [busy = app.service<BusyWrites>()](const std::string& request) -> support::Result<int64_t> {
    if (!busy) return support::err("SCAN_JOB_LEDGER_UNAVAILABLE|enqueue_scoped_subtree_resync");
    return busy->enqueue_scoped_resync_job_id(request);
  };
  deps.persist_churn_resync = [pool = deps.pool](const std::string& request) {
    return persist_high_churn_resync(*pool, request);
  };
  // The runtime directories the exclusion rules protect, and the managed roots they read.
  auto sources = db_ops::database_exclusion_sources();
  deps.ignored_roots = std::move(sources.runtime_dirs);
  deps.managed_roots = std::move(sources.enabled_roots);
  VX_TRY_ASSIGN(auto manager, WatcherManager::create(std::move(deps)));
  // Attached before it is registered, so a pause already in force reaches the manager before
  // others can find it as a service.
  WatcherPause::of(app)->attach(manager);
  app.manage_service(manager);
  return manager;
}

}  // namespace

std::shared_ptr<WatcherPause> WatcherPause::of(platform::Shell& app) {
  if (auto p = app.service<WatcherPause>()) return p;
  // Looked up again afterwards rather than returning the new object, so that callers racing here
  // share one counter.
  app.manage_if_absent(kManagedKind, std::make_shared<WatcherPause>());
  return app.service<WatcherPause>();
}

void WatcherPause::pause() {
  std::lock_guard lk(mu_);
  // Only the first pause reaches the manager. Two pauses and two resumes take the depth through 1,
  // 2, 1 and 0, and the manager is called at the first and the last step.
  if (depth_++ > 0) return;
  if (auto m = manager_.lock()) m->pause();
}

void WatcherPause::resume() {
  std::lock_guard lk(mu_);
  // A resume without a matching pause is ignored; the unsigned depth would otherwise wrap round.
  if (depth_ == 0 || --depth_ > 0) return;
  if (auto m = manager_.lock()) m->resume();
}

void WatcherPause::attach(const std::shared_ptr<WatcherManager>& manager) {
  std::lock_guard lk(mu_);
  manager_ = manager;
  if (depth_ > 0 && manager) manager->pause();
}

uint64_t WatcherPause::depth() const {
  std::lock_guard lk(mu_);
  return depth_;
}

WatcherRecovery::WatcherRecovery(std::shared_ptr<support::Clock> clock, std::function<support::Status()> attempt)
    : clock_(std::move(clock)), attempt_(std::move(attempt)) {}

WatcherRecovery::~WatcherRecovery() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Moved out under the lock but joined without it, because run() needs mu_ to notice stopping_.
    // An attempt already under way is waited for.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  scheduled_ = false;
}

bool WatcherRecovery::schedule() {
  bool expected = false;
  // The flag admits one recovery at a time; a second request while one is pending returns false.
  if (!scheduled_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lk(mu_);
  if (stopping_) {
    scheduled_ = false;
    return false;
  }
  // The thread of an earlier recovery has ended (it cleared the flag last).
  if (thread_.joinable()) thread_.join();
  // Assigning to a thread that is still joinable would end the program, hence the join above. It
  // cannot block on mu_, as the old thread no longer needs it after clearing the flag.
  thread_ = std::thread([this, due = clock_->now() + kInterval] { run(due); });
  return true;
}

void WatcherRecovery::run(Instant due) {
  support::thread::set_current_thread_name("watcher-recovery");
  for (;;) {
    // The clock decides when 5 s have passed; the wait itself ends at once on shutdown.
    {
      std::unique_lock lk(mu_);
      while (!stopping_ && clock_->now() < due) cv_.wait_for(lk, std::chrono::milliseconds(50));
      if (stopping_) break;
    }
    // Called without mu_, so the destructor can set stopping_ meanwhile.
    auto st = attempt_();
    if (st.ok()) {
      VX_INFO(kTarget, "[WATCHER] Watcher manager recovery completed");
      break;
    }
    // Counted from the end of the attempt: one due at 5 s that fails at 7 s is repeated at 12 s.
    due = clock_->now() + kInterval;
    VX_WARN(kTarget, "[WATCHER] Watcher manager recovery attempt failed: {}", st.error());
  }
  scheduled_ = false;
}

support::Result<std::shared_ptr<WatcherManager>> init_watcher(
    platform::Shell& app, std::function<support::Status(int64_t job_id)> request_adoption,
    std::function<void()> retries_due) {
  auto made = build_watcher(app, request_adoption, retries_due);
  if (made.ok()) {
    VX_DEBUG(kTarget, "[WATCHER] Initialized with AppHandle");
    return made;
  }
  // Raised before the recovery is scheduled, so it cannot undo the clearing by a successful
  // attempt.
  ps::raise_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
  platform::Shell* shell = &app;
  // Holds its own copies of the callbacks, because it runs after this function has returned.
  auto attempt = [shell, request_adoption, retries_due]() -> support::Status {
    VX_TRY_ASSIGN(auto manager, build_watcher(*shell, request_adoption, retries_due));
    // The initial pass the failed start could not make; a directory that fails is retried by
    // the watcher itself.
    auto dirs = db_ops::list_scan_directories();
    if (!dirs.ok()) {
      ps::raise_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
      return support::err("WATCHER_MANAGER_UNAVAILABLE: failed to load managed directories: " + dirs.error());
    }
    for (const auto& d : *dirs)
      if (auto st = manager->create_directory_watch(d.path, d.id); !st.ok())
        VX_WARN(kTarget, "[WATCHER] Failed to reconcile managed directory {} (dir_id={}): {}", d.path, d.id, st.error());
    // Cleared only after the directories were listed and tried, even if some of them could not be
    // watched.
    ps::clear_worker_bit(true, ps::WATCHER_MANAGER_UNAVAILABLE);
    return support::ok_status();
  };
  auto recovery = app.service<WatcherRecovery>();
  if (!recovery) {
    app.manage_if_absent(WatcherRecovery::kManagedKind,
                         std::make_shared<WatcherRecovery>(support::Clock::real(), std::move(attempt)));
    recovery = app.service<WatcherRecovery>();
  }
  if (recovery) recovery->schedule();
  // The caller gets the error even though recovery is pending; a manager built later is found
  // through the shell's services.
  return support::err(made.error());
}

}  // namespace tessaro_lib::scanner::watcher
