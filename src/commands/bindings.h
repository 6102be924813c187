// Binds every command body that exists to its table name. The program calls bind_all() once at
// start-up, after the database is open and before the shell delivers the first call; names left
// unbound answer "COMMAND_NOT_AVAILABLE|name=<name>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::commands {

// Binds the core commands and every body that exists; fails only on a table mismatch. A later
// binding replaces an earlier one, so other subsystems bind theirs after bind_all().
support::Status bind_all();

// Commands whose bodies wait for a subsystem that is not built yet, with that subsystem; they
// answer "COMMAND_NOT_AVAILABLE|name=<name>" after their arguments are decoded. Plugin commands
// are named "plugin:<plugin>|<name>".
struct PendingCommand {
  const char* name;
  const char* waits_for;
};
const std::vector<PendingCommand>& pending_commands();

// Interface settings live under "ui.<key>"; keys of other subsystems' namespaces are refused.
inline constexpr const char* kUiSettingKeyInvalid = "UI_SETTING_KEY_INVALID";
bool is_ui_setting_key(std::string_view key);

}  // namespace tessaro_lib::commands
