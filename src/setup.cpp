#include "setup.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "clipboard_cmds/clipboard_cmds.h"
#include "config/config.h"
#include "config_cmds/autostart.h"
#include "coordinator/install.h"
#include "database/name_table.h"
#include "database/database.h"
#include "db_ops/directories.h"
#include "db_ops/exclusions.h"
#include "diagnostics/feedback_export.h"
#include "diagnostics/redaction.h"
#include "diagnostics/snapshots.h"
#include "events/events.h"
#include "feedback/images.h"
#include "activity/reporter.h"
#include "auth/ids.h"
#include "fts_engine/actor_status_json.h"
#include "fts_engine/barrier.h"
#include "fts_engine/engine.h"
#include "fts_engine/engine_services.h"
#include "scanner/busy_writes.h"
#include "fts_queue/fts_queue.h"
#include "scanner/indexer/daemon.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "scanner/scan/index_repair.h"
#include "commands/maintenance_cmds.h"
#include "scanner/indexer/documents.h"
#include "scanner/ocr_sources.h"
#include "platform/executable.h"
#include "scanner/indexer/progress.h"
#include "scanner/tokenizer/analyzer.h"
#include "ext_registry.h"
#include "file_access/file_access.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/busy_writes.h"
#include "fts_engine/history.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/incoming_watcher/incoming_watcher.h"
#include "scanner/watcher/watcher.h"
#include "scoped_recovery/retry_jobs.h"
#include "coordinator/coordinator.h"
#include "coordinator/ledger_walker.h"
#include "auth/account.h"
#include "mobile_access/grant.h"
#include "mobile_trust/numeric/driver.h"
#include "platform/file_identity.h"
#include "mobile_access/pending.h"
#include "mobile_access/registration.h"
#include "mobile_session/program_work.h"
#include "index_lifecycle/index_lifecycle.h"
#include "ocr/runtime/runtime.h"
#include "miner/engine/idle_work.h"
#include "knowledge/package_names.h"
#include "platform/activity.h"
#include "ocr/work_store.h"
#include "platform/clipboard.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/recent_sources.h"
#include "platform/shell.h"
#include "platform/tray_host.h"
#include "platform/trash.h"
#include "platform/user_registry.h"
#include "processing_status/processing.h"
#include "processing_status/publisher.h"
#include "recent/recent.h"
#include "storage_maintenance/storage_maintenance.h"
#include "global_shortcut/global_shortcut.h"
#include "platform/desktop_input.h"
#include "tray/tray.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "system_cmds/system_cmds.h"
#include "updater/handover.h"
#include "updater/task.h"
#include "support/text.h"
#include "support/thread.h"

namespace tessaro_lib::setup {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

// The daily activity report of this installation or the signed-in account, over the account
// client's https client.
void start_activity_report(const std::shared_ptr<auth::Account>& account) {
  activity::ReporterDeps d;
  d.http = &account->http();
  d.signal = &account->activity();
  d.keep_alive = account;
  auth::Account* acc = account.get();
  d.current_user_id = [acc] { return auth::current_user_id(*acc); };
  d.device_fingerprint = [] { return auth::device_fingerprint(); };
  d.base_url = [acc] { return auth::server_base_url(auth::service_base_url(*acc)); };
  d.credentials = [acc] { return auth::run_credential_operation(*acc); };
  d.answered = [acc](const auth::CachedAccessToken& used, int status) { acc->invalidate_on_unauthorized(used, status); };
  activity::start_activity_report(std::move(d));
}


constexpr const char* kTarget = "tessaro_lib::setup";

std::string quoted(const fs::path& p) { return support::text::debug_quote(p.string()); }

// The live state of the OCR and full-text runtimes registered in the managed state when the
// report is built; one not (yet) registered reads as idle or not running.
processing_status::RuntimeSources runtime_sources(platform::Shell& app) {
  processing_status::RuntimeSources sources;
  if (auto ocr_runtime = app.service<ocr::runtime::OcrRuntime>())
    sources.ocr = [ocr_runtime] {
      const auto v = ocr_runtime->view();
      processing_status::OcrRuntimeSnapshot s;
      s.state = v.phase;
      s.error = v.error;
      for (const auto& f : v.active_files) {
        processing_status::OcrInFlight in;
        in.file_id = f.file_id;
        in.file_version = f.file_version;
        in.epoch = f.epoch;
        in.processing_version = f.processing_version;
        in.progress = {f.file_id, f.units_done, f.units_total, f.units_failed};
        s.in_flight.push_back(std::move(in));
      }
      return s;
    };
  if (auto ocr_runtime = app.service<ocr::runtime::OcrRuntime>())
    sources.ocr_resources = [ocr_runtime]() -> std::optional<processing_status::OcrConcurrency> {
      const auto r = ocr_runtime->resource_snapshot();
      return processing_status::OcrConcurrency{r.target, r.adjusting, r.error};
    };
  auto fts = app.service<fts_engine::FtsEngineHandle>();
  auto fts_runtime = app.service<scanner::indexer::FtsRuntime>();
  if (fts && fts_runtime)
    sources.fts = [fts, fts_runtime] {
      processing_status::FtsRuntimeSnapshot s;
      s.daemon_running = fts_runtime->daemon_running.load();
      s.pause_locks = scanner::sqlite_retry::fts_daemon_pause_depth();
      s.actor_healthy = !fts->ready() || fts->status()->healthy();
      s.recovery_paused = static_cast<std::uint64_t>(fts_queue::unix_now()) < fts_runtime->claims_paused_until();
      s.unclaimed_in_flight = fts_runtime->unclaimed_in_flight();
      s.unclaimed_reading = fts_runtime->unclaimed_reading();
      return s;
    };
  return sources;
}

}  // namespace

bool incoming_watcher_enabled(sql::Connection& conn) {
  auto r = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {"incoming.enabled"});
  if (!r) return true;  // missing row or failed read
  return *r == "true";
}

support::Result<SetupOutcome> setup_app(const SetupContext& ctx) {
  SetupOutcome out;
  out.daemon_mode = ctx.silent_start;
  const fs::path data_dir = ctx.paths.data.empty() ? ctx.runtime_root / "data" : ctx.paths.data;
  const fs::path webview = ctx.paths.webview_profile.empty() ? ctx.runtime_root / "webview" : ctx.paths.webview_profile;

  // 1.
  VX_DEBUG(kTarget, "[INIT] setup callback invoked (silent_start={})", ctx.silent_start);
  // 2. WebView profile.
  {
    std::error_code ec;
    fs::create_directories(webview, ec);
    if (ec) return support::err("failed to prepare WebView profile " + webview.string() + ": " + ec.message());
  }
  auto locations = database::RuntimeLocations::under(ctx.runtime_root, webview);
  locations.data_dir = data_dir;
  locations.database_path = data_dir / "vornix.db";
  locations.fts_index_dir = data_dir / "fts";
  database::install_locations(locations);
  // 3.
  VX_INFO(kTarget, "[APP] Runtime ready: base={}, db={}, webview={}", quoted(ctx.runtime_root),
          quoted(locations.database_path), quoted(webview));
  // An update swap left behind is settled before anything reads the program's files; the program
  // a supervisor started marks it "started" here.
  {
    const auto profile = ctx.updater_profile ? ctx.updater_profile
                                             : std::make_shared<const updater::UpdaterProfile>(updater::shipped_updater_profile());
    auto handover = std::make_shared<updater::UpdateHandover>(
        platform::make_linux_installer(ctx.runtime_root, locations.temp_update_dir), ctx.runtime_root,
        locations.temp_update_dir, profile->running_version);
    handover->settle_at_start();
    if (ctx.app) ctx.app->manage_service(handover);
  }
  // 4. Expired staged feedback archives.
  if (auto r = diagnostics::feedback_export::clean_expired_artifacts_at_startup(ctx.runtime_root); !r.ok())
    VX_WARN(kTarget, "[DIAGNOSTICS] Failed to clean expired feedback artifacts: {}", r.error());
  // 5. Expired staged feedback images.
  if (auto r = feedback::clean_expired_images_in(ctx.runtime_root); !r.ok())
    VX_WARN(kTarget, "[FEEDBACK] Failed to clean expired image artifacts: {}", r.error());
  // 6. The display's clipboard (none on a headless machine) and the sweep of rich-clipboard leases.
  {
    auto clipboard = platform::make_desktop_clipboard();
    if (ctx.app) ctx.app->manage_service(clipboard);
    clipboard_cmds::start_cleanup_thread(clipboard, clipboard_cmds::rich_clipboard_root(data_dir));
  }
  // The Trash that deleted files go to.
  if (ctx.app) ctx.app->manage_service(platform::make_linux_trash());
  // The user's settings hive, where an installer records the install location.
  if (ctx.app) ctx.app->manage_service(platform::make_linux_user_registry());

  // 7. The database pool: opens, creates or migrates the main database. Fatal on failure.
  VX_TRY_ASSIGN(auto pool, database::db_pool());
  // The exclusion cache: its rules, switches and managed roots from this database.
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  // Starting the verified installer and ending the process, for execute_update.
  if (ctx.app) ctx.app->manage_service(platform::make_process_control());
  // Opening files, folders and web addresses with the desktop's default handlers.
  if (ctx.app) ctx.app->manage_service(platform::make_opener());
  // What the front end may read: the managed folders, less the excluded, and files handed out.
  if (ctx.app) ctx.app->manage_service(file_access::make_file_scope(ctx.runtime_root));
  // The user's idle time, for the work segments of the behaviour log.
  if (ctx.app) ctx.app->manage_service(platform::make_system_activity_probe());
  // The member names the knowledge archive matches, kept while the database is unchanged.
  if (ctx.app) ctx.app->manage_service(std::make_shared<knowledge::PackageNamesCache>());
  // The active files' names that name searches read, read again in the background after writes.
  if (ctx.app) {
    ctx.app->manage_service(
        std::make_shared<database::NameTable>(pool, [] { return database::open_unmapped_connection(); }));
  }
  // The account client: the one https client of the web service and the user's protection key; a
  // saved sign-in that can no longer be unsealed is cleared now.
  if (ctx.app) {
    auto account = std::make_shared<auth::Account>(platform::make_linux_http_client(),
                                                   platform::make_linux_data_protector(), ctx.app);
    auth::check_saved_sign_in(*account);
    ctx.app->manage_service(account);
    // Phone access: the grant, its checks and status; attached to the account for sign-in.
    platform::Shell* app = ctx.app;
    auto phone = mobile_access::PhoneAccess::create(
        account, support::Clock::real(), [app](std::string_view event) { return events::emit_app_event(*app, event); });
    ctx.app->manage_service(phone);
    // Files a phone may fetch are opened below their granted folder only.
    ctx.app->manage_service(platform::make_linux_file_identity_source());
    // Numeric pairing: the approval window's batch and the one pending pairing, and its driver.
    auto numeric = std::make_shared<mobile_trust::numeric::NumericPairing>(phone, support::Clock::real());
    ctx.app->manage_service(numeric);
    mobile_trust::numeric::start_phone_tasks(numeric);
    start_activity_report(account);
  }
  // The processing status of this database, for get_processing_status and its event.
  if (ctx.app) {
    platform::Shell* app = ctx.app;
    ctx.app->manage_service(std::make_shared<processing_status::StatusPublisher>(
        [app] { return processing_status::processing_status_report(runtime_sources(*app)); }));
  }
  // 8. The daily activity report task starts with the account client above.
  // 9. The application handle for background services is global_app_handle() (lib/app.h),
  // written when the shell became ready.
  // 10. Phone discovery: the registration rounds of "mobile-discovery", its first round now.
  if (ctx.app)
    if (auto phone = ctx.app->service<mobile_access::PhoneAccess>())
      if (auto st = mobile_access::start_discovery(phone); !st)
        VX_WARN(kTarget, "[MOBILE_ACCESS] discovery not started: {}", st.error());
  // The full-text engine's handle, opened at step 16; phone searches made before then find it
  // not ready.
  auto fts = std::make_shared<fts_engine::FtsEngineHandle>();
  // 11. "mobile-search": the pending access sessions, each run as a peer-to-peer session (the
  // numeric pairing's tasks start with its service above).
  if (ctx.app)
    if (auto phone = ctx.app->service<mobile_access::PhoneAccess>()) {
      auto tasks =
          mobile_session::make_session_tasks(phone, fts, ctx.app->service<platform::FileIdentitySource>());
      ctx.app->manage_service(tasks);
      if (auto task = mobile_runtime::start_mobile_search_task(phone, tasks); task.ok())
        ctx.app->manage_service(*task);
      else
        VX_WARN(kTarget, "[MOBILE_SEARCH] task not started: {}", task.error());
    }
  // 12. The file-state worker, started early by its first wake.
  if (ctx.app) {
    auto worker = coordinator::make_file_state_worker();
    ctx.app->manage_service(worker);
    (void)worker->wake();
  }

  // 13. Configuration into the shared copy. No connection is fatal here.
  {
    auto conn = database::get_connection();
    if (!conn.ok()) return support::err("failed to load configuration: " + conn.error());
    config::store_current_config(config::get_config(conn->get()));
  }
  // 13 (cont.). The wake shortcut: a press toggles the main window on the shell's main thread.
  if (ctx.app) {
    auto service = std::make_shared<global_shortcut::ShortcutService>();
    ctx.app->manage_service(service);
    platform::Shell* app = ctx.app;
    global_shortcut::register_global_shortcut(
        *service,
        platform::make_global_hotkeys([app](const std::string&) {
          app->run_on_main_thread([app] { tray::toggle_main_window(*app); });
        }),
        config::current_config());
  }
  // 14. Tokenizer dictionary bootstrap and custom dictionaries; never stops start-up.
  scanner::tokenizer::bootstrap_dictionary(ctx.runtime_root);
  // 15. The in-memory extension registry.
  {
    auto conn = database::get_connection();
    auto r = conn.ok() ? ext_registry::load_cache(conn->get()) : support::Status(support::err(conn.error()));
    if (!r.ok()) VX_ERROR(kTarget, "[INIT] Failed to init extension registry: {}", r.error());
  }
  // 16. The full-text engine below data/: a failure is logged and start-up goes on without it.
  // The full-text daemon's wake, made now: a damage met while the index is open is mended by
  // moving it aside and rebuilding it as at start, which wakes the daemon.
  auto fts_runtime = std::make_shared<scanner::indexer::FtsRuntime>();
  bool outdated_index = false;
  if (ctx.app) ctx.app->manage_service(fts);
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);  // errors ignored
    VX_DEBUG(kTarget, "[INIT] Initializing Indexer at: {}", quoted(data_dir));
    fts_engine::EngineOptions options;
    options.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
      scanner::tokenizer::register_main_analyzers(m);
    };
    options.write_freeze_depth = [] { return std::uint64_t{scanner::sqlite_retry::index_write_freeze_count()}; };
    options.on_damage = [weak = std::weak_ptr<fts_engine::FtsEngineHandle>(fts), fts_runtime] {
      auto h = weak.lock();
      if (!h) return;
      auto r = scanner::scan::repair_damaged_index(h, [fts_runtime] { fts_runtime->notify_fts_work(); });
      if (!r.ok()) VX_ERROR(kTarget, "[INDEXER] Failed to repair the damaged index: {}", r.error());
    };
    // An index that is gone while the database holds indexed files is rebuilt as a damaged one:
    // opened empty, every search would find nothing and the health would say all is well.
    options.indexed_files = []() -> std::uint64_t {
      auto conn = database::get_connection();
      if (!conn.ok()) return 0;
      auto n = support::sqlite::query_i64(conn->get(), "SELECT COUNT(*) FROM files WHERE status = 'active'");
      return n.ok() && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
    };
    // An index created now is built with the current schema: the schema check learns it before
    // the index appears (afterwards a meta file without a marker reads as an index of unknown schema).
    const bool had_index = fs::exists(locations.fts_index_dir / "meta.json", ec);
    if (!had_index)
      if (auto conn = database::get_connection(); conn.ok())
        (void)system_cmds::engine_schema_is_current(conn->get(), locations.fts_index_dir / "meta.json",
                                                    data_dir / "engine_version.txt");
    auto opened = fts->open_engine(locations.fts_index_dir, std::move(options));
    if (!opened.ok()) VX_WARN(kTarget, "[INDEXER] Failed to initialize: {}", opened.error());
    // A damaged index is never left closed: it moves aside and is rebuilt from the database.
    if (!opened.ok() && !fts->repair_state().damage.empty()) {
      auto repaired = scanner::scan::repair_damaged_index(fts);
      if (repaired.ok()) opened = support::ok_status();
      else VX_ERROR(kTarget, "[INDEXER] Failed to repair the damaged index: {}", repaired.error());
    }
    // An index of an earlier schema is indexed again once the program runs (step 32).
    if (opened.ok() && had_index)
      if (auto conn = database::get_connection(); conn.ok())
        outdated_index = !system_cmds::engine_schema_is_current(conn->get(), locations.fts_index_dir / "meta.json",
                                                                 data_dir / "engine_version.txt");
    if (opened.ok()) {
      VX_DEBUG("tessaro_lib::scanner::indexer", "[INDEXER] Lumbra engine initialized globally.");
      VX_DEBUG(kTarget, "[INIT] Indexer initialized successfully");
      // Crash reports show the actor's health record, the names' tails keyed-hashed.
      if (auto source = ctx.app ? ctx.app->service<diagnostics::FtsWriterDebugSource>() : nullptr) {
        auto key = std::make_shared<diagnostics::RedactionKey>(
            diagnostics::load_or_create_redaction_key(ctx.runtime_root / "diagnostics"));
        source->set([fts, key]() -> std::optional<nlohmann::json> {
          auto snap = fts->status()->try_snapshot(fts->channel_len());
          if (!snap) return std::nullopt;
          return fts_engine::write_actor_status(
              *snap, [key](const std::string& tail) { return diagnostics::keyed_hash(*key, tail); });
        });
      }
    }
  }
  // 17. The search-history index in data/fts_history, refilled from search_history; start-up goes
  // on without it.
  {
    const fs::path dir = data_dir / "fts_history";
    VX_DEBUG(kTarget, "[INIT] Initializing History Indexer at: {}", quoted(dir));
    auto history = fts_engine::history::open_and_sync(dir, scanner::tokenizer::register_history_analyzers);
    if (!history.ok()) VX_WARN(kTarget, "[HISTORY_INDEX] Failed to initialize: {}", history.error());
    else if (ctx.app) ctx.app->manage_service(*history);
  }
  // 18. Start at log-in: legacy key, first-install registration, the configuration mirror.
  if (ctx.app) {
    auto conn = database::get_connection();
    auto backend = ctx.app->autostart();
    if (conn.ok() && backend) config_cmds::autostart::init_autostart(conn->get(), *backend);
  }
  // 19. The notification-area icon.
  // 20. The main window, always hidden at first; a silent start without tray icon shows it.
  if (ctx.app) {
    ctx.app->manage_service(std::make_shared<tray::PendingTrayActions>());
    if (!ctx.app->service<platform::TrayHost>()) {
      platform::Shell* app = ctx.app;
      ctx.app->manage_service(platform::make_status_notifier_host(
          [app](const std::string& tray_id, const std::string& item) { app->tray_menu_event(tray_id, item); }));
    }
    auto tray_ok = tray::init_tray(*ctx.app);
    if (!tray_ok.ok()) VX_WARN(kTarget, "[TRAY] Failed to initialize notification area icon: {}", tray_ok.error());
    if (auto st = tray::create_main_window(*ctx.app); !st.ok()) {
      VX_ERROR(kTarget, "[INIT] Failed to create main window: {}", st.error());
    } else if (ctx.silent_start) {
      if (tray_ok.ok()) VX_INFO(kTarget, "[INIT] Main WebView created hidden for tray-silent startup");
      else tray::show_main_window_if_tray_unavailable(*ctx.app);
    }
  }
  // 21. Interrupted scan jobs: nothing of this process runs yet, so every held barrier is a leftover.
  {
    auto conn = database::get_connection();
    auto r = conn.ok() ? scan_job_ledger::recover_interrupted_scan_jobs(conn->get(), [](int64_t) { return false; })
                       : support::Status(support::err(conn.error()));
    if (!r.ok()) VX_WARN(kTarget, "[INIT] Failed to recover interrupted scan jobs: {}", r.error());
  }
  // 22. The change lists of open scoped jobs within their bounds; without it nothing may adopt them.
  {
    auto conn = database::get_connection();
    auto r = conn.ok() ? scan_job_ledger::audit_physical_change_payloads(conn->get())
                       : support::Status(support::err(conn.error()));
    if (!r.ok()) {
      VX_ERROR(kTarget, "[INIT] Physical-change payload audit failed; watcher and scoped-job adoption remain paused: {}",
               r.error());
      return support::err(r.error());
    }
  }
  // 23. The scan coordinator and its pending resync deadlines; passes start with the run event.
  // The scan's handoff of its deletes wakes the daemon.
  std::shared_ptr<scanner::ScopedFtsHandoff> handoff;
  if (ctx.app) handoff = coordinator::make_scoped_handoff(*ctx.app, [fts_runtime] { fts_runtime->notify_fts_work(); });
  if (ctx.app) {
    scanner::BusyWritesDeps writes;
    // A directory removal first waits for the scan's handoff to drain.
    writes.quiesce.wait_for_handoff_drain = [handoff] { return handoff->wait_for_drain(); };
    // Scoped resync requests of the scan side (settings, ignore files, the watcher) land in the
    // scoped recovery's one enqueue.
    writes.ledger.enqueue_scoped_subtree_resync = scoped_recovery::enqueue_scoped_subtree_resync_request;
    // Removing a managed directory waits, with writes frozen, until no task is in flight and the
    // actor has handled every earlier request.
    writes.quiesce.drain_and_request = [fts, fts_runtime]() -> support::Status {
      VX_TRY_ASSIGN(auto pool, database::db_pool());
      fts_engine::BarrierOptions options;
      options.unclaimed = fts_runtime;
      return fts_engine::drain_and_request(*pool, fts->ready() ? fts.get() : nullptr, options, true);
    };
    // The program's pause count: it also holds a watcher made after the pause began.
    writes.pause_watcher = [pause = scanner::watcher::WatcherPause::of(*ctx.app)]() -> std::function<void()> {
      pause->pause();
      return [pause] { pause->resume(); };
    };
    ctx.app->manage_service(std::make_shared<scanner::BusyWrites>(std::move(writes)));
  }
  if (ctx.app &&
      !coordinator::install(*ctx.app, coordinator::make_ledger_walker(*ctx.app), coordinator::make_scoped_runner(*ctx.app),
                            handoff))
    VX_INFO(kTarget, "[INIT] Managed-library scan coordinator state was already installed");
  // 23 (cont.). Start-up reconciliation: files changed while the program did not run, or whose
  // change was lost at a crash before it reached `files`, are found by one resync of every managed
  // directory. Only queued here: the passes that start with the run event walk them in the background.
  if (ctx.app) {
    auto conn = database::get_connection();
    auto n = conn.ok() ? coordinator::enqueue_startup_reconciliation(conn->get())
                       : support::Result<std::size_t>(support::err(conn.error()));
    if (n.ok()) VX_INFO(kTarget, "[INIT] Start-up reconciliation queued: directories={}", *n);
    else VX_WARN(kTarget, "[INIT] Failed to queue the start-up reconciliation: {}", n.error());
  }
  // 24. The watcher of the managed directories (a failure is logged; start-up goes on).
  std::shared_ptr<scanner::watcher::WatcherManager> watcher;
  if (ctx.app) {
    platform::Shell* app = ctx.app;
    auto w = scanner::watcher::init_watcher(
        *ctx.app,
        [app](int64_t job_id) -> support::Status {
          auto coord = coordinator::installed_coordinator(*app);
          if (!coord) return support::err("SCAN_COORDINATOR_NOT_INSTALLED");
          coord->request_pass();
          // A job due later (a suppressed folder's resync waits for its horizon) gets a pass then.
          if (auto conn = database::get_connection(); conn.ok())
            if (auto due = sql::query_i64(conn->get(), "SELECT next_run_at FROM scan_jobs WHERE id = ?1", {job_id})) {
              const int64_t at = *due >= scan_job_ledger::kMillisecondCutoff ? *due / 1000 : *due;
              const int64_t now = support::Clock::real()->unix_time_secs();
              if (at > now) coord->schedule_durable_retry_timer(std::chrono::seconds(at - now + 1));
            }
          return support::ok_status();
        },
        [app] {
          if (auto coord = coordinator::installed_coordinator(*app)) {
            coord->notify_processing_change();
            coord->request_pass();
          }
        });
    if (w.ok()) watcher = *w;
    else VX_ERROR(kTarget, "[INIT] Failed to initialize watcher: {}", w.error());
  }
  // 25. Watches of the managed directories, counted for the start-up line.
  {
    auto dirs = db_ops::list_scan_directories();
    if (!dirs.ok()) VX_WARN(kTarget, "[INIT] Failed to load managed directories for watcher setup: {}", dirs.error());
    const std::size_t n = dirs.ok() ? dirs->size() : 0;
    VX_DEBUG(kTarget, "[INIT] Found {} directories to watch", n);
    for (std::size_t i = 0; watcher && i < n; ++i) {
      const auto& d = (*dirs)[i];
      if (auto st = watcher->create_directory_watch(d.path, d.id); st.ok()) ++out.watched_dirs;
      else VX_WARN(kTarget, "[INIT] Failed to watch directory {}: {}", d.path, st.error());
    }
  }
  // The OCR runtime (started at step 27) over the OCR work store; the processing status reads it
  // from step 26 on.
  const auto ocr_config = config::current_config();
  ocr::runtime::RuntimeSettings ocr_settings;
  ocr_settings.image_concurrency = std::uint32_t(ocr_config.ocr_image_concurrency);
  ocr_settings.idle_policy = ocr_config.ocr_idle_policy == config::OcrIdlePolicy::KeepPartial
                                 ? ocr::runtime::IdlePolicy::KeepPartial
                                 : ocr::runtime::IdlePolicy::Unload;
  ocr_settings.is_busy_text = [](std::string_view t) { return scanner::sqlite_retry::is_busy_error_text(t); };
  ocr_settings.fts_paused = [] { return scanner::sqlite_retry::fts_daemon_pause_depth() > 0; };
  auto ocr_acceleration = std::make_shared<ocr::acceleration::AccelerationChoice>(
      ocr::acceleration::qualify_adapter, ocr::acceleration::runtime_preflight_error);
  // PDFs for OCR are read by a helper beside the program, in a child process per call.
  const auto exe = platform::current_exe();
  const fs::path pdf_helper = exe ? exe->parent_path() / "vornix-pdf-render" : fs::path();
  ocr::work::PassDeps pass_deps;
  pass_deps.probe = scanner::ocr_term_probe();
  pass_deps.is_busy = [](std::string_view t) { return scanner::sqlite_retry::is_busy_error_text(t); };
  pass_deps.index_healthy = [fts] { return fts->ready(); };
  pass_deps.claims_paused_until = [fts_runtime] { return std::int64_t(fts_runtime->claims_paused_until()); };
  pass_deps.wake_fts = [fts_runtime] { fts_runtime->notify_fts_work(); };
  auto ocr_runtime = std::make_shared<ocr::runtime::OcrRuntime>(
      std::make_shared<ocr::work::DbWorkStore>(
          [](const std::function<support::Status(support::sqlite::Connection&)>& body) -> support::Status {
            VX_TRY_ASSIGN(auto conn, database::get_connection());
            return body(*conn);
          },
          [fts](std::int64_t file_id) -> support::Result<std::optional<std::string>> {
            if (!fts->ready()) return support::err("FTS_ENGINE_NOT_INITIALIZED");
            return scanner::indexer::load_stored_document(*fts, static_cast<std::uint32_t>(file_id), true);
          },
          scanner::ocr_source_access(pdf_helper), std::move(pass_deps)),
      ocr::runtime::engine_worker_factory(locations.runtime_root / "ocr-models", ocr_config.ocr_inference_threads,
                                          ocr_acceleration,
                                          [] {
                                            return config::current_config().ocr_acceleration ==
                                                           config::OcrAcceleration::Cpu
                                                       ? ocr::acceleration::Preference::Cpu
                                                       : ocr::acceleration::Preference::Auto;
                                          }),
      std::move(ocr_settings), nullptr, ocr_acceleration);
  // 26. The full-text daemon: returns leased tasks to the queue, then claims and indexes.
  {
    std::function<void(const scanner::indexer::FtsProgressPayload&)> publish;
    if (ctx.app)
      publish = [app = ctx.app](const scanner::indexer::FtsProgressPayload& p) {
        if (auto r = app->emit(scanner::indexer::kFtsProgressEvent, scanner::indexer::progress_json(p)); !r.ok())
          VX_WARN(kTarget, "[FTS] Failed to publish progress: {}", r.error());
      };
    scanner::indexer::DaemonOptions daemon_options;
    // When idle: the knowledge step and the dictionary re-index pass.
    daemon_options.idle_work = std::make_shared<miner::engine::KnowledgeIdleWork>(fts);
    daemon_options.handoff = handoff;
    if (ctx.app)
      daemon_options.settled = [app = ctx.app] {
        if (auto p = app->service<processing_status::StatusPublisher>()) p->request(app);
      };
    auto daemon = std::make_shared<scanner::indexer::FtsDaemon>(fts, fts_runtime, std::move(daemon_options),
                                                                std::move(publish));
    if (ctx.app) {
      ctx.app->manage_service(fts_runtime);
      ctx.app->manage_service(daemon);
    }
    if (auto r = daemon->start(); !r.ok())
      VX_ERROR(kTarget, "[INIT] Failed to start the FTS daemon: {}", r.error());
    else
      VX_DEBUG(kTarget, "[INIT] FTS backend started");
  }
  // 27. The OCR runtime with the ocr-models directory; it stops on the exit event.
  if (ocr_config.ocr_acceleration == config::OcrAcceleration::Cpu)
    ocr_runtime->set_acceleration(ocr::acceleration::Preference::Cpu);
  if (ctx.app) ctx.app->manage_service(ocr_runtime);
  ocr_runtime->start();
  VX_DEBUG(kTarget, "[INIT] OCR runtime started");

  // 28. Index identity health check and the storage maintenance daemon.
  try {
    index_lifecycle::IdentityCheckContext check;
    check.index = [fts] { return fts_engine::identity_index(fts); };
    check.with_connection = [](const auto& body) -> support::Status {
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      return body(conn.get());
    };
    check.runtime_root = locations.runtime_root;
    check.database_path = locations.database_path;
    check.fts_index_dir = locations.fts_index_dir;
    index_lifecycle::start_identity_health_check(std::move(check));
    // The engine's maintenance side; an unreadable queue counts as busy.
    fts_engine::MaintenanceSources sources;
    sources.recovery_paused_until = [fts_runtime]() -> std::optional<std::uint64_t> {
      const std::uint64_t until = fts_runtime->claims_paused_until();
      if (until == 0) return std::nullopt;
      return until;
    };
    sources.queue_idle = [] {
      auto pending = fts_queue::has_pending_work();
      return pending.ok() && !*pending;
    };
    if (ctx.app)
      sources.emit_progress = [app = ctx.app](std::string_view text, bool active) {
        scanner::indexer::emit_fts_progress(*app, text, active);
      };
    platform::Shell* app = ctx.app;
    auto user_activity = std::make_shared<storage_maintenance::UserActivity>();
    if (app) app->manage_service(user_activity);
    storage_maintenance::start_daemon(
        fts->ready() ? std::make_shared<fts_engine::EngineMaintenanceRuntime>(fts, locations.fts_index_dir, sources)
                     : nullptr,
        [app](const std::string& event, const std::string& payload) {
          if (app) (void)app->emit(event, payload);  // a failed notice is ignored
        },
        user_activity);
  } catch (const std::exception& e) {
    return support::err(e.what());
  }
  VX_DEBUG(kTarget, "[INIT] Storage maintenance daemon started");
  // 28 (cont.). The check of the open index's files each minute; a damage it finds is mended by
  // the engine's on_damage (step 16).
  if (fts->ready()) {
    std::weak_ptr<fts_engine::FtsEngineHandle> weak = fts;
    auto st = support::thread::spawn_detached("fts-index-verify", [weak] {
      // A read that faulted on a cut file, or a search the engine failed, brings the next pass forward.
      constexpr auto kTick = std::chrono::seconds(5);
      auto signals = [&weak]() -> std::uint64_t {
        auto h = weak.lock();
        return lumbra::mapped_read_faults() + (h ? h->read_errors() : 0);
      };
      std::uint64_t seen = signals();
      auto waited = std::chrono::seconds(0);
      while (true) {
        std::this_thread::sleep_for(kTick);
        waited += kTick;
        const std::uint64_t now_seen = signals();
        if (waited < fts_engine::kIndexVerifyInterval && now_seen == seen) continue;
        seen = now_seen;
        waited = std::chrono::seconds(0);
        auto h = weak.lock();
        if (!h) return;
        auto pass = h->verify_files(fts_engine::kIndexVerifyBytesPerPass);
        VX_DEBUG(kTarget, "[INDEXER] Index files verified: files={}, bytes={}, damaged={}", pass.files, pass.bytes,
                 pass.damage.has_value());
      }
    });
    if (!st.ok()) VX_WARN(kTarget, "[INIT] Failed to start the index verification: {}", st.error());
  }
  // 29. The update task (checks 5 s from now, then hourly).
  if (ctx.app) {
    platform::Shell* app = ctx.app;
    updater::start_update_task(
        platform::make_linux_http_client(),
        [app](std::string_view event, const std::string& payload) { (void)app->emit(event, payload); },
        locations.temp_update_dir,
        ctx.updater_profile ? ctx.updater_profile
                            : std::make_shared<const updater::UpdaterProfile>(updater::shipped_updater_profile()));
  }
  // 30. The live watcher of the desktop's recent-files list.
  auto recent_sources = platform::make_recent_sources();
  if (ctx.app) ctx.app->manage_service(recent_sources);
  out.recent_watcher_scheduled = recent::schedule_live_watcher(ctx.app, recent_sources);
  // 31. Incoming files: the watcher task when the feature is on (or its setting unreadable).
  if (auto conn = database::get_connection(); conn.ok() && ctx.app && incoming_watcher_enabled(conn->get())) {
    scanner::incoming_watcher::start_incoming_watcher(*ctx.app);
    out.incoming_watcher_scheduled = true;
    VX_DEBUG(kTarget, "[INIT] Incoming watcher scheduled");
  }
  // 32. The cold-boot scan of the recent-files list, on a thread of its own.
  if (auto st = support::thread::spawn_detached("recent-cold-boot",
                                                [app = ctx.app, recent_sources] {
                                                  if (auto r = recent::cold_boot_scan(app, *recent_sources); !r.ok())
                                                    VX_ERROR(kTarget, "[INIT] Failed to run cold boot scans: {}",
                                                             r.error());
                                                });
      !st.ok())
    VX_ERROR(kTarget, "[INIT] Failed to run cold boot scans: {}", st.error());

  // The rebuild of an outdated index waits for the start-up scans, as the rebuild command would. It
  // is one of the coordinator's job threads, so that the shutdown waits for it to let go of the
  // database.
  if (auto coord = outdated_index && ctx.app ? coordinator::installed_coordinator(*ctx.app) : nullptr) {
    std::weak_ptr<coordinator::Coordinator> weak = coord;
    std::weak_ptr<scanner::BusyWrites> writes = ctx.app->service<scanner::BusyWrites>();
    if (auto st = coord->start_thread("index-schema",
                                      [weak, writes, fts_runtime] {
                                        scanner_cmds::rebuild_outdated_index(
                                            weak, writes, [fts_runtime] { fts_runtime->notify_fts_work(); });
                                      });
        !st.ok())
      VX_ERROR(kTarget, "[INIT] Failed to start the rebuild of the outdated index: {}", st.error());
  }

  // 33.
  VX_INFO(kTarget,
          "[INIT] App startup complete: watched_dirs={}, recent_watcher_scheduled={}, incoming_watcher_scheduled={}, "
          "daemon_mode={}",
          out.watched_dirs, out.recent_watcher_scheduled, out.incoming_watcher_scheduled, out.daemon_mode);
  return out;
}

support::Status run_setup_from_shell(SetupContext& ctx) {
  auto r = setup_app(ctx);
  if (!r.ok()) return support::err(r.error());
  return support::ok_status();
}

}  // namespace tessaro_lib::setup
