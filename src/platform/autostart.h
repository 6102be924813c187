// Start at log-in. The program's entry is read and written through AutostartBackend; on Linux it
// is the XDG autostart entry $XDG_CONFIG_HOME/autostart/<name-lower>.desktop (~/.config when the
// variable is unset). The rules that decide whether an entry starts this executable are pure
// functions here, so tests run them on Windows-shaped text and on the fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

struct AutostartState {
  // Missing: no entry. Current: it starts this executable with "--autostart". Other: an entry of
  // that name that is not such a command.
  enum class Kind { Missing, Current, Other };
  Kind kind = Kind::Missing;
  bool approved = true;                      // false when the entry is switched off
  std::optional<std::string> approval_data;  // the raw approval bytes (the registry's form)
  std::string command;                       // the entry's command as stored
  std::optional<std::string> saved_entry;    // the whole entry as read, written back by a restore
  bool enabled() const { return kind == Kind::Current && approved; }
};

class AutostartBackend {
 public:
  virtual ~AutostartBackend() = default;
  virtual support::Result<AutostartState> read_state() = 0;
  // The entry for this executable, switched on.
  virtual support::Status write_current() = 0;
  virtual support::Status remove_current() = 0;
  // Puts the entry back as `previous` describes it (removes it for Missing).
  virtual support::Status restore_previous(const AutostartState& previous) = 0;
};

// ---- the rules ----
struct RunCommand {
  std::string program;
  std::vector<std::string> args;
};
// A Run-value command: a quoted program, else a program up to ".exe", else the first word.
RunCommand parse_run_command(std::string_view text);
// Whether `program` names `exe`: both canonical when they resolve, compared component by component.
bool names_executable(const std::string& program, const std::filesystem::path& exe);
// Kind of an entry whose command is `command` (Missing is never answered).
AutostartState::Kind classify_command(const RunCommand& command, const std::filesystem::path& exe);
// The registry's approval bytes: switched on unless the first byte is odd or, with 8 bytes or
// more, one of the last eight is not zero.
bool approval_bytes_on(std::string_view bytes);

// ---- the XDG desktop entry ----
std::string autostart_entry_text(const std::string& app_name, const std::filesystem::path& executable,
                                 const std::vector<std::string>& args);
struct DesktopEntry {
  RunCommand exec;     // Exec= unescaped and unquoted
  std::string command;  // Exec= as stored
  bool switched_off = false;  // Hidden=true or X-GNOME-Autostart-enabled=false
};
// The [Desktop Entry] group's Exec, Hidden and X-GNOME-Autostart-enabled keys; an error for an
// entry without that group or Exec key, with a broken escape or quote, or that is not UTF-8.
support::Result<DesktopEntry> parse_desktop_entry(std::string_view text);

// The backend for `executable` with `args` after it; the entry is named after `app_name`.
std::unique_ptr<AutostartBackend> make_autostart(std::string app_name, std::vector<std::string> args,
                                                 std::filesystem::path executable);

}  // namespace tessaro_lib::platform
