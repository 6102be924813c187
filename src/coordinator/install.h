// Start-up of the scan services: the file-state worker (set-up step 12) and the coordinator
// (step 23) with its registration in the shell's managed state.
#pragma once

#include <functional>
#include <memory>

#include "coordinator/coordinator.h"
#include "scanner/bounded_scan_pipeline.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::coordinator {

// A pooled connection of the main database held by a shared handle.
ConnectionSource pooled_connections();

// The file-state worker over the main database's pool; set-up registers it and gives its first wake.
std::shared_ptr<scanner::bounded_scan_pipeline::FileStateWorker> make_file_state_worker();

// The scoped full-text handoff shared by the coordinator and the full-text daemon, whose work
// notification is `wake_fts_daemon`; its transitions wake or arm the coordinator registered in
// `app`.
std::shared_ptr<scanner::ScopedFtsHandoff> make_scoped_handoff(platform::Shell& app,
                                                                std::function<void()> wake_fts_daemon);

// Builds the coordinator, registers it and re-arms the pending resync deadlines. False (nothing
// else done) when a coordinator is already registered. `walker` is the directory walk, `scoped`
// the runner of scoped subtree jobs; without a `handoff` no daemon takes part in one.
bool install(platform::Shell& app, std::shared_ptr<ScanWalker> walker = nullptr,
             std::shared_ptr<ScopedJobRunner> scoped = nullptr,
             std::shared_ptr<scanner::ScopedFtsHandoff> handoff = nullptr);

// The registered coordinator, if any.
std::shared_ptr<Coordinator> installed_coordinator(platform::Shell& app);

}  // namespace tessaro_lib::coordinator
