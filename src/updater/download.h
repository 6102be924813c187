// Bringing the announced package into temp_update: kept only when its size and SHA-256 match the
// signed manifest, resumed from "<name>.part" across sources, cycles and restarts, and announced
// with "update_ready" once the accepted state naming it is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/records.h"
#include "updater/sources.h"

namespace tessaro_lib::updater {

// The log target of every updater line.
inline constexpr const char* kUpdaterLog = "tessaro_lib::updater";

// Sends a front-end event (name, JSON payload) to every window.
using EmitEvent = std::function<void(std::string_view name, const std::string& payload)>;

struct DownloadPlan {
  std::vector<std::pair<UpdateSource, std::string>> sources;
  std::string expected_sha256;
  std::uint64_t expected_size = 0;  // 0: not checked
  std::filesystem::path temp_dir, part_path, installer_path;
  UpdateReadyPayload ready;
  std::optional<AcceptedManifestState> candidate;
};

struct PrepareOutcome {
  enum class Kind { Ready, Refused, NeedsDownload } kind = Kind::NeedsDownload;
  std::uint64_t resume_offset = 0;
};

struct AttemptOutcome {
  enum class Kind { Ready, SourceFailure, LocalFailure } kind = Kind::Ready;
  std::string text;
};

// The plan for one description; nothing when its download addresses pass no policy.
std::optional<DownloadPlan> plan_download(const ReleaseSettings& settings, const UpdateInfo& info,
                                          const std::filesystem::path& temp_dir);

PrepareOutcome prepare_download(const DownloadPlan& plan);
void download_installer(const UpdateClients& clients, const EmitEvent& emit, const DownloadPlan& plan,
                        std::uint64_t resume_offset);
AttemptOutcome download_from_source(const UpdateClients& clients, const EmitEvent& emit, const DownloadPlan& plan,
                                    UpdateSource source, const std::string& url, std::uint64_t resume_offset);
AttemptOutcome finalize_download(const EmitEvent& emit, const DownloadPlan& plan);

// The file's length and SHA-256 (lower-case hex), read in blocks; nothing when it cannot be read.
std::optional<std::pair<std::uint64_t, std::string>> file_size_and_sha256(const std::filesystem::path& path);
bool sha256_hex_matches(std::string_view actual_hex, std::string_view expected);
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace tessaro_lib::updater
