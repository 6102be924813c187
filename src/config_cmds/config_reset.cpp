#include "config_cmds/config_reset.h"

#include <string>

#include "config/config.h"
#include "config_cmds/autostart.h"
#include "coordinator/coordinator.h"
#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/scan_filter_switches.h"
#include "global_shortcut/global_shortcut.h"
#include "support/log.h"

namespace tessaro_lib::config_cmds {

namespace sql = support::sqlite;

namespace {
constexpr const char* kTarget = "tessaro_lib::commands::config_cmds";
constexpr const char* kPersistFailed = "CONFIG_PERSIST_FAILED";

// The rows of the reset; the tray switches reset to on although the record's defaults are off.
support::Status write_reset_rows(sql::Connection& conn) {
  const config::AppConfig d = config::AppConfig::defaults();
  VX_TRY(persist_config_value(conn, "minimize_to_tray", "true"));
  VX_TRY(persist_config_value(conn, "close_to_tray", "true"));
  VX_TRY(persist_config_value(conn, "show_hidden_files_in_browser", d.show_hidden_files_in_browser ? "true" : "false"));
  VX_TRY(persist_config_value(conn, "behavior_tracking_level", std::to_string(d.behavior_tracking_level)));
  VX_TRY(persist_config_value(conn, "behavior_tracking_blacklist", d.behavior_tracking_blacklist));
  for (const char* key : {"scan.filter.ignore_hidden_dirs", "scan.filter.ignore_hidden_files",
                          "scan.filter.ignore_system_files", "scan.filter.ignore_removable_volumes",
                          "scan.filter.ignore_network_paths"})
    VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'true')", {key}));
  VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')"));
  return {};
}

// The transaction of steps 3 to 6; any database failure is CONFIG_PERSIST_FAILED.
support::Status reset_rows(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx.ok()) return support::err(kPersistFailed);
  auto switches = db_ops::load_scan_filter_switches(conn);
  if (!switches.ok()) return support::err(kPersistFailed);
  if (!write_reset_rows(conn).ok()) return support::err(kPersistFailed);
  // Turning the ignore files on may hide files anywhere: every directory is looked at again.
  if (!switches->respect_gitignore && !coordinator::enqueue_gitignore_setting_resyncs(conn).ok())
    return support::err(kPersistFailed);
  if (!tx->commit().ok()) return support::err(kPersistFailed);
  return {};
}

// The wake shortcut back to "Alt+C", enabled: registered and stored through the shortcut's own
// change; without a registration service only its stored form.
support::Status reset_wake_shortcut(sql::Connection& conn, global_shortcut::ShortcutService* service) {
  if (service) return global_shortcut::reset_to_default(*service, conn);
  VX_TRY(persist_config_value(conn, "global_wake_shortcut_enabled", "true"));
  return persist_config_value(conn, "global_wake_shortcut", global_shortcut::kDefaultShortcut);
}

}  // namespace

support::Status persist_config_value(sql::Connection& conn, std::string_view key, std::string_view value) {
  auto r = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                        {"config." + std::string(key), std::string(value)});
  if (!r.ok()) return support::err(kPersistFailed);
  return {};
}

support::Status reset_config(sql::Connection& conn, platform::AutostartBackend* backend,
                             const ResetServices& services) {
  support::Status outcome = reset_rows(conn);
  if (outcome.ok()) {
    support::Status autostart =
        backend ? autostart::set_enabled(conn, true, *backend) : support::Status(support::err(autostart::kAutostartFailed));
    support::Status shortcut = reset_wake_shortcut(conn, services.shortcut.get());
    if (!autostart.ok() && !shortcut.ok()) {
      VX_ERROR(kTarget, "[CONFIG] Reset partially failed for autostart ({}) and global shortcut ({})", autostart.error(),
               shortcut.error());
      outcome = shortcut;
    } else {
      outcome = !autostart.ok() ? autostart : shortcut;
    }
  }
  // The record follows the database whatever happened above; the start-at-log-in mirror stays.
  VX_TRY(config::modify_current_config([&](config::AppConfig& r) {
    const bool mirror = r.auto_start;
    r = config::get_config(conn);
    r.auto_start = mirror;
  }));
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  if (services.coordinator) services.coordinator->request_pass();  // unless the busy flag is held
  if (services.sync_ignore_watches) {
    if (auto failed = services.sync_ignore_watches()) {
      VX_WARN(kTarget, "[CONFIG] Reset saved; Git ignore watch synchronization will retry: {}", *failed);
      if (outcome.ok()) outcome = support::err("GITIGNORE_WATCH_UNAVAILABLE");
    }
  }
  return outcome;
}

}  // namespace tessaro_lib::config_cmds
