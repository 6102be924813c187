// The bodies of the behaviour-log, knowledge-signal and recent-files commands.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::knowledge_cmds {

// Binds log_file_event, log_knowledge_event, the knowledge signal commands and get_recent_files
// (after commands::bind_all()).
support::Status bind_knowledge_commands();

}  // namespace tessaro_lib::commands::knowledge_cmds
