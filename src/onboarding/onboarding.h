// What the first-run screens ask: where the program runs from, whether any folder is managed yet,
// and which folders to propose for the first scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::onboarding {

// The name of a drive type as the environment answer gives it ("Removable", "Fixed", ...).
std::string drive_type_name(std::optional<std::uint32_t> type);

struct SystemEnvironment {
  bool is_removable_drive = false;
  std::string drive_type = "Unknown";
};
// The volume of the program's own directory.
SystemEnvironment system_environment();

// True when no directory is managed, and when the list cannot be read.
bool is_first_run();

struct RecommendedDirectory {
  std::string path;
  std::string source;
  std::string reason;
  double score = 0;
  bool selected = false;
};
// The user's desktop, documents and downloads folders that exist, in that order.
support::Result<std::vector<RecommendedDirectory>> compute_recommended_directories();

}  // namespace tessaro_lib::onboarding
