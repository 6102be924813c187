#include <mutex>

#include "database/database.h"
#include "db_ops/directories.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/exclusion_store.h"
#include "scanner/gitignore.h"

namespace tessaro_lib::utils::path_utils {
namespace {
std::mutex g_src_mu;
ExclusionSources g_sources;
bool g_installed = false;

ExclusionSources default_sources();
}  // namespace

void set_exclusion_sources(ExclusionSources sources) {
  std::lock_guard lk(g_src_mu);
  g_sources = std::move(sources);
  g_installed = true;
}

ExclusionSources exclusion_sources() {
  std::lock_guard lk(g_src_mu);
  if (!g_installed || !g_sources.rules || !g_sources.switches || !g_sources.enabled_roots) {
    g_sources = default_sources();
    g_installed = true;
  }
  return g_sources;
}

void refresh_exclusion_cache() {
  const auto src = exclusion_sources();
  auto rules = src.rules();
  auto switches = rules.ok() ? src.switches() : support::Result<FilterSwitches>(support::err(rules.error()));
  refresh_exclusion_cache_from(rules, switches);
}

namespace {
namespace sql = support::sqlite;

// The six switches from settings: respect_gitignore is on only for "true", the others are on
// unless "false"; a missing row is written with its default.
support::Result<bool> read_switch(sql::Connection& c, const char* key, bool default_on) {
  auto v = sql::query_text(c, "SELECT value FROM settings WHERE key = ?1", {key});
  if (v) return default_on ? *v != "false" : *v == "true";
  if (!v.error().is_no_rows()) return support::err(v.error().display());
  auto w = c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, default_on ? "true" : "false"});
  if (!w) return support::err(w.error().display());
  return default_on;
}

support::Result<FilterSwitches> load_switches(sql::Connection& c) {
  FilterSwitches s;
  VX_TRY_ASSIGN(s.respect_gitignore, read_switch(c, "scan.filter.respect_gitignore", false));
  VX_TRY_ASSIGN(s.ignore_hidden_dirs, read_switch(c, "scan.filter.ignore_hidden_dirs", true));
  VX_TRY_ASSIGN(s.ignore_hidden_files, read_switch(c, "scan.filter.ignore_hidden_files", true));
  VX_TRY_ASSIGN(s.ignore_system_files, read_switch(c, "scan.filter.ignore_system_files", true));
  VX_TRY_ASSIGN(s.ignore_removable_volumes, read_switch(c, "scan.filter.ignore_removable_volumes", true));
  VX_TRY_ASSIGN(s.ignore_network_paths, read_switch(c, "scan.filter.ignore_network_paths", true));
  return s;
}

ExclusionSources default_sources() {
  ExclusionSources s;
  s.rules = [] { return db_ops::load_scan_exclusions(); };
  s.switches = []() -> support::Result<FilterSwitches> {
    try {
      auto c = database::db_pool()->get();
      if (!c.ok()) return support::err(c.error());
      return load_switches(c->get());
    } catch (const std::exception& e) {
      return support::err(e.what());
    }
  };
  s.enabled_roots = []() -> support::Result<std::vector<std::string>> {
    auto dirs = db_ops::list_scan_directories();
    if (!dirs.ok()) return support::err(dirs.error());
    std::vector<std::string> roots;
    for (auto& d : dirs.value())
      if (d.enabled) roots.push_back(d.path);
    return roots;
  };
  return s;
}
}  // namespace

}  // namespace tessaro_lib::utils::path_utils

namespace tessaro_lib::scanner::gitignore {
void reload_rule_sources() { install_rule_sources(utils::path_utils::exclusion_sources().enabled_roots()); }
}  // namespace tessaro_lib::scanner::gitignore
