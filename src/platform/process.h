// Starting a detached child and ending the own process. A service in the application's managed
// state, so tests run the update hand-over with a fake that records instead of exiting.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

class ProcessControl {
 public:
  static constexpr const char* kManagedKind = "process_control";
  virtual ~ProcessControl() = default;
  // Starts argv[0] with the arguments as given (no shell) in `cwd`, without waiting for it.
  virtual support::Status spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) = 0;
  // Ends the process with `code` (the fake only records it).
  virtual void exit_process(int code) = 0;
};

std::shared_ptr<ProcessControl> make_process_control();

}  // namespace tessaro_lib::platform
