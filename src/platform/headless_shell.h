// The shell of this platform: no window system; windows and tray are state, and the front end
// (any browser, vornix-invoke) talks to the loopback bridge described in platform/bridge.h.
// An event client names its window with GET /events?window=<label> ("main" when it names none);
// events emitted to one window reach only that window's clients.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/shell.h"

namespace tessaro_lib::platform {

struct HeadlessBuild {
  std::unique_ptr<Shell> shell;  // null when the launch went to a running instance
  bool forwarded = false;
};

// Builds the shell for `runtime_root`: takes the single-instance lock ("vornix.lock"), or hands
// `args` to the instance that holds it. Starts the bridge and writes its file.
support::Result<HeadlessBuild> build_headless_shell(ShellBuilder builder, ShellContext context,
                                                    const std::filesystem::path& runtime_root,
                                                    const std::vector<std::string>& args);

}  // namespace tessaro_lib::platform
