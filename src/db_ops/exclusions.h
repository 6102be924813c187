// The exclusion-rule operations on a pooled connection, and the command body that refreshes the
// exclusion cache after adding a rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "exclusion/exclusion_cache.h"
#include "exclusion/exclusion_store.h"
#include "exclusion/scan_filter_switches.h"
#include "support/result.h"

namespace tessaro_lib::db_ops {
// Pooled wrappers.
support::Result<std::vector<ScanExclusionRule>> load_scan_exclusions();
support::Result<int64_t> add_scan_exclusion(std::string_view pattern, std::string_view kind);
support::Status remove_scan_exclusion(int64_t id);
support::Status reset_scan_exclusions(std::string_view reset_type);
support::Result<ScanFilterSwitches> get_scan_filter_switches();
// What the exclusion cache reads on a refresh: the rules, the switches and the enabled managed
// roots, each through a pooled connection, and the runtime locations' protected roots.
utils::path_utils::ExclusionSources database_exclusion_sources();
}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::scanner_cmds {
// Body of add_scan_exclusion: on success the exclusion cache is refreshed and the id returned.
support::Result<int64_t> add_exclusion(std::string_view pattern, std::string_view exclusion_type);
}  // namespace tessaro_lib::scanner_cmds
