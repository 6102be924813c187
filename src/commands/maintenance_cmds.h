// The library maintenance commands: removing a managed directory, cleaning out excluded files,
// rebuilding the full-text queue of every directory and the two data resets. Each holds one of
// the coordinator's exclusions for its whole run and is refused at once when it is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/result.h"

namespace tessaro_lib::scanner {
class BusyWrites;
}
namespace tessaro_lib::coordinator {
class Coordinator;
}

namespace tessaro_lib::scanner_cmds {

// The removal of one managed directory while `busy` (the system busy flag) is held; the flag is
// released when the body ends, however it ends. Errors: "ERROR_SYSTEM_BUSY" for a transient
// failure, "DIRECTORY_REMOVE_FAILED" otherwise (the detail goes to the log).
support::Status remove_directory_body(const scanner::BusyWrites& writes, int64_t dir_id, std::shared_ptr<void> busy);
// Whether a removal failure is worth another try by the user.
bool is_transient_removal_error(const std::string& error);

// Every managed directory's full-text queue built again (rebuild_search_index's work), while the
// caller holds the system busy flag: the watcher's writes held and the pipeline drained first. The
// index schema marker is written only when every directory was queued without an error. Answers
// the rows marked and the errors; `stopping` (asked between batches of rows) ends it early with
// scanner::scan::kRebuildStopped.
support::Result<std::pair<uint32_t, uint32_t>> rebuild_every_directory(const scanner::BusyWrites& writes,
                                                                       const std::function<bool()>& stopping = {});
// For an index that an earlier schema (its fields or analyzers) built, on a job thread of the
// coordinator from start-up: once the system busy flag is free (tried every `poll`), every
// directory is rebuilt and `wake` tells the daemon; the old index answers meanwhile. It returns
// when the program stops, also in the middle of the rebuild (the next start does it again).
void rebuild_outdated_index(const std::weak_ptr<coordinator::Coordinator>& coordinator,
                            const std::weak_ptr<scanner::BusyWrites>& writes, const std::function<void()>& wake,
                            std::chrono::milliseconds poll = std::chrono::seconds(2));

// Binds remove_scan_directory, clean_excluded_files, rebuild_search_index, rebuild_directory_index,
// clear_all_data and clear_file_index (after commands::bind_all()).
support::Status bind_maintenance_commands();

}  // namespace tessaro_lib::scanner_cmds
