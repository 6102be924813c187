#include "database/database.h"
#include "db_ops/exclusions.h"
#include "platform/directory_enum.h"
#include "platform/shell.h"
#include "processing_status/processing.h"
#include "scanner/busy_writes.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"

namespace tessaro_lib::scanner::watcher {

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
