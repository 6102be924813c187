// The file a loaded module (the program or a shared library) was loaded from.
#pragma once

#include <filesystem>

#include "support/result.h"

namespace tessaro_lib::platform {

// The path of the module that holds `address` (a function or object inside it); the error text
// "module path: ..." when the system cannot tell.
support::Result<std::filesystem::path> module_file_path(const void* address);

}  // namespace tessaro_lib::platform
