// The bodies of the scan commands: adding a managed directory and starting scans through the
// scan coordinator registered in the shell's managed state.
#pragma once

#include <string_view>

#include "support/result.h"

namespace tessaro_lib::scanner_cmds {

// Refuses a directory the program must not manage (a root, its own folders, an excluded or
// ignored path); no side effects.
support::Status validate_new_scan_directory(std::string_view path);

// Binds add_scan_directory, add_scan_directory_with_confirmed_cover, scan_directory and
// scan_all_directories (after commands::bind_all()).
support::Status bind_scan_commands();

}  // namespace tessaro_lib::scanner_cmds
