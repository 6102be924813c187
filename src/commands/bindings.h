// Binds every command body that exists to its table name. The program calls bind_all() once at
// start-up, after the database is open and before the shell delivers the first call; names left
// unbound answer "COMMAND_NOT_AVAILABLE|name=<name>".
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::commands {

// Binds the core commands and every body that exists; fails only on a table mismatch. Commands
// taking an input record get a body that reads the record and answers not-available until their
// owner binds the real one: call bind_all() before the other subsystems bind theirs (a later
// binding replaces an earlier one).
support::Status bind_all();

// Interface settings live under "ui.<key>"; keys of other subsystems' namespaces are refused.
inline constexpr const char* kUiSettingKeyInvalid = "UI_SETTING_KEY_INVALID";
bool is_ui_setting_key(std::string_view key);

}  // namespace tessaro_lib::commands
