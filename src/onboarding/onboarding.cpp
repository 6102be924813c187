/*
 * Answers two start-up questions: which kind of drive holds the program's directory, and whether
 * the database lists no scan directories yet.
 */
#include "onboarding/onboarding.h"

#include <filesystem>

#include "config/runtime_paths.h"
#include "db_ops/directories.h"
#include "utils/path_utils.h"

namespace tessaro_lib::onboarding {
namespace fs = std::filesystem;

std::string drive_type_name(std::optional<std::uint32_t> type) {
  if (!type) return "Unknown";
  switch (*type) {
    case 2: return "Removable";
    case 3: return "Fixed";
    case 4: return "Network";
    case 5: return "CdRom";
    case 6: return "RamDisk";
    default: return "Unknown";
  }
}

SystemEnvironment system_environment() {
  const auto type = utils::path_utils::volume_drive_type(config::app_base_dir().string());
  SystemEnvironment env;
  // A type that could not be determined gives false here and "Unknown" below.
  env.is_removable_drive = type && *type == utils::path_utils::kDriveRemovable;
  env.drive_type = drive_type_name(type);
  return env;
}

bool is_first_run() {
  auto dirs = db_ops::list_scan_directories();
  // The failure test comes first, because a failed result holds no list to inspect.
  return !dirs.ok() || dirs->empty();
}

}  // namespace tessaro_lib::onboarding
