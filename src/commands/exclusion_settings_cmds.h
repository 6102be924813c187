// Saving the settings page's exclusion rules and scan-filter switches in one transaction.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::exclusion_settings_cmds {

// Binds save_scan_exclusion_settings (after commands::bind_all()).
support::Status bind_exclusion_settings_commands();

}  // namespace tessaro_lib::commands::exclusion_settings_cmds
