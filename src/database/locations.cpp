/*
 * Builds the fixed directory layout below a root and keeps one process-wide copy of it, replaced
 * and read as a whole under a mutex.
 */
#include "database/locations.h"

#include <mutex>

namespace tessaro_lib::database {

namespace {
std::mutex g_mu;
RuntimeLocations g_locations;
}  // namespace

RuntimeLocations RuntimeLocations::under(const std::filesystem::path& root, const std::filesystem::path& webview) {
  RuntimeLocations l;
  l.runtime_root = root;
  l.app_base_dir = root;
  l.data_dir = root / "data";
  l.database_path = l.data_dir / "vornix.db";
  l.fts_index_dir = l.data_dir / "fts";
  l.logs_dir = root / "logs";
  l.diagnostics_dir = root / "diagnostics";
  l.temp_update_dir = root / "temp_update";
  l.webview_profile_dir = webview;
  return l;
}

void install_locations(RuntimeLocations locations) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_locations = std::move(locations);
}

// Returns a copy, so a later install does not change what a caller holds; before the first install
// every path is empty.
RuntimeLocations current_locations() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_locations;
}

}  // namespace tessaro_lib::database
