#include "commands/maintenance_cmds.h"

#include "auth/account.h"
#include "duplicate_gate/duplicate_gate.h"

#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "config/config.h"
#include "coordinator/coordinator.h"
#include "database/database.h"
#include "database/locations.h"
#include "db_ops/directories.h"
#include "db_ops/excluded_cleaning.h"
#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"
#include "fts_engine/engine.h"
#include "ocr/runtime/runtime.h"
#include "reset/reset.h"
#include "scanner/busy_writes.h"
#include "scanner/indexer/daemon.h"
#include "scanner/indexer/documents.h"
#include "scanner/scan/index_repair.h"
#include "scanner/scan/rebuild.h"
#include "scanner/scan/retryable_errors.h"
#include "scanner/watcher/watcher.h"
#include "settings/settings.h"
#include "support/log.h"
#include "system_cmds/system_cmds.h"

namespace tessaro_lib::scanner_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::scanner_cmds";
constexpr const char* kBusyNoFts = "ERROR_SYSTEM_BUSY_NO_FTS";
using Answer = commands::Answer;
using support::Result;

support::Result<std::shared_ptr<coordinator::Coordinator>> coordinator_of(commands::Call& c) {
  auto coord = std::static_pointer_cast<coordinator::Coordinator>(c.state(coordinator::kManagedKind));
  if (!coord) return c.not_available();
  return coord;
}

// Runs a body that may throw; a throw becomes its text (the command's blocking failure).
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return support::err(std::string("blocking task failed: ") + e.what());
  } catch (...) {
    return support::err("blocking task failed");
  }
}

// Wakes the full-text daemon for work just queued; it runs from start-up, so there is nothing to start.
void wake_fts_daemon(commands::Call& c) {
  if (auto runtime = c.service<scanner::indexer::FtsRuntime>(); runtime.ok()) (*runtime)->notify_fts_work();
}

// Phone channels and pairings authorised before a change of the managed directories stop.
void advance_identity_generation(commands::Call& c) {
  if (auto acc = c.service<auth::Account>(); acc.ok()) (*acc)->bump_identity_generation();
}

Result<Answer> remove_scan_directory(commands::Call& c) {
  const int64_t id = c.get_int("id");
  VX_TRY_ASSIGN(auto coord, coordinator_of(c));
  VX_TRY_ASSIGN(auto writes, c.service<scanner::BusyWrites>());
  auto busy = coord->try_hold_system_busy();
  if (!busy) return support::err(kBusyNoFts);
  // The path is read first: once removed, the directory's watch is dropped by it.
  std::optional<std::string> path;
  if (auto d = db_ops::get_scan_directory(id); d.ok() && *d) path = (*d)->path;
  support::Status st;
  try {
    st = remove_directory_body(*writes, id, std::move(busy));
  } catch (const std::exception& e) {
    VX_WARN(kTarget, "[SCANNER] Directory removal worker failed: dir_id={}, error={}", id, e.what());
    return support::err("DIRECTORY_REMOVE_FAILED");
  }
  VX_TRY(st);
  advance_identity_generation(c);
  if (path) {
    // Without a watcher (its start failed and it is being recovered) the recovered one never
    // watches the removed directory: it lists the directories anew.
    if (auto watcher = c.service<scanner::watcher::WatcherManager>(); watcher.ok())
      (*watcher)->unwatch_directory(*path);
    else
      VX_WARN("tessaro_lib::scanner::watcher", "[WATCHER] Cannot unwatch directory because manager is unavailable: {}",
              watcher.error());
  }
  (void)c.app().emit("directory-changed", "null");
  return Answer(nullptr);
}

Result<Answer> clean_excluded_files(commands::Call& c) {
  VX_TRY_ASSIGN(auto coord, coordinator_of(c));
  auto busy = coord->try_hold_system_busy();
  if (!busy) return support::err(kBusyNoFts);
  auto n = guarded([]() -> Result<int64_t> {
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    return db_ops::clean_excluded_files(conn.get());
  });
  VX_TRY(n);
  if (*n > 0) {
    (void)c.app().emit("file-change", R"({"kind":"removed_by_exclusion","path":"*"})");
    VX_INFO(kTarget, "[IPC] Triggered frontend refresh for {} excluded files.", *n);
  }
  wake_fts_daemon(c);
  return Answer(*n);
}

// An index left closed by damage, or found damaged while open, is moved aside and a new one opened
// before anything is queued: queued into a closed engine, the tasks would wait forever.
void reopen_damaged_index(commands::Call& c) {
  auto h = c.service<fts_engine::FtsEngineHandle>();
  if (!h.ok() || !*h) return;
  const auto state = (*h)->repair_state();
  if (state.damage.empty() || state.mended || ((*h)->ready() && !state.while_open)) return;
  auto r = scanner::scan::repair_damaged_index(*h);
  if (!r.ok()) VX_ERROR(kTarget, "[INDEXER] Failed to repair the damaged index: {}", r.error());
}

Result<Answer> rebuild_directory_index(commands::Call& c) {
  const int64_t dir_id = c.get_int("dirId");
  VX_TRY_ASSIGN(auto coord, coordinator_of(c));
  VX_TRY_ASSIGN(auto writes, c.service<scanner::BusyWrites>());
  auto busy = coord->try_hold_system_busy();
  if (!busy) return support::err(kBusyNoFts);
  VX_INFO(kTarget, "[COMMAND] Rebuilding all indexes for dir_id={}", dir_id);
  reopen_damaged_index(c);
  auto counts = guarded([dir_id, &writes]() -> Result<scanner::scan::RebuildCounts> {
    scanner::sqlite_retry::HeldWriteSlots slots(writes->watcher_gate());
    VX_TRY(writes->drain_fts_pipeline());
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    return scanner::scan::queue_directory_rebuild(conn.get(), dir_id);
  });
  busy.reset();  // clears the flag and wakes deferred scans, also after a failure
  VX_TRY(counts);
  VX_INFO(kTarget, "[COMMAND] Directory index rebuild queued: marked={}, errors={}, pending_fts={}", counts->marked,
          counts->errors, counts->pending_fts);
  wake_fts_daemon(c);
  return Answer::array({counts->marked, counts->errors, counts->pending_fts});
}

Result<Answer> rebuild_search_index(commands::Call& c) {
  VX_TRY_ASSIGN(auto coord, coordinator_of(c));
  VX_TRY_ASSIGN(auto writes, c.service<scanner::BusyWrites>());
  auto busy = coord->try_hold_system_busy();
  if (!busy) return support::err(kBusyNoFts);
  reopen_damaged_index(c);
  auto totals = rebuild_every_directory(*writes, [coord] { return coord->shutting_down(); });
  VX_TRY(totals);
  wake_fts_daemon(c);
  return Answer::array({totals->first, totals->second});
}

// The full reset deleted the settings rows: the running program takes up the defaults the
// settings screen now shows, not the choices it was started with. The start-at-log-in entry is
// left as it is, and so is its mirror.
support::Status follow_cleared_settings(commands::Call& c) {
  VX_TRY(config::modify_current_config([](config::AppConfig& r) {
    const bool mirror = r.auto_start;
    r = config::AppConfig::defaults();
    r.auto_start = mirror;
  }));
  auto rt = c.service<ocr::runtime::OcrRuntime>();
  if (!rt.ok() || !*rt) return {};  // no recognition in this process
  const auto cfg = config::current_config();
  (*rt)->set_acceleration(cfg.ocr_acceleration == config::OcrAcceleration::Cpu ? ocr::acceleration::Preference::Cpu
                                                                               : ocr::acceleration::Preference::Auto);
  (void)(*rt)->set_image_concurrency(std::uint32_t(cfg.ocr_image_concurrency));
  auto s = (*rt)->settings();
  s.idle_policy = cfg.ocr_idle_policy == config::OcrIdlePolicy::KeepPartial ? ocr::runtime::IdlePolicy::KeepPartial
                                                                            : ocr::runtime::IdlePolicy::Unload;
  (*rt)->set_settings(std::move(s));
  return {};
}

// The data resets: scan-all flag, the duplicate finder's write gate, the watcher and full-text
// daemon paused, then the reset.
Result<Answer> run_reset(commands::Call& c, bool everything) {
  VX_TRY_ASSIGN(auto coord, coordinator_of(c));
  VX_TRY_ASSIGN(auto writes, c.service<scanner::BusyWrites>());
  auto flag = coord->try_hold_scan_all_flag();
  if (!flag) return support::err(kBusyNoFts);
  auto gate = duplicate_gate::begin_exclusive(duplicate_gate::process_gate(), duplicate_gate::DuplicateWriteKind::data_reset);
  if (!gate.ok()) return std::move(gate).take_error();
  std::optional<duplicate_gate::ExclusiveGuard> in_gate(std::move(gate).value());
  namespace sr = scanner::sqlite_retry;
  auto watcher = sr::acquire_write_slot(writes->watcher_gate());
  auto fts = sr::acquire_write_slot(sr::fts_pause_gate());
  // A running engine empties its index through the index actor, so that its readers and writer
  // never see segment files vanish under them; without one the directory is emptied.
  reset::EngineReset engine = reset::empty_index_directory(database::current_locations().fts_index_dir);
  if (auto h = c.service<fts_engine::FtsEngineHandle>(); h.ok() && *h && (*h)->ready())
    engine = [h = *h] { return scanner::indexer::clear_fts_index(*h); };
  auto st = guarded([&]() -> support::Status {
    return everything ? reset::clear_all_data_blocking(engine) : reset::clear_file_index_blocking(engine);
  });
  sr::release_write_slot_shared(fts);
  sr::release_write_slot_shared(watcher);
  in_gate.reset();
  flag.reset();
  VX_TRY(st);
  // A reset of the library keeps the trust tables; what was authorised before it is void.
  advance_identity_generation(c);
  if (everything) VX_TRY(follow_cleared_settings(c));
  return Answer(nullptr);
}

}  // namespace

bool is_transient_removal_error(const std::string& e) {
  if (scanner::scan::is_retryable_scan_error(e)) return true;
  for (const char* code : {"FTS_HANDOFF_DRAIN_TIMEOUT", "FTS_INFLIGHT_DRAIN_TIMEOUT",
                           "DIRECTORY_REMOVE_REQUIRES_FTS_QUIESCENCE"})
    if (e.rfind(code, 0) == 0) return true;
  return false;
}

support::Status remove_directory_body(const scanner::BusyWrites& writes, int64_t dir_id, std::shared_ptr<void> busy) {
  // `busy` goes when this body ends, also by a throw: the flag clears and deferred scans run.
  auto hold = std::move(busy);
  auto st = writes.remove_scan_directory_quiesced(dir_id);
  if (st.ok()) return {};  // the watcher of managed directories is not part of this build
  VX_WARN(kTarget, "[SCANNER] Directory removal failed: dir_id={}, error={}", dir_id, st.error());
  return support::err(is_transient_removal_error(st.error()) ? "ERROR_SYSTEM_BUSY" : "DIRECTORY_REMOVE_FAILED");
}

Result<std::pair<uint32_t, uint32_t>> rebuild_every_directory(const scanner::BusyWrites& writes,
                                                               const std::function<bool()>& stopping) {
  auto rebuilt = guarded([&writes, &stopping]() -> Result<std::vector<scanner::scan::DirectoryRebuild>> {
    scanner::sqlite_retry::HeldWriteSlots slots(writes.watcher_gate());
    VX_TRY(writes.drain_fts_pipeline());
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    return scanner::scan::rebuild_all_directory_indexes(conn.get(), stopping);
  });
  VX_TRY(rebuilt);
  uint32_t marked = 0, errors = 0;
  bool all_clean = true;
  for (const auto& d : *rebuilt) {
    marked += d.counts.marked;
    errors += d.counts.errors;
    all_clean = all_clean && !d.failed && d.counts.errors == 0;
  }
  // The index is current only when every directory was queued again without an error.
  if (all_clean) {
    if (auto conn = database::get_connection(); conn.ok())
      (void)settings::set_value(conn->get(), system_cmds::kEngineSchemaKey, system_cmds::kCurrentEngineSchema);
  } else {
    VX_WARN(kTarget, "[INDEXER] Index schema marker left unchanged: a directory failed to queue its rebuild");
  }
  VX_INFO(kTarget, "[INDEXER] All index rebuild tasks queued: totals: marked={}, errors={}", marked, errors);
  return std::pair{marked, errors};
}

void rebuild_outdated_index(const std::weak_ptr<coordinator::Coordinator>& coordinator,
                            const std::weak_ptr<scanner::BusyWrites>& writes, const std::function<void()>& wake,
                            std::chrono::milliseconds poll) {
  for (;;) {
    auto coord = coordinator.lock();
    auto w = writes.lock();
    if (!coord || !w || coord->shutting_down()) return;  // the program stops
    if (auto busy = coord->try_hold_system_busy()) {
      VX_WARN(kTarget, "[INDEXER] The index was built for an earlier schema: every file is indexed again");
      auto r = rebuild_every_directory(*w, [&coord] { return coord->shutting_down(); });
      busy.reset();
      if (!r.ok() && r.error() == scanner::scan::kRebuildStopped) return;  // the next start does it again
      if (!r.ok()) VX_ERROR(kTarget, "[INDEXER] Failed to queue the outdated index to be indexed again: {}", r.error());
      if (wake) wake();
      return;
    }
    coord.reset();
    w.reset();
    std::this_thread::sleep_for(poll);
  }
}

support::Status bind_maintenance_commands() {
  VX_TRY(commands::bind_async("remove_scan_directory", remove_scan_directory));
  VX_TRY(commands::bind_async("clean_excluded_files", clean_excluded_files));
  VX_TRY(commands::bind_async("rebuild_search_index", rebuild_search_index));
  VX_TRY(commands::bind_async("rebuild_directory_index", rebuild_directory_index));
  VX_TRY(commands::bind_sync("clear_all_data", [](commands::Call& c) { return run_reset(c, true); }));
  VX_TRY(commands::bind_sync("clear_file_index", [](commands::Call& c) { return run_reset(c, false); }));
  return {};
}

}  // namespace tessaro_lib::scanner_cmds
