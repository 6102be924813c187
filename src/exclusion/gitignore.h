// Ignore-file rules: the pattern compiler and matcher of the ".gitignore" syntax, where the
// rule files of a path are looked for, how they combine, what is cached, and the conversion
// of an outcome into a scope decision.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/path_keys.h"
#include "support/result.h"

namespace tessaro_lib::scanner::gitignore {

// ---- one pattern line ----------------------------------------------------------------------
struct IgnoreRule {
  std::string text;      // the line as written, trailing blanks trimmed
  std::string glob;      // the pattern proper ("!" and the anchoring "/" removed)
  bool whitelist = false;
  bool dir_only = false;
  bool basename_only = false;  // no "/" inside: matches the last component at any depth
  std::string source;          // the rule file it came from
  // Shapes that need no glob engine: a plain name, "*" + plain suffix, plain prefix + "*".
  enum class Shape : uint8_t { General, Literal, Suffix, Prefix } shape = Shape::General;
  std::string fixed;  // the plain part of Literal, Suffix and Prefix
};

// Compiles one line. Nothing for blank lines and comments; an error text for a line that
// cannot be compiled.
std::variant<std::monostate, IgnoreRule, std::string> compile_rule_line(std::string_view line,
                                                                       std::string_view source);
// Whether a path relative to the rule file's directory (components joined with "/") matches.
bool rule_matches(const IgnoreRule& rule, std::string_view relative_path);
// The glob engine of the rules: "*", "?", classes, escapes and "**" with path-name semantics.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- rule files and their state ------------------------------------------------------------
struct RuleSourceError {
  std::string path;
  std::string message;
  // "GITIGNORE_UNAVAILABLE|{path}: {message}"
  std::string display() const;
};

RuleSourceError rule_source_error(std::string path, std::string message);
RuleSourceError rule_source_io_error(std::string path, const std::error_code& ec);

struct CompiledRuleFile {
  std::string path;  // the ".gitignore" file
  std::string dir;   // the directory its rules are relative to
  size_t dir_depth = 0;  // components of dir
  std::vector<IgnoreRule> rules;
  std::map<std::string, uint64_t> line_map;  // rule text -> last line that holds it
};
using RuleList = std::shared_ptr<const std::vector<std::shared_ptr<const CompiledRuleFile>>>;

struct GitignoreRuleState {
  std::vector<std::string> roots;
  std::optional<RuleSourceError> load_error;
  std::map<std::string, std::variant<std::string, RuleSourceError>> context_cache;
  // boundary -> directory -> rule list
  std::unordered_map<std::string, std::unordered_map<std::string, std::variant<RuleList, RuleSourceError>>>
      directory_cache;
  std::vector<std::vector<std::string>> root_components;  // filled on first use
  // The components of the last path evaluated and the rule lists of its levels (below `context`).
  struct Levels {
    std::string context;
    std::vector<std::string> comps;
    std::vector<RuleList> lists;
  } last_levels;
  // Directories that passed every level of their own path, with the rule list their entries are
  // matched against: an entry of one of them is decided by its last level alone. Two, because
  // the walk asks for a directory's files between the checks of its subdirectories.
  struct PassedDir {
    std::string dir;  // normalized, without "." / ".." / empty components
    std::optional<std::string> given_root;
    std::string context;           // the rule lists are cached under it
    std::optional<RuleList> list;  // read on first use
  };
  PassedDir passed[2];
  std::vector<std::string> root_texts;  // the roots in the same spelling, filled with root_components
};

struct StateBox {
  std::mutex mu;
  GitignoreRuleState state;
};

GitignoreRuleState new_rule_state(std::vector<std::string> roots);

struct Ignored {
  std::string rule_file;
  std::string rule_text;
  uint64_t rule_line = 0;
};
struct NotIgnored {};
using Outcome = std::variant<NotIgnored, Ignored, RuleSourceError>;

std::string normalize_match_path(std::string_view path);
std::variant<bool, RuleSourceError> find_repo_root(const std::string& dir);
std::variant<std::string, RuleSourceError> require_absolute_context(const std::string& root);
std::variant<std::shared_ptr<const CompiledRuleFile>, RuleSourceError> read_rule_file(const std::string& dir);
std::variant<RuleList, RuleSourceError> collect_rule_files(GitignoreRuleState& state, const std::string& dir,
                                                           const std::string& boundary);
Outcome evaluate_path(GitignoreRuleState& state, std::string_view path, bool is_dir,
                      const std::optional<std::string>& root);
utils::path_utils::ScanPathDecision decision_from_outcome(const Outcome& outcome);

// ---- the process-wide state and per-traversal contexts -------------------------------------
// Replaces the global state by one built from the enabled managed directories (or their load
// failure).
void reload_rule_sources(const support::Result<std::vector<std::string>>& roots);
// Shared handle to the current global state (read side of the slot).
std::shared_ptr<StateBox> global_state();

struct GitignoreContext {
  std::optional<std::string> root;
  std::shared_ptr<StateBox> state;
  bool enabled = false;
};

enum class IsDir { No, Yes, Unknown };
utils::path_utils::ScanPathDecision match_path(const GitignoreContext& ctx, std::string_view path, IsDir is_dir);

}  // namespace tessaro_lib::scanner::gitignore

namespace tessaro_lib::scanner::watcher {
// Drops every cache of the global state, keeping its roots and load error.
void observe_gitignore_change();
}

namespace tessaro_lib::scanner::filter {
// The context of one traversal: a private copy of the global state with empty caches.
gitignore::GitignoreContext build_scan_filter(std::optional<std::string> root);
}
