// The file-type tree of `tags` (category "file_type"): loading a tag with its depth, and the
// commands that add, rename and delete custom types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Command bodies. Delete and the mapping update each run in one write transaction; after a
// change the caller reloads the extension registry (add needs no reload: a new type has no
// extensions).
support::Result<std::int64_t> add_custom_file_type(support::sqlite::Connection& conn, std::optional<std::int64_t> parent_id,
                                                   std::string_view name);
support::Status update_file_type(support::sqlite::Connection& conn, std::int64_t id, std::string_view new_name);
support::Status delete_file_type(support::sqlite::Connection& conn, std::int64_t id);

// White space trimmed, leading dots removed, trimmed again, lower-cased; empty when nothing is left.
std::string normalize_extension(std::string_view ext);
// Gives the leaf type `tag_name` exactly the extensions given and re-derives the automatic
// file-type links of every active file whose extension was or is in play.
support::Status update_extension_mapping(support::sqlite::Connection& conn, std::string_view tag_name,
                                         const std::vector<std::string>& extensions, std::string_view icon_type);
// Restores the built-in tree and registry and re-tags the files.
support::Status reset_file_types(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::config_cmds
