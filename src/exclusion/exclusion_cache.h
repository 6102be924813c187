// The process-wide exclusion cache: the enabled scan_exclusions rules and the six scan-filter
// switches in memory, and the evaluation that decides whether a path may be scanned and which
// rule forbids it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "exclusion/scan_filter_switches.h"
#include "exclusion/rule.h"
#include "utils/path_keys.h"
#include "support/result.h"

namespace tessaro_lib::utils::path_utils {

enum class PathKind : int { File = 0, Directory = 1, Undetermined = 2 };

using FilterSwitches = db_ops::ScanFilterSwitches;

struct ExclusionProbes {
  std::function<bool(std::string_view)> is_network;
  std::function<bool(std::string_view)> is_removable;
  std::function<bool(std::string_view)> has_hidden;
  std::function<bool(std::string_view)> has_system;
};
// is_network_path, is_removable_volume, has_hidden_attribute, has_system_attribute.
const ExclusionProbes& standard_probes();

struct RuleMeta {
  std::string pattern;
  std::string source;
  std::string scope;
  std::string match_kind;
  std::optional<std::string> title;
  int64_t id = 0;
  bool readonly = false;
};

// What the watchers read directly under the read lock.
struct ExclusionCacheView {
  std::vector<std::string> protected_paths, protected_path_displays;
  std::vector<std::string> absolute_paths, absolute_path_displays;
  std::vector<std::string> drive_roots, drive_root_displays;
  std::set<std::string> directory_names, directory_display_names;
};

// Where a refresh reads the rules, the switches and the managed roots of the ignore-file state,
// and the built-in protected roots: the runtime directories and the executable's directory.
// The program hands in the database's (db_ops::database_exclusion_sources); tests their own.
struct ExclusionSources {
  std::function<support::Result<std::vector<db_ops::ScanExclusionRule>>()> rules;
  std::function<support::Result<FilterSwitches>()> switches;
  std::function<support::Result<std::vector<std::string>>()> enabled_roots;
  std::vector<std::string> runtime_dirs{};
  std::optional<std::string> app_base_dir{};
};

// Rebuilds the cache from the sources (then reloads the ignore-file state from their managed
// roots). A source that fails, or is missing, leaves the rules as they were.
void refresh_exclusion_cache(const ExclusionSources& sources);
// The rules part from rows and switches the caller loaded; a failed load leaves the cache as it was.
void refresh_exclusion_cache_from(const support::Result<std::vector<db_ops::ScanExclusionRule>>& rules,
                                  const support::Result<FilterSwitches>& switches);
// The respect_gitignore switch as the cache holds it (false before the first refresh).
bool exclusion_cache();
bool exclusion_cache_loaded();
FilterSwitches cached_switches();
ExclusionCacheView exclusion_cache_view();
// The same without a copy, made at each refresh; null before the first load.
std::shared_ptr<const ExclusionCacheView> shared_exclusion_cache_view();

ExclusionDecision match_exclusion_rules(std::string_view path, PathKind kind, const ExclusionProbes& probes);
ExclusionDecision check_exclusion(std::string_view path, PathKind kind);
bool is_forbidden_incoming_path(std::string_view path);
// Whether an incoming folder's text names another folder than it reads as (relative, a NUL, a "."
// or ".." step) or leads through a link to one the check refuses.
bool incoming_path_escapes(std::string_view path);

// File name, extension and stem of a path as the evaluation sees them.
struct NameParts {
  std::optional<std::string> file_name;
  std::string extension;
  std::string stem;
};
NameParts name_parts(std::string_view path);

// A rule decision carrying the matched row's source, id and title (the reason code when untitled).
ScanPathDecision new_path_rule_from_exclusion(std::string reason_code, std::string scope, std::string match_kind,
                                              std::string pattern, const records::ScanExclusionRule* rule);

}  // namespace tessaro_lib::utils::path_utils
