// Bodies of the program and index-marker commands that need only the database, the runtime
// directories and the shell's window and tray state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::system_cmds {

inline constexpr const char* kEngineSchemaKey = "internal.engine_schema_version";
// V4: letters of the scripts that space their words (accented Latin, Greek, Cyrillic, ...) make
// whole words in the content, which V3 cut a character at a time.
// V5: names and paths are n-grammed lower-cased, as queries are; V4 kept their capitals, so a
// name with one was never found by it.
// V6: names and paths are composed (NFC) too; V5 kept a name written decomposed (as copied from
// macOS) as written, so the accented word typed never found it.
// V7: a content word at a 4096-byte chunk boundary is whole; V6 cut it in two, so the file was
// not found by that word.
inline constexpr const char* kCurrentEngineSchema = "INDEX_SCHEMA_V7";

// Whether the full-text index on disk belongs to the current schema; adopts and deletes the
// legacy marker file. Never fails: every failure falls through to the next rule.
bool engine_schema_is_current(support::sqlite::Connection& conn, const std::filesystem::path& meta_file,
                              const std::filesystem::path& legacy_file);
// Clears the marker on `conn` (none when no connection could be had; failures ignored) and
// deletes the legacy file.
void invalidate_engine_version(support::sqlite::Connection* conn, const std::filesystem::path& legacy_file);

// The drag icon below `data_dir`/temp, written unless a file of the icon's size is there.
support::Result<std::filesystem::path> drag_icon_path(const std::filesystem::path& data_dir);
std::size_t drag_icon_size();

// "--autostart", "--daemon" and "--hidden": a launch that stays in the background.
bool is_tray_silent_flag(const std::string& arg);
// True when an argument is one of them; logs the arguments.
bool detect_tray_silent_start(const std::vector<std::string>& args);

// Full path of the running executable, or "vornix.exe" when it cannot be read; `flag` unchanged.
std::pair<std::filesystem::path, bool> current_executable_path(
    bool flag, const support::Result<std::filesystem::path>& exe = platform::current_exe());

// ---- the update hand-over ----
inline constexpr const char* kInstallerNotVerified = "UPDATE_INSTALLER_NOT_VERIFIED";
// The 92-byte script the Windows program hands its installer to (CR LF lines).
std::string updater_script();
// The installer the updater verified: the accepted manifest state in `temp_update` names its
// version and SHA-256; `requested` must be that version's installer file there, a regular file
// whose bytes have that digest. Answers its path and size; kInstallerNotVerified otherwise.
// `kept_suffix` is the platform's ending of the kept file (".exe"; ".tar.gz" on Linux). Only an
// absolute path written without "." or ".." parts is looked at.
struct VerifiedInstaller {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::string version;  // the accepted release
};
support::Result<VerifiedInstaller> verify_update_installer(const std::filesystem::path& temp_update,
                                                           const std::string& requested,
                                                           const std::string& kept_suffix = ".exe");
// Checks again that the file is the one verified (same file, same size) right before it starts.
support::Status recheck_installer(const VerifiedInstaller& v);

// Set by hide_to_daemon and never cleared; while set, exit requests are to be refused. It is kept
// in the shell's managed state, so it lives and ends with that shell.
struct DaemonMode {
  static constexpr const char* kManagedKind = "system.daemon_mode";
  std::atomic<bool> requested{false};
};
bool daemon_mode_requested(const platform::Shell& shell);
void request_daemon_mode(platform::Shell& shell);

}  // namespace tessaro_lib::system_cmds
