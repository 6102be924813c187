#include "lib/app.h"

#include <fmt/format.h>

#include "coordinator/coordinator.h"
#include "coordinator/install.h"
#include "diagnostics/auto_capture.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <stdexcept>

#include "app_context/context.h"
#include "behavior_log/behavior_log.h"
#include "commands/bindings.h"
#include "config/config.h"
#include "commands/dispatch.h"
#include "diagnostics/redaction.h"
#include "duplicate_cache/duplicate_cache.h"
#include "version.h"
#include "logging/logging.h"
#include "processing_status/processing.h"
#include "panic/panic.h"
#include "panic/process_hook.h"
#include "platform/autostart.h"
#include "platform/desktop_input.h"
#include "platform/executable.h"
#include "platform/recent_sources.h"
#include "scanner/indexer/daemon.h"
#include "system_cmds/system_cmds.h"
#include "tray/tray.h"
#include "support/log.h"
#include "support/text.h"
#include "ocr/runtime/runtime.h"

namespace tessaro_lib {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib";
std::atomic<platform::Shell*> g_app{nullptr};

// Paths in the quoted, escaped form of the start-up lines (backslashes doubled).
std::string quoted(const fs::path& p) { return support::text::debug_quote(p.string()); }

platform::ShellContext context_on_big_stack(const app_context::EmbeddedAssets* assets) {
  struct Job {
    platform::ShellContext ctx;
    const app_context::EmbeddedAssets* assets;
  } job{{}, assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // No supervisor owns this thread: a panic here ends the process through the hook.
    j->ctx = application_context(j->assets);
    return nullptr;
  };
  int rc = pthread_create(&th, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic::raise("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  return std::move(job.ctx);
}


// A close request keeps the program in the tray when close_to_tray is on; otherwise the window
// goes and takes the tray icon with it, and the last window's end asks the loop to exit.
void on_window_event(platform::Shell& app, platform::WindowEvent& ev) {
  if (ev.kind == platform::WindowEventKind::Destroyed) {
    if (app.window_labels().empty()) app.request_exit(0);
    return;
  }
  if (!config::current_config().close_to_tray) {
    tray::remove_tray(app);
    return;
  }
  ev.prevent_close = true;
  if (auto st = tray::init_tray(app); !st.ok()) {
    VX_WARN("tessaro_lib::tray", "[TRAY] Keeping window accessible: {}", st.error());
    return;
  }
  if (!app.hide_window(ev.label)) VX_WARN("tessaro_lib::tray", "[TRAY] Keeping window accessible: {}", "window not found");
}

constexpr const char* kUsage =
    "usage: vornix [--hidden | --autostart | --daemon]\n"
    "       vornix --help | --version\n"
    "\n"
    "Starts Vornix with its runtime root (database, index, logs) beside the program, or hands the\n"
    "launch to the instance already running there.\n"
    "  --hidden, --autostart, --daemon   start in the background, without showing a window\n"
    "  --help                            print this text and exit\n"
    "  --version                         print the version and exit\n"
    "The log filter is read from VORNIX_LOG (for example \"info,tessaro_lib=debug\").\n"
    "vornix-invoke calls a command of the running instance.\n";

}  // namespace

std::optional<std::string> informational_output(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return std::string(kUsage);
    if (a == "--version" || a == "-V") return fmt::format("Vornix {}\n", kAppVersion);
  }
  return std::nullopt;
}

platform::Shell* global_app_handle() { return g_app.load(); }

platform::ShellContext application_context(const app_context::EmbeddedAssets* assets) {
  return app_context::build_application_context(assets);
}

void single_instance::is_tray_silent_launch(platform::Shell& app, const std::vector<std::string>& args,
                                            const std::string&) {
  for (const auto& a : args)
    if (system_cmds::is_tray_silent_flag(a)) {
      VX_INFO("tessaro_lib::single_instance", "[SINGLE_INSTANCE] Ignoring tray-silent launch because an instance is running");
      return;
    }
  (void)tray::restore_main_window(app);
  VX_INFO("tessaro_lib::single_instance", "[SINGLE_INSTANCE] Second launch: restoring the main window");
}

namespace {
// The background threads use the shell's services and events: they stop while the shell is whole.
// A walk that does not end in time is left to the durable scan ledger, which resumes it at the next
// start as after a crash, rather than being torn down under a running thread.
void stop_services(platform::Shell& shell, int code) {
  auto coord = coordinator::installed_coordinator(shell);
  if (coord) coord->begin_shutdown();
  if (auto daemon = shell.service<scanner::indexer::FtsDaemon>()) daemon->stop();
  if (coord && !coord->wait_for_job_threads(std::chrono::seconds(5))) {
    VX_WARN(kTarget, "[APP] A scan was still running at exit; it resumes at the next start");
    support::log::flush();
    std::_Exit(code);
  }
  // The recent-files watcher runs on a thread of its own and tells the front end of changes.
  if (auto recent = shell.service<platform::RecentSources>()) recent->stop();
  // An automatic bundle reads the database: it ends before the pool goes, or is given up.
  if (!diagnostics::auto_capture::wait_for_auto_bundles(std::chrono::seconds(10)))
    VX_WARN(kTarget, "[APP] An automatic diagnostic bundle was still being built at exit");
  // A status publication reads the database and writes to the shell on a thread of its own: none
  // starts from here, and the running one ends before either goes.
  if (!processing_status::close_refresh(std::chrono::seconds(5))) {
    VX_WARN(kTarget, "[APP] A processing status publication was still running at exit");
    support::log::flush();
    std::_Exit(code);
  }
  // The behaviour loggers write to the database: what they hold is written now, not lost at exit
  // or written while the pool is destroyed.
  behavior_log::close_loggers();
  shell.release_services();
}
}  // namespace

int run(RunOptions options) {
  // Asking for help or the version must not reach, lock or start an instance.
  if (auto text = informational_output(options.args)) {
    std::fputs(text->c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Logging does not exist yet: the reset's failure is kept and logged once it does.
  support::Status duplicate_reset;
  if (options.reset_duplicate_runtime_state) duplicate_reset = options.reset_duplicate_runtime_state();
  panic::Hook previous = panic::take_hook();

  const config::ExecutablePath exe = options.executable ? options.executable() : platform::current_exe();
  auto root_r = config::try_runtime_root(exe);
  if (!root_r) return 70;
  const fs::path root = *root_r;
  // Before the first file below the root is written (the redaction key, the log).
  const std::size_t narrowed_modes = logging::make_runtime_root_private(root);
  auto paths_r = config::runtime_paths_for_root(root);
  if (!paths_r) return 70;
  const config::RuntimePaths paths = *paths_r;
  const fs::path diagnostics_dir = root / "diagnostics";
  const fs::path logs_dir = root / "logs";

  diagnostics::RedactionKey key = diagnostics::load_or_create_redaction_key(diagnostics_dir);
  // The full-text engine fills this in once it runs; crash reports read it, so the hook holds it.
  auto fts_writer_debug = std::make_shared<diagnostics::FtsWriterDebugSource>();
  panic::install_process_hook(panic::HookState{diagnostics_dir, key, logs_dir, std::move(previous), fts_writer_debug});
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error to handle, not a reason to die

  logging::install_logging(root);
  if (narrowed_modes > 0)
    VX_INFO(kTarget, "[APP] Narrowed the modes of {} runtime paths to the owner alone: {}", narrowed_modes,
            quoted(root));
  if (!duplicate_reset.ok())
    VX_WARN("tessaro_lib::duplicate_cache", "[DUPLICATES] Failed to reset runtime cache state: {}", duplicate_reset.error());
  if (auto note = duplicate_cache::take_repair_note())
    VX_WARN("tessaro_lib::duplicate_cache", "[DUPLICATES] Duplicate cache damaged: {}", *note);
  VX_DEBUG(kTarget, "[APP] Log directory: {}", quoted(logs_dir));
  if (support::log::enabled(support::log::Level::Debug, kTarget))
    VX_DEBUG(kTarget, "[APP] App base directory: {}", quoted(config::app_base_dir(exe)));

  VX_DEBUG(kTarget, "[INIT] Starting the desktop shell");
  const bool tray_silent_start = system_cmds::detect_tray_silent_start(options.args);

  if (auto bound = commands::bind_all(); !bound.ok())
    VX_ERROR(kTarget, "[INIT] Failed to bind command bodies: {}", bound.error());
  platform::ShellBuilder builder;
  builder.autostart("Vornix", {"--autostart"})
      .invoke_handler(commands::invoke_handler)
      .manage(commands::kCursorProviderKind, std::shared_ptr<platform::CursorProvider>(platform::make_cursor_provider()))
      .single_instance([](const std::vector<std::string>& args, const std::string& cwd) {
        if (auto* app = global_app_handle()) single_instance::is_tray_silent_launch(*app, args, cwd);
      })
      .facility("drag")
      .facility("opener")
      .facility("dialog")
      .facility("fs")
      .plugin(commands::numeric_pairing_plugin())
      .setup([setup = options.setup, root, paths, tray_silent_start,
              fts_writer_debug](platform::Shell& app) -> support::Status {
        platform::Shell* expected = nullptr;
        g_app.compare_exchange_strong(expected, &app);
        app.manage_service(fts_writer_debug);
        if (!setup) return {};
        setup::SetupContext ctx{root, paths, &app, tray_silent_start, nullptr};
        support::Status st = setup(ctx);
        if (!st.ok()) {
          // Start-up cannot go on: the failure is a panic on the main thread, which no supervisor owns.
          try {
            panic::raise("set-up callback failed: " + st.error());
          } catch (...) {
            panic::dispatch(std::current_exception());
          }
          std::abort();
        }
        return {};
      })
      .on_window_event(on_window_event)
      .on_tray_menu(tray::on_tray_menu);

  platform::ShellContext context = context_on_big_stack(options.assets);

  ShellFactory build = options.build_shell ? options.build_shell : ShellFactory(platform::build_headless_shell);
  auto built = build(std::move(builder), std::move(context), root, options.args);
  if (!built) {
    const std::string message = "[FATAL] Failed to build the desktop shell: " + built.error();
    if (support::log::enabled(support::log::Level::Error, kTarget)) VX_ERROR(kTarget, "{}", message);
    support::log::flush();
    logging::append_to_daily_file(logs_dir, message + "\n");
    return 1;
  }
  if (built->forwarded) return 0;

  platform::Shell& shell = *built->shell;
  int code = shell.run([tray_silent_start](platform::Shell& app, platform::RunEvent& ev) {
    if (ev.kind == platform::RunEventKind::ExitRequested) {
      // Closing the last window ends the program only when it should not stay in the background.
      const bool close_to_tray = config::current_config().close_to_tray;
      if (system_cmds::daemon_mode_requested(app) || close_to_tray || tray_silent_start) ev.prevent_exit = true;
    }
    if (ev.kind == platform::RunEventKind::Ready) {
      VX_INFO(kTarget, "[APP] Desktop shell is ready");
      if (auto monitor = tray::TrayMonitor::start(app); monitor.ok()) app.manage_service(*monitor);
      else VX_WARN(kTarget, "[TRAY] Tray monitor could not start: {}", monitor.error());
      if (auto coord = coordinator::installed_coordinator(app)) coord->adopt_at_startup();
    }
    if (ev.kind == platform::RunEventKind::Exit) {
      VX_INFO(kTarget, "[APP] Event loop ended");
      if (auto ocr = app.service<ocr::runtime::OcrRuntime>()) ocr->shutdown();
    }
  });
  g_app.store(nullptr);
  stop_services(shell, code);
  built->shell.reset();
  support::log::flush();
  return code;
}

int program_main(int argc, char** argv, SetupCallback setup, const app_context::EmbeddedAssets* assets) {
  RunOptions o;
  o.assets = assets;
  for (int i = 1; i < argc; ++i) o.args.emplace_back(argv[i]);
  o.setup = std::move(setup);
  o.reset_duplicate_runtime_state = duplicate_cache::reset_duplicate_runtime_state;
  return run(std::move(o));
}

}  // namespace tessaro_lib
