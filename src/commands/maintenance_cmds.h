// The library maintenance commands: removing a managed directory, cleaning out excluded files,
// rebuilding the full-text queue of every directory and the two data resets. Each holds one of
// the coordinator's exclusions for its whole run and is refused at once when it is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/result.h"

namespace tessaro_lib::scanner {
class BusyWrites;
}

namespace tessaro_lib::scanner_cmds {

// The removal of one managed directory while `busy` (the system busy flag) is held; the flag is
// released when the body ends, however it ends. Errors: "ERROR_SYSTEM_BUSY" for a transient
// failure, "DIRECTORY_REMOVE_FAILED" otherwise (the detail goes to the log).
support::Status remove_directory_body(const scanner::BusyWrites& writes, int64_t dir_id, std::shared_ptr<void> busy);
// Whether a removal failure is worth another try by the user.
bool is_transient_removal_error(const std::string& error);

// Binds remove_scan_directory, clean_excluded_files, rebuild_search_index, rebuild_directory_index,
// clear_all_data and clear_file_index (after commands::bind_all()).
support::Status bind_maintenance_commands();

}  // namespace tessaro_lib::scanner_cmds
