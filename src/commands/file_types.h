// The file-type tree of `tags` (category "file_type"): loading a tag with its depth, and the
// commands that add, rename and delete custom types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::config_cmds {

inline constexpr const char* kInvalidTarget = "FILE_TYPE_INVALID_TARGET";
inline constexpr const char* kInvalidParent = "FILE_TYPE_INVALID_PARENT";
inline constexpr const char* kSystemProtected = "FILE_TYPE_SYSTEM_PROTECTED";

struct FileTypeTag {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::string tag_category;
  std::optional<std::int64_t> parent_id;
  std::int64_t depth = 0;
};

// 0 for a root; a chain of more than 16 parent links (or a cycle) is refused.
support::Result<std::int64_t> file_type_depth(support::sqlite::Connection& conn, std::int64_t id);
support::Result<FileTypeTag> load_file_type_tag(support::sqlite::Connection& conn, std::int64_t id);

// Command bodies. Each statement commits on its own; after a change the caller reloads the
// extension registry (add needs no reload: a new type has no extensions).
support::Result<std::int64_t> add_custom_file_type(support::sqlite::Connection& conn, std::optional<std::int64_t> parent_id,
                                                   std::string_view name);
support::Status update_file_type(support::sqlite::Connection& conn, std::int64_t id, std::string_view new_name);
support::Status delete_file_type(support::sqlite::Connection& conn, std::int64_t id);

}  // namespace tessaro_lib::config_cmds
