#include <nlohmann/json.hpp>

#include "database/database.h"
#include "db_ops/exclusions.h"
#include "platform/directory_enum.h"
#include "platform/shell.h"
#include "processing_status/processing.h"
#include "scanner/busy_writes.h"
#include "scanner/sqlite_retry.h"
#include "scoped_recovery/retry_jobs.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"

namespace tessaro_lib::scanner::watcher {

namespace {

// The watcher's request as the churn writer takes it; none when a field is missing or mistyped.
std::optional<scoped_recovery::ChurnResyncRequest> churn_request(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    scoped_recovery::ChurnResyncRequest r;
    r.dir_id = j.at("dir_id").get<int64_t>();
    r.root_path = j.at("managed_root_path").get<std::string>();
    r.scope_path = j.at("scope_path").get<std::string>();
    r.source_bucket_key = j.at("source_bucket_key").get<std::string>();
    r.reason = j.value("reason", std::string("high_churn_suppression"));
    r.dirty_paths = j.value("dirty_paths", std::vector<std::string>{});
    r.dirty_paths_overflow = j.value("dirty_paths_overflow", false);
    r.suppressed_until = j.value("suppressed_until", int64_t{0});
    r.now = j.at("now").get<int64_t>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The churn writer under the busy retry, each attempt on a pooled connection of its own.
support::Result<int64_t> persist_high_churn_resync(database::DbPool& pool, const std::string& request) {
  auto req = churn_request(request);
  if (!req) return support::err("SCOPED_RESYNC_REQUEST_INVALID");
  return sqlite_retry::retry_on_busy("WATCHER", "persist_high_churn_resync", [&]() -> support::Result<int64_t> {
    VX_TRY_ASSIGN(auto conn, pool.get());
    VX_TRY_ASSIGN(auto out, scoped_recovery::write_high_churn_resync(conn.get(), *req));
    return out.job_id;
  });
}

}  // namespace

support::Result<std::shared_ptr<WatcherManager>> init_watcher(
    platform::Shell& app, std::function<support::Status(int64_t job_id)> request_adoption,
    std::function<void()> retries_due) {
  if (auto m = app.service<WatcherManager>()) return m;
  WatcherDeps deps;
  deps.clock = support::Clock::real();
  deps.make_watcher = platform::create_linux_dir_watcher;
  VX_TRY_ASSIGN(deps.pool, database::db_pool());
  deps.fs = platform::linux_file_system();
  platform::Shell* shell = &app;
  deps.emit = [shell](const std::string& event, const std::string& payload) {
    if (auto st = shell->emit(event, payload); !st.ok())
      VX_ERROR("tessaro_lib::scanner::watcher", "[WATCHER] Failed to emit {} event: {}", event, st.error());
  };
  deps.request_adoption = std::move(request_adoption);
  deps.retries_due = std::move(retries_due);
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
  app.manage_service(manager);
  VX_DEBUG("tessaro_lib::scanner::watcher", "[WATCHER] Initialized with AppHandle");
  return manager;
}

}  // namespace tessaro_lib::scanner::watcher
