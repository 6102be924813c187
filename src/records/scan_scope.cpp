/*
 * Binds the records that describe scan coverage to their JSON keys, with one spec per type built
 * on first use and returned by reference. Two key styles live side by side: the filter switches
 * and the path verdict use camelCase, while the directory and rule records use snake_case. The
 * specs also build on each other, since a directory with a verdict reuses the plain directory's
 * spec instead of repeating its keys.
 */
#include "records/scan_scope.h"

namespace tessaro_lib::records {

const json::RecordSpec<ScanFilterSwitches>& json_record(const ScanFilterSwitches*) {
  using R = ScanFilterSwitches;
  // The camelCase keys differ from the member names, so a key cannot be derived from its member.
  // Both sides of each pair have to be kept matched by hand.
  static const auto spec = json::record<R>("ScanFilterSwitches")
                               .req("respectGitignore", &R::respect_gitignore)
                               .req("ignoreHiddenDirs", &R::ignore_hidden_dirs)
                               .req("ignoreRemovableVolumes", &R::ignore_removable_volumes)
                               .req("ignoreNetworkPaths", &R::ignore_network_paths)
                               .req("ignoreHiddenFiles", &R::ignore_hidden_files)
                               .req("ignoreSystemFiles", &R::ignore_system_files)
                               .build();
  return spec;
}

const json::RecordSpec<ScanDecision>& json_record(const ScanDecision*) {
  using R = ScanDecision;
  // Most of the verdict is optional detail; allowed and evaluationError are plain flags that hold
  // a value in every decision. The optional readonly flag can tell "not known" from false.
  static const auto spec = json::record<R>("ScanDecision")
                               .req("allowed", &R::allowed)
                               .req("reasonCode", &R::reason_code)
                               .req("reasonLabel", &R::reason_label)
                               .req("source", &R::source)
                               .req("ruleId", &R::rule_id)
                               .req("scope", &R::scope)
                               .req("matchKind", &R::match_kind)
                               .req("pattern", &R::pattern)
                               .req("readonly", &R::readonly)
                               .req("ruleFile", &R::rule_file)
                               .req("ruleLine", &R::rule_line)
                               .req("evaluationError", &R::evaluation_error)
                               .build();
  return spec;
}

const json::RecordSpec<RecommendedDirectory>& json_record(const RecommendedDirectory*) {
  using R = RecommendedDirectory;
  static const auto spec = json::record<R>("RecommendedDirectory")
                               .req("path", &R::path)
                               .req("source", &R::source)
                               .req("reason", &R::reason)
                               .req("score", &R::score)
                               .req("selected", &R::selected)
                               .build();
  return spec;
}

// These keys also appear in ScanDirectoryWithDecision, which flattens this spec. A key added or
// renamed here changes both records.
const json::RecordSpec<ScanDirectory>& json_record(const ScanDirectory*) {
  using R = ScanDirectory;
  static const auto spec = json::record<R>("ScanDirectory")
                               .req("id", &R::id)
                               .req("path", &R::path)
                               .req("enabled", &R::enabled)
                               .req("last_scan_at", &R::last_scan_at)
                               .req("dir_key", &R::dir_key)
                               .build();
  return spec;
}

const json::RecordSpec<ScanDirectoryWithDecision>& json_record(const ScanDirectoryWithDecision*) {
  using R = ScanDirectoryWithDecision;
  // Flattening puts id, path, enabled, last_scan_at and dir_key at the same level as
  // scan_decision, not inside a nested "directory" object. A directory key named scan_decision
  // would therefore collide. The null pointer only selects the overload, and the spec it returns
  // is a static that outlives this call.
  static const auto spec = json::record<R>("ScanDirectoryWithDecision")
                               .flatten(&R::directory, json_record(static_cast<const ScanDirectory*>(nullptr)))
                               .req("scan_decision", &R::scan_decision)
                               .build();
  return spec;
}

const json::RecordSpec<ScanExclusionRule>& json_record(const ScanExclusionRule*) {
  using R = ScanExclusionRule;
  // is_readonly and readonly are separate members with separate keys, and so are pattern,
  // match_pattern and normalized_pattern. Nothing here derives one from another, so code that
  // fills a rule must set each of them.
  static const auto spec = json::record<R>("ScanExclusionRule")
                               .req("id", &R::id)
                               .req("pattern", &R::pattern)
                               .req("exclusion_type", &R::exclusion_type)
                               .req("is_default", &R::is_default)
                               .req("is_readonly", &R::is_readonly)
                               .req("source", &R::source)
                               .req("scope", &R::scope)
                               .req("match_kind", &R::match_kind)
                               .req("match_pattern", &R::match_pattern)
                               .req("normalized_pattern", &R::normalized_pattern)
                               .req("enabled", &R::enabled)
                               .req("readonly", &R::readonly)
                               .req("managed_key", &R::managed_key)
                               .req("title", &R::title)
                               .req("description", &R::description)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
