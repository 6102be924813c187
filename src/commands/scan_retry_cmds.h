// The processing view's action on a waiting scoped retry: run it now.
#pragma once

#include "support/result.h"

namespace tessaro_lib::scan_retry_cmds {

// Binds retry_processing_scan_scope (after commands::bind_all()).
support::Status bind_scan_retry_commands();

}  // namespace tessaro_lib::scan_retry_cmds
