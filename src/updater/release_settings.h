// Where releases come from and which keys vouch for them. The shipped program uses
// `built_in_release_settings`; only the update test profile builds another set.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaro_lib::updater {

// The package form of one platform: what the manifest names and what the download is kept as.
struct PlatformRow {
  std::string platform;      // "windows", "linux"
  std::string architecture;  // "x86_64"
  std::string installer_suffix;  // after "Vornix-" and the version
  std::string kept_suffix;       // after "vornix_setup_" and the version
};

PlatformRow windows_row();
PlatformRow linux_row();

struct ReleaseSettings {
  std::string service_api_host;
  std::string release_host;
  std::vector<std::string> release_asset_hosts;
  std::string release_repository_url;  // "https://" release_host "/" account "/vornix"
  // "id=base64key, id=base64key": read anew at every verification.
  std::string release_trusted_keys;
  PlatformRow row;
  // Test profile only: every updater connection goes to 127.0.0.1 at this port.
  std::optional<int> connect_port;
};

// The shipped settings with the row of this build (Linux).
ReleaseSettings built_in_release_settings();

// "Vornix-" V suffix, as the manifest must name it.
std::string installer_filename(const PlatformRow& row, const std::string& version);
// "vornix_setup_" V suffix, the name the finished download is kept under.
std::string kept_installer_name(const PlatformRow& row, const std::string& version);

}  // namespace tessaro_lib::updater
