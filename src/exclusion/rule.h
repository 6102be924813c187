// One row of scan_exclusions as the rule loader reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro_lib::db_ops {

struct ScanExclusionRule {
  int64_t id = 0;
  std::string pattern;
  std::string exclusion_type;  // legacy kind: "ext", "name", "path", "prefix"
  bool is_default = false;
  bool is_readonly = false;
  std::string source;  // "default", "protected", "custom"
  std::string scope;   // "directory", "path", "file"
  std::string match_kind;
  std::string match_pattern;
  std::string normalized_pattern;
  bool enabled = true;
  bool readonly = false;
  std::optional<std::string> managed_key;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

// The JSON object of a rule, keys in field order.
std::string scan_exclusion_rule_json(const ScanExclusionRule& r);

}  // namespace tessaro_lib::db_ops

