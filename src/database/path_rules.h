// Windows-only path text helpers of the protected system folders that the database seeding
// needs. The canonical path forms themselves are those of utils/path_utils.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::database::path_rules {

// "\\?\UNC\x" -> "\\x", "\\?\x" -> "x", trimmed of Unicode white space; empty gives none.
std::optional<std::string> strip_verbatim_and_trim(std::string_view path);
// Drive root ("E:\") of a path such as e:/Users/x or \\?\e:\x; none for UNC or relative paths.
std::optional<std::string> normalize_windows_path(std::string_view path);

}  // namespace tessaro_lib::database::path_rules
