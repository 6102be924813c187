// Test stand-in for the executable's location: makes the program believe it runs from `exe`.
#pragma once

#include <filesystem>
#include <string>

#include "platform/executable.h"

namespace tessaro_lib::platform::fake {

class ScopedExecutablePath {
 public:
  explicit ScopedExecutablePath(std::filesystem::path exe) {
    set_executable_path_source([exe]() -> support::Result<std::filesystem::path> { return exe; });
  }
  // Makes the lookup fail with `error`.
  static ScopedExecutablePath failing(std::string error) { return ScopedExecutablePath(std::move(error), 0); }
  ~ScopedExecutablePath() { set_executable_path_source({}); }
  ScopedExecutablePath(const ScopedExecutablePath&) = delete;
  ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;
  ScopedExecutablePath(ScopedExecutablePath&&) = default;

 private:
  ScopedExecutablePath(std::string error, int) {
    set_executable_path_source([error]() -> support::Result<std::filesystem::path> { return support::err(error); });
  }
};

}  // namespace tessaro_lib::platform::fake
