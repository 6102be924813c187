// Records spawns and exits instead of performing them.
#pragma once

#include <mutex>
#include <optional>

#include "platform/process.h"

namespace tessaro_lib::platform::fake {

// Appends the arguments of each accepted spawn, but keeps just the latest working directory and
// exit code. A refused spawn changes nothing.
class FakeProcessControl final : public ProcessControl {
 public:
  support::Status spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) override {
    std::lock_guard lk(mu);
    if (fail_spawn) return support::err("spawn refused");
    spawned.push_back(argv);
    spawned_in = cwd;
    return {};
  }
  void exit_process(int code) override {
    std::lock_guard lk(mu);
    // Returns to the caller, unlike a real exit, so the code after the call still runs.
    exit_code = code;
  }
  std::mutex mu;
  bool fail_spawn = false;
  std::vector<std::vector<std::string>> spawned;
  std::filesystem::path spawned_in;
  std::optional<int> exit_code;
};

}  // namespace tessaro_lib::platform::fake
