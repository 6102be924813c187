// The duplicate finder's commands (rebuild, listings, selection, retention, deleting the
// selection) and moving files to the Trash, optionally leaving a shortcut to a kept copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplicate_cache/duplicate_cache.h"
#include "records/duplicates.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::platform {
class Trash;
}

namespace tessaro_lib::commands::duplicate_cmds {

namespace sql = support::sqlite;
using support::Result;
using support::Status;

// ---- the duplicate build ----

// A candidate file as its group member will record it (the ordinal is set when a group is
// written), with the hashes the build has for it.
struct DuplicateCandidate {
  duplicate_cache::DuplicateFileInput file;
  std::string full_hash;                   // empty until cached or computed
  std::optional<std::string> cached_fast;  // from the hash cache
};
// Two or more candidates of one size each.
using SizeBuckets = std::vector<std::vector<DuplicateCandidate>>;

// "head-tail-64k-v1:" and 32 hex digits; the whole-file digest is 32 hex digits.
inline constexpr std::string_view kFastHashPrefix = "head-tail-64k-v1:";
bool well_formed_fast_hash(std::string_view h);
bool well_formed_full_hash(std::string_view h);

// A "dedup-progress" payload: stage, progress (0..1) and message codes.
using ProgressSink = std::function<void(std::string_view stage, double progress, const std::string& message)>;

Result<SizeBuckets> load_duplicate_candidates(sql::Connection& main);
Status apply_cached_hashes(sql::Connection& cache, SizeBuckets& buckets);

struct HeadTailHash {
  std::string fast_hash;
  std::optional<std::string> full_hash;  // files of at most 128 KiB are read whole
  // The file as it was opened, when it can vouch for the hashes later (duplicate_cache.h).
  std::optional<std::int64_t> file_stamp;
};
// Chosen by the recorded size; none when the file cannot be read as that size requires.
std::optional<HeadTailHash> head_tail_hash(const std::string& path, std::int64_t recorded_size);

// The stamp of the regular file at the path now (a final link is not followed): a 64-bit digest of
// its device, inode, size and modification and change times in nanoseconds; none when it cannot
// be read.
std::optional<std::int64_t> current_file_stamp(const std::string& path);
// A file modified this recently is hashed without a stamp: another write within the times'
// granularity could leave every field of it as it was.
inline constexpr std::int64_t kStampSettleSeconds = 3;

struct BuildFailures {
  std::optional<std::string> hash_cache;
  std::optional<std::string> group_write;
};
void build_duplicate_groups(SizeBuckets& buckets, const ProgressSink& progress, duplicate_cache::DuplicateHashWriter& batch,
                            BuildFailures& failures, std::int64_t run_id, sql::Connection& run_conn);
Result<records::DuplicateResultSummary> build_duplicate_result(SizeBuckets buckets, const ProgressSink& progress,
                                                               sql::Connection& run_conn, std::int64_t run_id);
// The rebuild body, inside the gate's results-update entry.
Result<records::DuplicateResultSummary> rebuild_duplicate_results_blocking(const ProgressSink& progress);

// ---- deleting files ----

struct DeletionEntry {
  std::int64_t file_id = 0;
  std::string path;
  std::string status;
  std::int64_t state_version = 0;
  std::optional<std::int64_t> dir_id;
  std::optional<std::string> target_path;  // the shortcut's target
};
struct MoveOutcome {
  std::vector<DeletionEntry> moved;
  std::uint32_t deleted = 0;
  std::uint32_t shortcut_created = 0;
  std::uint32_t failed = 0;
};
MoveOutcome move_entries_to_trash(platform::Trash& trash, const std::vector<DeletionEntry>& entries, bool shortcuts);
// A symbolic link at the deleted file's path pointing at the target.
Status create_shell_link(const std::string& deleted_path, const std::string& target_path);

enum class SettleLog { Silent, App, Duplicates };
Result<bool> settle_deleted_entry(sql::Connection& conn, const DeletionEntry& e, std::int64_t now);
std::vector<DeletionEntry> settle_deleted_entries(sql::Connection& conn, const std::vector<DeletionEntry>& moved,
                                                  SettleLog log);

Result<records::DuplicateDeleteResult> delete_selected_duplicates_blocking(platform::Trash& trash, std::int64_t result_id,
                                                                           bool replace_with_shortcut);

// Binds the duplicate commands, delete_files_to_trash and delete_and_replace_with_shortcuts.
Status bind_duplicate_commands();

}  // namespace tessaro_lib::commands::duplicate_cmds
