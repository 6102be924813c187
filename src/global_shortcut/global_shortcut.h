// The system-wide wake shortcut (default "Alt+C"): it toggles the main window. A change updates
// the desktop's registration, the two settings rows and the shared configuration together, and
// undoes the registration when the rows cannot be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop_input.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::config {
struct AppConfig;
}
namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::global_shortcut {

inline constexpr const char* kDefaultShortcut = "Alt+C";

enum class RegistrationState : std::uint8_t { Registered = 0, Conflict = 1, Unsupported = 2, Invalid = 3, Error = 4, None = 255 };
// "registered", ..., none for None.
std::optional<std::string> state_text(RegistrationState s);
// The change's error code of a failed registration ("GLOBAL_SHORTCUT_CONFLICT", ...).
std::string error_code(RegistrationState s);
// "already registered" → Conflict; "not supported", "unsupported" or "wayland" → Unsupported; else Error.
RegistrationState classify_error(std::string_view text);

// The registration as the commands see it (the managed state of the shortcut).
struct ShortcutService {
  static constexpr const char* kManagedKind = "global_shortcut";
  std::mutex mu;
  RegistrationState state = RegistrationState::None;
  std::shared_ptr<platform::GlobalHotkeys> hotkeys;  // none: the facility is unavailable
};

struct Status {
  bool enabled = true;
  std::string shortcut;
  std::optional<std::string> status;
};

// Start-up: builds the hotkeys (`hotkeys` is their result) and registers the configured shortcut.
void register_global_shortcut(ShortcutService& service,
                              support::Result<std::shared_ptr<platform::GlobalHotkeys>> hotkeys,
                              const config::AppConfig& cfg);
Status current_status(ShortcutService& service);
// The change: the status, or one of the "GLOBAL_SHORTCUT_*" codes.
support::Result<Status> apply_shortcut_change(ShortcutService& service, support::sqlite::Connection& conn, bool enabled,
                                              const std::string& requested);

// The reset to "Alt+C", enabled: the change above, except that a desktop without global shortcuts
// still stores the setting (the status then says "unsupported") and the reset succeeds.
support::Status reset_to_default(ShortcutService& service, support::sqlite::Connection& conn);

}  // namespace tessaro_lib::global_shortcut
