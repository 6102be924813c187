// The program's entry: `run` prepares the crash hook, the runtime directories and logging, builds
// the desktop shell and runs its event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless_shell.h"
#include "platform/shell.h"
#include "config/runtime_paths.h"
#include "setup.h"
#include "support/result.h"

namespace tessaro_lib {
namespace app_context {
struct EmbeddedAssets;
}

using SetupCallback = std::function<support::Status(setup::SetupContext&)>;

using ShellFactory = std::function<support::Result<platform::HeadlessBuild>(
    platform::ShellBuilder, platform::ShellContext, const std::filesystem::path& root,
    const std::vector<std::string>& args)>;

struct RunOptions {
  std::vector<std::string> args;  // launch arguments, without the program name
  SetupCallback setup;
  ShellFactory build_shell;  // default: the headless shell
  // Called first; its failure is logged as a warning once logging is installed.
  std::function<support::Status()> reset_duplicate_runtime_state;
  // The front end compiled into the program; none in a build without one.
  const app_context::EmbeddedAssets* assets = nullptr;
  // Where the program runs from: the runtime root lies beside it. Default: the running executable.
  platform::ExecutablePathSource executable;
};

// The text for "--help" / "-h" or "--version" / "-V" among `args` (the first that appears wins);
// none for a launch that starts or reaches the program.
std::optional<std::string> informational_output(const std::vector<std::string>& args);

// Returns the process's exit code: the loop's, 0 after handing over to a running instance or
// printing help or the version, 1 when the shell cannot be built, 70 when the runtime root
// cannot be resolved.
int run(RunOptions options);
int program_main(int argc, char** argv, SetupCallback setup, const app_context::EmbeddedAssets* assets = nullptr);

// The application handle, written once when the shell is ready.
platform::Shell* global_app_handle();

// The shell's build-time context (built on a thread with an 8 MiB stack by `run`).
platform::ShellContext application_context(const app_context::EmbeddedAssets* assets = nullptr);

namespace single_instance {
// A second launch reached this instance: tray-silent launches are ignored, others bring the
// main window forward.
void is_tray_silent_launch(platform::Shell& app, const std::vector<std::string>& args, const std::string& cwd);
}  // namespace single_instance

}  // namespace tessaro_lib
