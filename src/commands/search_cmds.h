// The bodies of the main search, the file listing and the search-history commands.
#pragma once

#include "support/result.h"

namespace tessaro_lib::commands::search_cmds {

// Binds search_files, get_files, record_search_history, delete_search_history and
// get_search_history_suggestions (after commands::bind_all()).
support::Status bind_search_commands();

}  // namespace tessaro_lib::commands::search_cmds
