// The update task: 5 s after start and then an hour after each cycle ends, it fetches the signed
// description, decides what it allows (minimum version, replay, running release), and has a newer
// package downloaded and announced. It never runs a package itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "updater/download.h"
#include "updater/records.h"
#include "updater/release_settings.h"

namespace tessaro_lib::platform {
class HttpClient;
}

namespace tessaro_lib::updater {

// Everything the task takes from its build: the shipped program's, or the update test profile's.
struct UpdaterProfile {
  ReleaseSettings settings;
  std::string running_version;
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds period{3600 * 1000};
};
UpdaterProfile shipped_updater_profile();

enum class UpdateDecisionKind {
  UpToDate = 0,
  BelowMinimum = 1,
  ReplayRefused = 2,
  CurrentStateNotDurable = 3,
  NoPlatformUrl = 4,
  InvalidPlatformUrl = 5,
  Download = 6
};
struct UpdateDecision {
  UpdateDecisionKind kind = UpdateDecisionKind::UpToDate;
  std::optional<DownloadPlan> plan;  // with Download
};

UpdateDecision decide_update(const ReleaseSettings& settings, const UpdateInfo& info, const std::string& running_version,
                             const std::filesystem::path& temp_update);

// One check cycle: fetch, decide, prepare, download; outcomes are logged, a ready package sent.
void run_update_cycle(const UpdateClients& clients, const EmitEvent& emit, const std::string& running_version,
                      const std::filesystem::path& temp_update);

// Starts the task on a thread of its own for the life of the process.
void start_update_task(std::shared_ptr<platform::HttpClient> http, EmitEvent emit, std::filesystem::path temp_update,
                       std::shared_ptr<const UpdaterProfile> profile);

}  // namespace tessaro_lib::updater
