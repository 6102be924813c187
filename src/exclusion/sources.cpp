/*
 * Keeps the process-wide callbacks that supply exclusion rules, filter switches and enabled roots,
 * and uses them to refresh the exclusion cache and the ignore-rule sources. Callers get a copy of
 * the callbacks, so these run after the mutex is released.
 */
#include <mutex>

#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"

namespace tessaro_lib::utils::path_utils {
namespace {
std::mutex g_src_mu;
ExclusionSources g_sources;
bool g_installed = false;

// Until start-up installs the database's sources, a refresh fails and the cache stays as it was.
ExclusionSources missing_sources() {
  const auto missing = [] { return support::err(std::string("EXCLUSION_SOURCES_NOT_INSTALLED")); };
  ExclusionSources s;
  s.rules = [missing]() -> support::Result<std::vector<db_ops::ScanExclusionRule>> { return missing(); };
  s.switches = [missing]() -> support::Result<FilterSwitches> { return missing(); };
  s.enabled_roots = [missing]() -> support::Result<std::vector<std::string>> { return missing(); };
  return s;
}
}  // namespace

void set_exclusion_sources(ExclusionSources sources) {
  std::lock_guard lk(g_src_mu);
  g_sources = std::move(sources);
  g_installed = true;
}

ExclusionSources exclusion_sources() {
  std::lock_guard lk(g_src_mu);
  // The set is usable only as a whole: if one callback is empty, all three are replaced by failing
  // ones. A later set_exclusion_sources still overrides them.
  if (!g_installed || !g_sources.rules || !g_sources.switches || !g_sources.enabled_roots) {
    g_sources = missing_sources();
    g_installed = true;
  }
  return g_sources;
}

void refresh_exclusion_cache() {
  const auto src = exclusion_sources();
  auto rules = src.rules();
  // When the rules fail, the switches are not read and carry the same error.
  auto switches = rules.ok() ? src.switches() : support::Result<FilterSwitches>(support::err(rules.error()));
  refresh_exclusion_cache_from(rules, switches);
}

}  // namespace tessaro_lib::utils::path_utils

namespace tessaro_lib::scanner::gitignore {
void reload_rule_sources() { install_rule_sources(utils::path_utils::exclusion_sources().enabled_roots()); }
}  // namespace tessaro_lib::scanner::gitignore
