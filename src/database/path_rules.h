// Path text rules the database seeding needs: the canonical forms of the path utilities (so that
// stored patterns match what the exclusion cache computes) and the Windows-only text helpers of
// the protected system folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::database::path_rules {

// Component list of a pattern: Windows form ("C:", "unc", ...) or slash form ("/" first for
// absolute paths). Blank text gives an empty list.
std::vector<std::string> pattern_components(std::string_view text);
// Canonical text of a path pattern; empty for blank input.
std::string normalize_path_pattern(std::string_view text);
// Same non-empty component lists.
bool same_path_components(std::string_view a, std::string_view b);
// Key of a file path inside a managed directory (db_ops::normalize_path_key).
std::string path_key(std::string_view path);

// Windows pure-text helpers.
// "\\?\UNC\x" -> "\\x", "\\?\x" -> "x", trimmed; empty gives none.
std::optional<std::string> strip_verbatim_and_trim(std::string_view path);
// Drive root ("E:\") of a path such as e:/Users/x or \\?\e:\x; none for UNC or relative paths.
std::optional<std::string> normalize_windows_path(std::string_view path);

std::string trim_unicode_ws(std::string_view s);

}  // namespace tessaro_lib::database::path_rules
