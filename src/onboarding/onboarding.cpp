#include "onboarding/onboarding.h"

#include <filesystem>

#include "config/runtime_paths.h"
#include "db_ops/directories.h"
#include "platform/known_folders.h"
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
  env.is_removable_drive = type && *type == utils::path_utils::kDriveRemovable;
  env.drive_type = drive_type_name(type);
  return env;
}

bool is_first_run() {
  auto dirs = db_ops::list_scan_directories();
  return !dirs.ok() || dirs->empty();
}

support::Result<std::vector<RecommendedDirectory>> compute_recommended_directories() {
  struct Candidate {
    platform::KnownFolder folder;
    const char* source;
    const char* reason;
    double score;
  };
  static constexpr Candidate kCandidates[] = {
      {platform::KnownFolder::Desktop, "desktop", "desktop_reason", 1.0},
      {platform::KnownFolder::Documents, "content_scan", "scan_reason", 0.9},
      {platform::KnownFolder::Downloads, "content_scan", "scan_reason", 0.8},
  };
  std::vector<RecommendedDirectory> out;
  for (const auto& c : kCandidates) {
    auto path = platform::known_folder(c.folder);
    std::error_code ec;
    if (!path || !fs::is_directory(*path, ec)) continue;
    const std::string text = path->lexically_normal().string();
    bool seen = false;
    for (const auto& r : out) seen = seen || r.path == text;  // XDG may point two names at one folder
    if (!seen) out.push_back({text, c.source, c.reason, c.score, true});
  }
  return out;
}

}  // namespace tessaro_lib::onboarding
