/*
 * Wires the scan services together and puts the coordinator into the shell's managed state. The
 * handoff callbacks look the coordinator up in the shell each time they run, so a handoff can be
 * built before a coordinator exists, and its callbacks do nothing until one is registered. The
 * file-state worker is different: install reads it once while it gathers the dependencies, so the
 * worker has to be registered first.
 */
#include "coordinator/install.h"

#include <filesystem>

#include "database/database.h"
#include "db_ops/directories.h"
#include "platform/shell.h"
#include "processing_status/publisher.h"
#include "support/log.h"

namespace tessaro_lib::coordinator {

namespace sql = support::sqlite;
namespace bsp = scanner::bounded_scan_pipeline;

ConnectionSource pooled_connections() {
  return []() -> Result<std::shared_ptr<sql::Connection>> {
    auto c = database::get_connection();
    if (!c.ok()) return support::err(c.error());
    auto holder = std::make_shared<database::PooledConnection>(std::move(c).value());
    // The aliasing constructor points at the connection but shares ownership of the holder, so the
    // pooled connection lives until the last copy of this handle is gone.
    return std::shared_ptr<sql::Connection>(holder, &holder->get());
  };
}

std::shared_ptr<bsp::FileStateWorker> make_file_state_worker() {
  return std::make_shared<bsp::FileStateWorker>(
      pooled_connections(), bsp::CleanupDeps{platform::linux_path_prober(), bsp::scan_filter_admission()});
}

std::shared_ptr<scanner::ScopedFtsHandoff> make_scoped_handoff(platform::Shell& app,
                                                                std::function<void()> wake_fts_daemon) {
  // The callbacks keep this plain pointer, so the shell has to outlive the handoff.
  platform::Shell* shell = &app;
  return std::make_shared<scanner::ScopedFtsHandoff>(
      support::Clock::real(), true,
      [shell] {
        if (auto coord = installed_coordinator(*shell)) coord->schedule_durable_retry_timer(std::chrono::seconds(0));
      },
      std::move(wake_fts_daemon),
      [shell] {
        if (auto coord = installed_coordinator(*shell)) coord->arm_handoff_deadline();
      });
}

bool install(platform::Shell& app, std::shared_ptr<ScanWalker> walker, std::shared_ptr<ScopedJobRunner> scoped,
             std::shared_ptr<scanner::ScopedFtsHandoff> handoff) {
  // Spares the building work when a coordinator exists; the deciding test is manage_if_absent
  // below.
  if (app.managed(kManagedKind)) return false;
  CoordinatorDeps deps;
  deps.connection = pooled_connections();
  platform::Shell* shell = &app;
  deps.progress = std::make_shared<ScanProgressPublisher>(
      [shell](const std::string& event, const std::string& payload) { return shell->emit(event, payload); },
      []() -> Result<sql::Connection> { return database::open_direct_connection(); });
  deps.scheduler = std::make_shared<deadline_scheduler::DeadlineScheduler>();
  // Without a handoff of the full-text daemon none is offered. A transition that frees scans wakes
  // the registered coordinator.
  deps.handoff = handoff ? std::move(handoff)
                         : std::make_shared<scanner::ScopedFtsHandoff>(support::Clock::real(), false, [shell] {
                             if (auto coord = installed_coordinator(*shell))
                               coord->schedule_durable_retry_timer(std::chrono::seconds(0));
                           });
  deps.incidents = std::make_shared<IncidentTable>();
  deps.walker = std::move(walker);
  deps.scoped = std::move(scoped);
  // A weak handle keeps the coordinator from owning the worker. If no worker is registered at this
  // moment, the handle stays empty and later wakes do nothing.
  std::weak_ptr<bsp::FileStateWorker> fsw =
      std::static_pointer_cast<bsp::FileStateWorker>(app.managed(bsp::FileStateWorker::kManagedKind));
  deps.wake_file_state_worker = [fsw] {
    if (auto w = fsw.lock()) (void)w->wake();
  };
  deps.publish_processing_status = [shell] {
    if (auto p = shell->service<processing_status::StatusPublisher>()) p->request(shell, true);
  };
  // The path "/srv/docs" gives "docs"; a failed lookup or a missing row for id 7 gives "dir-7".
  deps.directory_name = [](int64_t dir_id) {
    auto d = db_ops::get_scan_directory(dir_id);
    if (d.ok() && *d) return std::filesystem::path((*d)->path).filename().string();
    return "dir-" + std::to_string(dir_id);
  };
  auto coord = Coordinator::create(std::move(deps));
  // If another caller registered a coordinator since the first check, this one is dropped before
  // it arms any deadline.
  if (!app.manage_if_absent(kManagedKind, coord)) return false;
  coord->register_pending_deadlines();
  return true;
}

std::shared_ptr<Coordinator> installed_coordinator(platform::Shell& app) {
  return std::static_pointer_cast<Coordinator>(app.managed(kManagedKind));
}

}  // namespace tessaro_lib::coordinator
