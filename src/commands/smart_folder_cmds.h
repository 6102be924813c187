// Smart folders: named collections of files put together by hand, archived instead of removed,
// their members (files of the index or outside paths) and the listing and opening of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::commands::smart_folder_cmds {

// Binds the smart-folder commands (after commands::bind_all()).
support::Status bind_smart_folder_commands();

// The member paths of a folder that exist on disk, in query order.
support::Result<std::vector<std::string>> existing_item_paths(support::sqlite::Connection& conn, std::int64_t folder_id);

// A member path's directory, name and extension, by the Windows rules ('\' and '/' both
// separate, a trailing separator is ignored, a root has neither name nor directory).
struct PathParts {
  std::string directory;
  std::string filename;
  std::string extension;
};
PathParts path_parts(std::string_view path);

}  // namespace tessaro_lib::commands::smart_folder_cmds
