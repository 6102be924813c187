// The records that carry a verified release through the updater: the update description, the
// accepted state that binds a download to its manifest (kept in temp_update across restarts),
// and the payload of the "update_ready" event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::updater {

struct UpdateInfo {
  std::string version;
  std::optional<std::string> minimum_supported_version;
  std::string notes;
  std::string url_win64;
  std::optional<std::string> hash_win64;
  std::string mirror_url_win64;
  std::uint64_t size_win64 = 0;
  std::string manifest_sha256;
  std::string key_id;
  std::string url_mac;
  std::optional<std::string> hash_mac;
  std::string url_linux;
  std::optional<std::string> hash_linux;
};

struct AcceptedManifestState {
  std::string version;
  std::string manifest_sha256;
  std::string package_sha256;
  std::string key_id;
  bool operator==(const AcceptedManifestState&) const = default;
};

struct UpdateReadyPayload {
  std::string version;
  std::string notes;
  std::string installer_path;
};

inline constexpr const char* kAcceptedStateFile = "accepted-release-manifest.json";

std::string write_update_info(const UpdateInfo& info);
support::Result<UpdateInfo> read_update_info(std::string_view text);
std::optional<AcceptedManifestState> accepted_state_from_update_info(const UpdateInfo& info);
std::string write_accepted_manifest_state(const AcceptedManifestState& state);
support::Result<AcceptedManifestState> read_accepted_manifest_state(std::string_view text);
std::string write_update_ready_payload(const UpdateReadyPayload& payload);

struct LoadedAcceptedState {
  enum class Outcome { Stored, Absent, Unreadable };
  Outcome outcome = Outcome::Absent;
  AcceptedManifestState state;  // when Stored
};
LoadedAcceptedState load_accepted_manifest_state(const std::filesystem::path& directory);
// Written to "<name>.part", flushed to disk, then put in place; a reader sees the old or the new file.
support::Status persist_accepted_manifest_state(const std::filesystem::path& directory,
                                                const AcceptedManifestState& state);

// Durable file steps: the bytes flushed before the rename, the directory flushed after it.
support::Status write_file_durably(const std::filesystem::path& path, std::string_view bytes);
support::Status replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);
support::Status sync_directory(const std::filesystem::path& directory);

}  // namespace tessaro_lib::updater
