// The diagnostic bundle and feedback archive commands.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::diagnostic_cmds {

support::Status bind_diagnostic_commands();

}  // namespace tessaro_lib::commands::diagnostic_cmds
