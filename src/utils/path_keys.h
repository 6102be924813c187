// Canonical components and keys of watched paths, containment on components, and the decision
// record every scope check returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::scanner {

enum class PathStyle : uint8_t { Windows = 0, Posix = 1 };

// The style of this platform's own paths.
inline constexpr PathStyle native_path_style() { return PathStyle::Posix; }

std::vector<std::string> path_components(PathStyle style, std::string_view path);
std::string path_key_from_components(PathStyle style, std::string_view path);
bool path_is_within_components(PathStyle style, std::string_view base, std::string_view path);
bool path_is_within_components_folded(PathStyle style, std::string_view base, std::string_view path);
bool path_components_equal(PathStyle style, std::string_view a, std::string_view b);

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::db_ops {

// The database's path key (scoped_path_key). Windows style: "\" -> "/", lower-cased (Unicode).
// Posix style: case and backslashes kept (both are part of a name there); only Windows-shaped
// text ("C:\x") gets slashes.
std::string normalize_path_key(std::string_view text, scanner::PathStyle style = scanner::native_path_style());

}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::utils::path_utils {

// Outcome of one scope check (exclusion rules or ignore files).
struct ScanPathDecision {
  bool allowed = true;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_label;
  std::optional<std::string> source;
  std::optional<int64_t> rule_id;
  std::optional<std::string> scope;
  std::optional<std::string> match_kind;
  std::optional<std::string> pattern;
  std::optional<bool> readonly;
  std::optional<std::string> rule_file;
  std::optional<uint64_t> rule_line;
  bool evaluation_error = false;

  bool operator==(const ScanPathDecision&) const = default;
};
using ExclusionDecision = ScanPathDecision;

inline ScanPathDecision allowed_decision() { return {}; }

// JSON object with the twelve keys in order; absent fields are written as null.
std::string decision_to_json(const ScanPathDecision& d);

ScanPathDecision new_path_rule(std::string reason_code, std::string reason_label, std::optional<std::string> source,
                               std::optional<int64_t> rule_id, std::string scope, std::string match_kind,
                               std::string pattern, std::optional<bool> readonly);

}  // namespace tessaro_lib::utils::path_utils
