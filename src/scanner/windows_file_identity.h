// Scoped path keys, the stored rows that share the keys of the paths being admitted, and the
// identity of a path read without following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/directory_enum.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::windows_file_identity {

struct CandidateRow {
  std::string path;
  std::string status;
  int64_t id = 0;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t state_version = 0;
  bool can_analyze = false;
  // The stored (device, inode), when the row has one.
  std::optional<int64_t> volume_serial_number;
  std::optional<int64_t> file_index;
  bool operator==(const CandidateRow&) const = default;
};

using RowsByKey = std::unordered_map<std::string, std::vector<CandidateRow>>;

struct CandidateSet {
  std::string keys_json;
  RowsByKey rows_by_key;
  int64_t managed_dir_id = 0;
};

// Verbatim prefix removed ("\\?\UNC\" becomes "\\"), then the native key form.
std::string scoped_path_key(std::string_view path);
support::Result<CandidateSet> load_candidates(support::sqlite::Connection& conn, int64_t dir_id,
                                              const std::vector<std::string>& paths);
support::Result<RowsByKey> load_rows_by_keys(support::sqlite::Connection& conn, int64_t dir_id,
                                             const std::string& keys_json);
// Inside the caller's write transaction: "WINDOWS_FILE_IDENTITY_RETRY: candidates changed" when
// another writer changed the rows (or left unkeyed rows) since they were read.
support::Status verify_candidates_unchanged(support::sqlite::Connection& conn, const CandidateSet& set);

// The path's identity without following any link (a link or wrong kind on the way is
// "unsupported directory entry").
support::Result<platform::FileIdentity> read_identity(platform::FileSystem& fs, const std::string& path,
                                                      bool is_directory);
bool is_under_root_key(std::string_view path, std::string_view root);

// Which stored candidates are the same file as the path. Rows with status 'active' first, then by
// id. `identities` holds the identities read (matched candidates, the path, the root); it stays
// empty when the text alone decided. Linux cannot pin the files read against renames: the
// callers' re-checks inside their transaction are the guard.
struct IdentityResolution {
  std::vector<CandidateRow> matches;
  std::vector<platform::FileIdentity> identities;
};
// "WATCHER_MANAGED_DIRECTORY_MISMATCH" when the path is not inside the root (by text, by key or
// physically); "WINDOWS_FILE_IDENTITY_RETRY: <error>" when an identity cannot be read.
support::Result<IdentityResolution> resolve_candidates(platform::FileSystem& fs, const std::vector<CandidateRow>& candidates,
                                                       const std::string& path, const std::string& root);

// BEGIN IMMEDIATE; while identities are held a busy database refuses at once (busy time-out 0
// for the BEGIN, then the earlier time-out again).
support::Result<support::sqlite::Transaction> begin_immediate(support::sqlite::Connection& conn, bool identities_held);

// Inside the caller's transaction: folds every match after the first (the keeper) into it: tags
// and smart-folder memberships move to the keeper, an active duplicate is marked deleted
// ("windows_path_alias"). True when something was folded; false (nothing changed) with fewer
// than two matches or when a duplicate is referenced by knowledge data.
support::Result<bool> merge_path_aliases(support::sqlite::Connection& conn, int64_t dir_id,
                                         const std::vector<CandidateRow>& matches, int64_t now);

}  // namespace tessaro_lib::scanner::windows_file_identity

namespace tessaro_lib::scanner {
// The candidate rows stored under the path's scoped key; empty when none.
std::vector<windows_file_identity::CandidateRow> lookup_watched_path(const windows_file_identity::CandidateSet& set,
                                                                     std::string_view path);
}  // namespace tessaro_lib::scanner
