// The configuration reset, the verified update hand-over and the rich clipboard: commands whose
// bodies live in config_cmds, system_cmds and the clipboard module.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands {

// Binds reset_config, execute_update and normalize_rich_clipboard_images (after bind_all()).
support::Status bind_system_commands();

}  // namespace tessaro_lib::commands
