// Where the running program lives. The runtime root is derived from this; code that tests run
// as if elsewhere takes the path as a parameter.
#pragma once

#include <filesystem>
#include <functional>

#include "support/result.h"

namespace tessaro_lib::platform {

using ExecutablePathSource = std::function<support::Result<std::filesystem::path>()>;

// Full path of the running executable (/proc/self/exe), or the operating system's error text.
support::Result<std::filesystem::path> current_exe();

// The process's current directory, or the error text.
support::Result<std::filesystem::path> current_dir();

}  // namespace tessaro_lib::platform
