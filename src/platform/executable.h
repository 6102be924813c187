// Where the running program lives. The runtime root is derived from this; tests inject a path.
#pragma once

#include <filesystem>
#include <functional>

#include "support/result.h"

namespace tessaro_lib::platform {

using ExecutablePathSource = std::function<support::Result<std::filesystem::path>()>;

// Full path of the running executable, or the operating system's error text.
support::Result<std::filesystem::path> current_exe();

// Replaces the answer of `current_exe` (tests); an empty function restores the real source.
void set_executable_path_source(ExecutablePathSource source);

// The process's current directory, or the error text.
support::Result<std::filesystem::path> current_dir();

}  // namespace tessaro_lib::platform
