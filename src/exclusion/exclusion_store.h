// The write side of scan_exclusions: validated custom rules, guarded deletion, resetting the
// default rules of one kind, the rule loader, and the key range of a directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exclusion/scan_filter_switches.h"
#include "exclusion/rule.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

support::Result<int64_t> add_scan_exclusion_rule(support::sqlite::Connection& conn, std::string_view pattern,
                                                 std::string_view kind);
support::Status remove_scan_exclusion_rule(support::sqlite::Connection& conn, int64_t id);
// Deletes the default rules of the reset type ("dir", "ext", anything else: all) and seeds them
// again on the same connection.
support::Status reset_default_scan_exclusions(support::sqlite::Connection& conn, std::string_view reset_type);
support::Result<std::vector<ScanExclusionRule>> load_scan_exclusions(support::sqlite::Connection& conn);

struct DirectoryScope {
  std::string scope;
  std::string prefix;
  std::string upper_bound;
  bool operator==(const DirectoryScope&) const = default;
};
support::Result<DirectoryScope> normalize_directory_scope(std::string_view path);

}  // namespace tessaro_lib::db_ops
