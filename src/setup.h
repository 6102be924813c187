// The set-up callback: starts the program's services in their fixed order once the shell's event
// loop is ready. Services that are not part of this build yet are marked in setup.cpp at the
// place of their step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "config/runtime_paths.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::platform {
class Shell;
}
namespace tessaro_lib::updater {
struct UpdaterProfile;
}

namespace tessaro_lib::setup {

// What the shell hands its set-up callback once its event loop is ready.
struct SetupContext {
  std::filesystem::path runtime_root;  // the executable's directory
  config::RuntimePaths paths;          // empty data: runtime_root/data; empty webview_profile: runtime_root/webview
  platform::Shell* app = nullptr;      // the ready shell (none when start-up runs without one)
  bool silent_start = false;           // --autostart, --daemon, --hidden
  // The updater's hosts, keys and version; none: the shipped ones (the update test build sets its own).
  std::shared_ptr<const updater::UpdaterProfile> updater_profile;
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

// The shell's set-up callback: runs setup_app.
support::Status run_setup_from_shell(SetupContext& ctx);

}  // namespace tessaro_lib::setup
