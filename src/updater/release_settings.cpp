/*
 * Supplies the built-in release hosts, repository address, trusted key text and package rows, and
 * forms the two package file names from a row and a version. For 1.2.3 the Linux row ends the
 * manifest's name in 1.2.3-linux-x86_64.tar.gz, while the kept name ends in 1.2.3.tar.gz. The
 * version is inserted unchecked, so callers validate it.
 */
#include "updater/release_settings.h"

namespace tessaro_lib::updater {

// The trusted public keys of the release signers, given to the build (see area.cmake).
const char* built_in_release_trusted_keys();

PlatformRow windows_row() { return {"windows", "x86_64", "-x64-setup.exe", ".exe"}; }
PlatformRow linux_row() { return {"linux", "x86_64", "-linux-x86_64.tar.gz", ".tar.gz"}; }

ReleaseSettings built_in_release_settings() {
  ReleaseSettings s;
  s.service_api_host = "api.vornix.invalid";
  s.release_host = "code.vornix.invalid";
  s.release_asset_hosts = {"assets-1.vornix.invalid", "assets-2.vornix.invalid"};
  s.release_repository_url = "https://code.vornix.invalid/vornix-release/vornix";
  s.release_trusted_keys = built_in_release_trusted_keys();
  s.row = linux_row();
  return s;
}

std::string installer_filename(const PlatformRow& row, const std::string& version) {
  return "Vornix-" + version + row.installer_suffix;
}

std::string kept_installer_name(const PlatformRow& row, const std::string& version) {
  return "vornix_setup_" + version + row.kept_suffix;
}

}  // namespace tessaro_lib::updater
