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
ExclusionSources default_sources() {
  ExclusionSources s;
  s.rules = [] { return db_ops::load_scan_exclusions(); };
  s.switches = [] { return db_ops::get_scan_filter_switches(); };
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
