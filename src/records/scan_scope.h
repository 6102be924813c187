// What the scanner covers, as sent to the front end: filter switches, path verdicts, onboarding
// suggestions, managed directories and exclusion rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct ScanFilterSwitches {
  bool respect_gitignore = false;
  bool ignore_hidden_dirs = false;
  bool ignore_removable_volumes = false;
  bool ignore_network_paths = false;
  bool ignore_hidden_files = false;
  bool ignore_system_files = false;
};
const json::RecordSpec<ScanFilterSwitches>& json_record(const ScanFilterSwitches*);

// The verdict on one path.
struct ScanDecision {
  bool allowed = true;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_label;
  std::optional<std::string> source;
  std::optional<std::int64_t> rule_id;
  std::optional<std::string> scope;
  std::optional<std::string> match_kind;
  std::optional<std::string> pattern;
  std::optional<bool> readonly;
  std::optional<std::string> rule_file;
  std::optional<std::uint64_t> rule_line;
  bool evaluation_error = false;
};
const json::RecordSpec<ScanDecision>& json_record(const ScanDecision*);

struct RecommendedDirectory {
  std::string path;
  std::string source;
  std::string reason;
  std::optional<double> score;  // non-finite values are written as null
  bool selected = false;
};
const json::RecordSpec<RecommendedDirectory>& json_record(const RecommendedDirectory*);

struct ScanDirectory {
  std::int64_t id = 0;
  std::string path;
  bool enabled = true;
  std::optional<std::string> last_scan_at;
  std::optional<std::string> dir_key;
};
const json::RecordSpec<ScanDirectory>& json_record(const ScanDirectory*);

// A managed directory with its own path verdict: the directory's keys, then "scan_decision".
struct ScanDirectoryWithDecision {
  ScanDirectory directory;
  ScanDecision scan_decision;
};
const json::RecordSpec<ScanDirectoryWithDecision>& json_record(const ScanDirectoryWithDecision*);

struct ScanExclusionRule {
  std::int64_t id = 0;
  std::string pattern;
  std::string exclusion_type;
  bool is_default = false;
  bool is_readonly = false;
  std::string source;
  std::string scope;
  std::string match_kind;
  std::string match_pattern;
  std::string normalized_pattern;
  bool enabled = true;
  bool readonly = false;
  std::optional<std::string> managed_key;
  std::optional<std::string> title;
  std::optional<std::string> description;
};
const json::RecordSpec<ScanExclusionRule>& json_record(const ScanExclusionRule*);

}  // namespace tessaro_lib::records
