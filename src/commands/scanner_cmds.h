// The bodies of the scan commands: adding a managed directory and starting scans through the
// scan coordinator registered in the shell's managed state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/sqlite.h"
#include "utils/path_keys.h"

namespace tessaro_lib::scanner_cmds {

// Refuses a directory the program must not manage (a root, its own folders, an excluded or
// ignored path); no side effects.
support::Status validate_new_scan_directory(std::string_view path);

// Whether `path` would be scanned and the rule that decides, with the filter a scan of its root
// would use: the path itself for "directory", its parent for "file", and for any other `kind` the
// path when it is a directory on disk, else its parent.
utils::path_utils::ScanPathDecision evaluate_scan_path(const std::string& path, const std::optional<std::string>& kind);

// The knowledge switch `ui_enabled` of the current configuration.
bool knowledge_ui_enabled();

// After a full scan: new-word mining, then the relation aggregation on a pooled connection;
// failures are logged.
void run_miner_after_full_scan(bool mine_new_words, bool aggregate_relations);

// The "current_dict_version" setting as a signed 64-bit decimal; a text that does not parse reads
// as 0, a missing row or a value that is not text is the database's error.
support::Result<int64_t> read_current_dict_version(support::sqlite::Connection& conn);

// Where a recommended directory's source stands in the list: "desktop" 0, "desktop_shortcut" 1,
// "recent_activity" 2, "content_scan" 3, any other text 4 (compared exactly).
std::uint8_t recommendation_source_rank(std::string_view source);
// The list order: the lower rank first, then the higher score.
bool recommendation_before(std::string_view source_a, double score_a, std::string_view source_b, double score_b);

// Binds add_scan_directory, add_scan_directory_with_confirmed_cover, scan_directory and
// scan_all_directories (after commands::bind_all()).
support::Status bind_scan_commands();

}  // namespace tessaro_lib::scanner_cmds
