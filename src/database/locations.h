// Where the main database and its neighbours live. The runtime paths are resolved by start-up;
// the database only needs these few, handed in once before the pool is first used.
#pragma once

#include <filesystem>

namespace tessaro_lib::database {

struct RuntimeLocations {
  std::filesystem::path runtime_root;   // the executable's directory
  std::filesystem::path app_base_dir;   // the application's own directory (protected)
  std::filesystem::path data_dir;       // root/data
  std::filesystem::path database_path;  // root/data/vornix.db
  std::filesystem::path fts_index_dir;  // root/data/fts
  std::filesystem::path logs_dir;
  std::filesystem::path diagnostics_dir;
  std::filesystem::path temp_update_dir;
  std::filesystem::path webview_profile_dir;

  // The fixed layout below a runtime root.
  static RuntimeLocations under(const std::filesystem::path& root, const std::filesystem::path& webview_profile);
};

// Process-wide copy; set by start-up before the first database use.
void install_locations(RuntimeLocations locations);
RuntimeLocations current_locations();

}  // namespace tessaro_lib::database
