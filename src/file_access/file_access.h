// The file scope of the running program: the managed folders and exclusion rules of its
// database decide what the front end may read (see platform/file_scope.h).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/file_scope.h"

namespace tessaro_lib::file_access {

// Reads the enabled managed folders from the database on every decision, so a folder removed a
// moment ago is out at once; the exclusions come from the process-wide exclusion cache.
std::shared_ptr<platform::FileScope> make_file_scope(const std::filesystem::path& runtime_root);

}  // namespace tessaro_lib::file_access
