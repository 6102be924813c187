// Which watched scopes a changed ".gitignore" or ".git" entry affects, and the one pending resync
// per (directory, scope) that it leaves behind, due at the earliest time asked for. The maps are
// the watcher's; these functions only read and update them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro_lib::scanner::ignore_observation {

using Instant = std::chrono::steady_clock::time_point;

// One watched scope: the path observed and the bounding path within which its ignore rules apply.
struct Observation {
  std::string root;
  std::string context;
  bool operator==(const Observation&) const = default;
};
using Observations = std::map<int64_t, Observation>;  // by managed directory id
using PendingResyncs = std::map<std::pair<int64_t, std::string>, Instant>;  // (dir id, scope) -> due

// `path` equals `base` or lies below it, by whole '/' components.
bool path_within(std::string_view path, std::string_view base);
// The parent directory of a '/' path ("/" for a top-level entry); none without a separator.
std::optional<std::string> parent_dir(std::string_view path);
// The last component is exactly ".gitignore" or ".git".
bool is_ignore_name(std::string_view path);

// Records a resync for every observation the change affects; true when one was recorded.
bool observe_ignore_file_change(const Observations& observations, PendingResyncs& pending, std::string_view changed_path,
                                Instant due);
// Records one resync, or moves an existing one earlier (never later).
void schedule_ignore_resync(PendingResyncs& pending, int64_t dir_id, std::string scope, Instant due);

// ---- kept across runs ------------------------------------------------------------------------
// What a scope's rules were when its last resync was written: the observation and the state of
// every ".gitignore" from the bounding path down to the scope itself. A start that finds the
// same needs no resync; one that finds another (an ignore file edited while the program was
// stopped) does.
struct Remembered {
  Observation observation;
  std::string rules;  // rule_chain_state of the observation
  bool operator==(const Remembered&) const = default;
};
using RememberedObservations = std::map<int64_t, Remembered>;  // by managed directory id

// One entry per directory from the bound down to the root: its ".gitignore" as size and hash,
// "-" when there is none (or it is a link, which the rules skip), "!" + errno when unreadable.
std::string rule_chain_state(const Observation& o);
std::string encode_remembered(const RememberedObservations& r);
// None for a damaged text (every scope then counts as never seen).
std::optional<RememberedObservations> decode_remembered(std::string_view text);

}  // namespace tessaro_lib::scanner::ignore_observation
