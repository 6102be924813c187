// Starting a desktop helper (xdg-open, wl-copy) by an argument vector and waiting a while for it
// to settle: its output goes nowhere, so a helper that forks and keeps serving (a browser, a
// clipboard owner) cannot hold the caller. Internal to platform/linux.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessaro_lib::platform {

struct Spawned {
  int spawn_error = 0;  // errno of starting it (ENOENT: not installed); 0 when started
  int exit_status = 0;  // -1 when still running after the settle time
};

// argv[0] is looked up in PATH; `input` is its standard input. Still running after `settle`: taken
// as started, and reaped later.
Spawned spawn_and_settle(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds settle);

}  // namespace tessaro_lib::platform
