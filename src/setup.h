// The set-up callback: starts the program's services in their fixed order once the shell's event
// loop is ready. Services that are not part of this build yet are marked in setup.cpp at the
// place of their step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib {
struct SetupContext;  // what the shell hands its set-up callback (lib/app.h)
}
namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::setup {

struct SetupContext {
  std::filesystem::path runtime_root;         // the executable's directory
  std::filesystem::path data_dir;             // runtime_root/data when empty
  std::filesystem::path webview_profile_dir;  // runtime_root/webview when empty
  bool silent_start = false;                  // --autostart, --daemon, --hidden
  platform::Shell* app = nullptr;             // the shell whose managed state gets the services
};

struct SetupOutcome {
  std::size_t watched_dirs = 0;
  bool recent_watcher_scheduled = false;
  bool incoming_watcher_scheduled = false;
  bool daemon_mode = false;
};

// Runs the start-up order. An error ends start-up: the caller ends the process.
support::Result<SetupOutcome> setup_app(const SetupContext& ctx);

// "incoming.enabled": on for the exact text "true", a missing row or a failed read.
bool incoming_watcher_enabled(support::sqlite::Connection& conn);

// The shell's set-up callback: builds the context above from what the shell hands over
// (runtime root, runtime paths, silent-start flag) and runs setup_app.
support::Status run_setup_from_shell(tessaro_lib::SetupContext& shell);

}  // namespace tessaro_lib::setup
