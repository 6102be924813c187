// What the first-run screens ask: where the program runs from, whether any folder is managed yet,
// and which folders to propose for the first scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The proposals for the first scan, ordered by source (desktop, desktop_shortcut,
// recent_activity, content_scan) and score; never fails: a failing step only drops its items.
support::Result<std::vector<RecommendedDirectory>> compute_recommended_directories();

// The pieces of the collection (recommended.cpp).
int source_priority(std::string_view source);
// Appends the candidate, lets it replace the first entry it equals, covers or lies in (by source
// priority, then score), or drops it; true when it was kept.
bool add_candidate(std::vector<RecommendedDirectory>& list, RecommendedDirectory candidate);
bool is_unsuitable_directory(const std::string& path);
// The folder a Desktop shortcut leads to: a symlink's target, a Type=Link .desktop file's URL.
std::optional<std::string> resolve_shortcut_target(const std::string& shortcut);
// The folder a recently used file stands for, given the Desktop and the volume roots.
std::optional<std::string> activity_directory_in(const std::string& file, const std::optional<std::string>& desktop,
                                                 const std::vector<std::string>& volumes);
std::uint64_t content_score(const std::string& dir, int depth);
std::vector<std::string> volume_top_directories_of(const std::vector<std::string>& volumes);

}  // namespace tessaro_lib::onboarding
