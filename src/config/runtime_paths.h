// The runtime root (the executable's directory) and every fixed path below it. These functions
// only build paths: none creates, opens or checks a directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executable.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class UserRegistry;
}

namespace tessaro_lib::config {

struct RuntimePaths {
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path diagnostics;
  std::filesystem::path temp_update;
  std::filesystem::path webview_profile;
  bool operator==(const RuntimePaths&) const = default;
};

// The executable path these functions start from: the running program's, unless a caller (a
// test, a launcher) hands in another.
using ExecutablePath = support::Result<std::filesystem::path>;

// The executable's parent directory, or the reason it cannot be had. Never falls back.
support::Result<std::filesystem::path> try_runtime_root(const ExecutablePath& exe = platform::current_exe());
// The same; on failure logs the reason and ends the process with exit code 70.
std::filesystem::path runtime_root(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path app_root_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path data_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path fts_index_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path dicts_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path database_path(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path logs_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path diagnostics_dir(const ExecutablePath& exe = platform::current_exe());
std::filesystem::path temp_update_dir(const ExecutablePath& exe = platform::current_exe());

support::Result<std::filesystem::path> try_webview_profile_dir();
// Ends the process with exit code 70 when the local application-data folder is unknown.
std::filesystem::path webview_profile_dir();

support::Result<RuntimePaths> try_runtime_paths(const ExecutablePath& exe = platform::current_exe());
RuntimePaths runtime_paths(const ExecutablePath& exe = platform::current_exe());
// The paths below a given root (the web view profile still comes from the user's folders).
support::Result<RuntimePaths> runtime_paths_for_root(const std::filesystem::path& root);

// The executable's directory, else the current directory, else "."; never fails.
std::filesystem::path app_base_dir(const ExecutablePath& exe = platform::current_exe());

// Comparison form of an install location, in its Windows text form.
std::string normalize_install_location(std::string_view text);
// True unless one of `install_locations` names `base_dir` (Windows text forms).
bool is_portable_copy_of(std::string_view base_dir, const std::vector<std::string>& install_locations);
// Linux keeps no uninstall registry: every copy is portable.
bool is_portable_copy(platform::UserRegistry& registry);
// True when one of the registered install locations names the directory of the running program
// (the installed-copy test of the application environment answer); Linux registers none, so a
// copy there is always portable.
bool runs_from_install_location(platform::UserRegistry& registry, const ExecutablePath& exe = platform::current_exe());

}  // namespace tessaro_lib::config
