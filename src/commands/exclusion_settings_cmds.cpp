#include "commands/exclusion_settings_cmds.h"

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/inputs.h"
#include "coordinator/coordinator.h"
#include "database/database.h"
#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/exclusion_store.h"
#include "exclusion/scan_filter_switches.h"
#include "scanner/watcher/watcher.h"
#include "support/log.h"
#include "support/sqlite.h"

namespace tessaro_lib::commands::exclusion_settings_cmds {

namespace {

namespace sql = support::sqlite;
using support::Result;
constexpr const char* kTarget = "tessaro_lib::commands::scanner_cmds";

struct Flags {
  bool clean = false, rescan = false;
  void change(bool before, bool after) {
    clean = clean || (!before && after);
    rescan = rescan || (before && !after);
  }
};

support::Status patch_rule(sql::Connection& conn, const SaveScanExclusionRulePatch& p, Flags& flags) {
  auto rows = sql::query_all<std::tuple<bool, bool, std::string, bool>>(
      conn, "SELECT is_readonly, readonly, source, enabled FROM scan_exclusions WHERE id = ?1", {p.id},
      [](sql::Statement& st) { return sql::read_columns<bool, bool, std::string, bool>(st); });
  if (!rows.ok()) return std::move(rows).take_error();
  if (rows->empty()) return support::err("ERROR_EXCLUSION_RULE_NOT_FOUND");
  const auto& [is_readonly, readonly, source, enabled] = (*rows)[0];
  if (is_readonly || readonly || source == "protected") return support::err("ERROR_PROTECTED_EXCLUSION_RULE");
  if (!p.enabled || *p.enabled == enabled) return {};
  VX_TRY(conn.execute("UPDATE scan_exclusions SET enabled = ?2, updated_at = datetime('now') WHERE id = ?1",
                      {p.id, *p.enabled}));
  flags.change(enabled, *p.enabled);
  return {};
}

Result<Answer> save_scan_exclusion_settings(Call& c) {
  VX_TRY_ASSIGN(auto in, read_input<SaveScanExclusionSettingsInput>(c, "input"));
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  sql::Connection& conn = pooled.get();
  VX_TRY_ASSIGN(const auto old, db_ops::load_scan_filter_switches(conn));
  db_ops::ScanFilterSwitches now;
  now.respect_gitignore = in.switches.respect_gitignore.value_or(old.respect_gitignore);
  now.ignore_hidden_dirs = in.switches.ignore_hidden_dirs;
  now.ignore_removable_volumes = in.switches.ignore_removable_volumes;
  now.ignore_network_paths = in.switches.ignore_network_paths;
  now.ignore_hidden_files = in.switches.ignore_hidden_files;
  now.ignore_system_files = in.switches.ignore_system_files;
  Flags flags;
  flags.change(old.respect_gitignore, now.respect_gitignore);
  flags.change(old.ignore_hidden_dirs, now.ignore_hidden_dirs);
  flags.change(old.ignore_removable_volumes, now.ignore_removable_volumes);
  flags.change(old.ignore_network_paths, now.ignore_network_paths);
  flags.change(old.ignore_hidden_files, now.ignore_hidden_files);
  flags.change(old.ignore_system_files, now.ignore_system_files);
  flags.clean = flags.clean || !in.add_rules.empty();
  flags.rescan = flags.rescan || !in.remove_rule_ids.empty();

  bool sync_queued = false;
  {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    for (auto id : in.remove_rule_ids) VX_TRY(db_ops::remove_scan_exclusion_rule(conn, id));
    for (const auto& r : in.add_rules) VX_TRY(db_ops::add_scan_exclusion_rule(conn, r.pattern, r.exclusion_type));
    const std::pair<const char*, bool> keys[] = {{"scan.filter.respect_gitignore", now.respect_gitignore},
                                                 {"scan.filter.ignore_hidden_dirs", now.ignore_hidden_dirs},
                                                 {"scan.filter.ignore_hidden_files", now.ignore_hidden_files},
                                                 {"scan.filter.ignore_system_files", now.ignore_system_files},
                                                 {"scan.filter.ignore_removable_volumes", now.ignore_removable_volumes},
                                                 {"scan.filter.ignore_network_paths", now.ignore_network_paths}};
    for (const auto& [key, value] : keys)
      VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                          {std::string(key), std::string(value ? "true" : "false")}));
    for (const auto& p : in.rules.value_or(std::vector<SaveScanExclusionRulePatch>{})) VX_TRY(patch_rule(conn, p, flags));
    const auto resets = in.reset_types.value_or(std::vector<std::string>{});
    for (const auto& r : resets) VX_TRY(db_ops::reset_default_scan_exclusions(conn, r));
    if (!resets.empty()) flags.clean = flags.rescan = true;
    if (now.respect_gitignore != old.respect_gitignore) {
      VX_TRY_ASSIGN(sync_queued, coordinator::enqueue_gitignore_setting_resyncs(conn));
    }
    VX_TRY(tx.commit());
  }
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  auto coord = std::static_pointer_cast<coordinator::Coordinator>(c.state(kCoordinatorStateKind));
  // The queued resyncs want a pass: the pending flag and a wake, deferred while the busy flag is held.
  if (sync_queued && coord) coord->request_pass();
  Answer sync_error = nullptr;
  auto watcher = c.service<scanner::watcher::WatcherManager>();
  std::optional<std::string> failed = watcher.ok() ? (*watcher)->reconcile_gitignore_watches()
                                                   : std::optional<std::string>("the watcher is not running");
  if (failed) {
    VX_WARN(kTarget, "[SCANNER] Settings saved; Git ignore watch synchronization will retry: {}", *failed);
    sync_error = "GITIGNORE_WATCH_UNAVAILABLE";
  }
  Answer out = Answer::object();
  out["syncQueued"] = sync_queued;
  out["needsClean"] = flags.clean;
  out["needsRescan"] = flags.rescan;
  out["syncError"] = sync_error;
  return out;
}

}  // namespace

support::Status bind_exclusion_settings_commands() {
  return commands::bind_sync("save_scan_exclusion_settings", save_scan_exclusion_settings);
}

}  // namespace tessaro_lib::commands::exclusion_settings_cmds
