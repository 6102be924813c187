#include "commands/system_commands.h"

#include <exception>

#include "clipboard_cmds/clipboard_cmds.h"
#include "commands/dispatch.h"
#include "config_cmds/config_reset.h"
#include "coordinator/coordinator.h"
#include "config/runtime_paths.h"
#include "database/database.h"
#include "database/locations.h"
#include "global_shortcut/global_shortcut.h"
#include "platform/process.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"
#include "system_cmds/system_cmds.h"
#include "updater/handover.h"
#include "updater/release_settings.h"

namespace tessaro_lib::commands {

namespace {

support::Result<Answer> reset_config(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto backend = c.app().autostart();
  config_cmds::ResetServices services;
  services.coordinator = std::static_pointer_cast<coordinator::Coordinator>(c.state(coordinator::kManagedKind));
  services.shortcut = c.app().service<global_shortcut::ShortcutService>();
  if (auto watcher = c.app().service<scanner::watcher::WatcherManager>())
    services.sync_ignore_watches = [watcher] { return watcher->reconcile_gitignore_watches(); };
  VX_TRY(config_cmds::reset_config(conn.get(), backend.get(), services));
  return Answer(nullptr);
}

// Only the package the updater verified is installed: checked again right before it is unpacked,
// swapped in by the installer (never a shell), then this process ends and a supervisor started from
// the kept old program brings the new one up (or the old one back).
support::Result<Answer> execute_update(Call& c) {
  constexpr const char* kTarget = "tessaro_lib::commands::system_cmds";
  const std::string path = c.get_string("installerPath");
  VX_INFO(kTarget, "[UPDATER] Executing update from {}", path);
  VX_TRY_ASSIGN(auto process, c.service<platform::ProcessControl>());
  VX_TRY_ASSIGN(auto handover, c.service<updater::UpdateHandover>());
  VX_TRY_ASSIGN(auto installer, system_cmds::verify_update_installer(database::current_locations().temp_update_dir, path,
                                                                     updater::linux_row().kept_suffix));
  VX_TRY(system_cmds::recheck_installer(installer));
  VX_TRY(handover->hand_over(installer.path, installer.version, *process));
  VX_INFO(kTarget, "[UPDATER] Updater script spawned. Exiting main process...");
  process->exit_process(0);
  return Answer(nullptr);  // reached only when the process control does not end the process
}

support::Result<Answer> normalize_rich_clipboard_images(Call& c) {
  namespace cb = clipboard_cmds;
  // The calling window stands for its native handle; the shell knows only windows it made.
  const std::string window = c.window().value_or("");
  if (!c.app().window(window)) return support::err("RICH_CLIPBOARD_WINDOW_HANDLE_FAILED: no window " + window);
  if (window.empty()) return support::err("RICH_CLIPBOARD_WINDOW_HANDLE_INVALID");
  VX_TRY_ASSIGN(auto clipboard, c.service<platform::Clipboard>());
  support::Result<uint64_t> n = support::err("RICH_CLIPBOARD_TASK_FAILED");
  try {
    n = cb::normalize_rich_clipboard(*clipboard, database::current_locations().data_dir, c.get_string("expectedMarker"),
                                     c.get_uint("expectedImageCount"), window);
  } catch (const std::exception& e) {
    return support::err(std::string("RICH_CLIPBOARD_TASK_FAILED: ") + e.what());
  }
  if (!n.ok()) {
    VX_WARN(cb::kLogTarget, "[CLIPBOARD] Rich clipboard normalization failed: {}", n.error());
    return support::err(n.error());
  }
  VX_INFO(cb::kLogTarget, "[CLIPBOARD] Rich clipboard normalization completed (images={})", *n);
  return Answer(*n);
}

}  // namespace

support::Status bind_system_commands() {
  VX_TRY(bind_async("normalize_rich_clipboard_images", normalize_rich_clipboard_images));
  VX_TRY(bind_sync("reset_config", reset_config));
  VX_TRY(bind_sync("execute_update", execute_update));
  return {};
}

}  // namespace tessaro_lib::commands
