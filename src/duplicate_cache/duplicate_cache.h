// The duplicate finder's own database, duplicate-cache.db beside the main database: runs of
// groups of equal files, the user's selections, a hash cache and two revision counters. Every
// operation works on a connection the caller opened for it; there is no pool. Errors are the
// database's display text or one of the finder's upper-case codes.
//
// A file's hashes and its place in a result stay valid while the file is unchanged. The main
// row's state version also moves when a scan merely sees the file, so where the file's stamp (a
// 64-bit digest of its device, inode, size, modification and change times, taken when it was
// hashed) is known, the stamp decides; the state version decides only for files hashed without one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/duplicates.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::duplicate_cache {

namespace sql = support::sqlite;
using records::DuplicateFilePage;
using records::DuplicateGroupPage;
using records::DuplicateResultSummary;
using records::DuplicateSelectionState;
using support::Result;
using support::Status;

inline constexpr const char* kResultStale = "DUPLICATE_RESULT_STALE";
inline constexpr const char* kKeepFileNotInGroup = "DUPLICATE_KEEP_FILE_NOT_IN_GROUP";
inline constexpr const char* kResultInvalidated = "DUPLICATE_RESULT_INVALIDATED";
inline constexpr const char* kInvalidationFailed = "DUPLICATE_RESULT_INVALIDATION_FAILED: ";

// ---- the file, its schema and connections ----

// data/duplicate-cache.db: the installed data directory, else "data" under the runtime root.
Result<std::filesystem::path> db_path();
// Creates the directory, the file (WAL) and the schema once per path and process.
Status ensure_schema();
Result<sql::Connection> open_write_connection();
Result<sql::Connection> open_read_connection();
// Start-up: drops every selection and any building run, raises selection_revision.
Status reset_duplicate_runtime_state();
// What the last repair of a damaged cache file found and where the damaged file went, taken once:
// the repair may run before logging does.
std::optional<std::string> take_repair_note();
// Empties runs, selections and the hash cache and raises both counters (the data resets).
Status reset_all();

// The scalar function the type filters compare extensions with.
Status register_extension_lower(sql::Connection& conn);

// ---- single-row reads over statements the caller prepared (no row is the NoRows error) ----

inline constexpr const char* kActiveRunRowSql =
    "SELECT id,completed_at,group_count,file_count,reclaimable_size FROM duplicate_runs WHERE status='active'";
inline constexpr const char* kRevisionPairSql =
    "SELECT (SELECT value FROM duplicate_meta WHERE key='revision'),"
    "(SELECT value FROM duplicate_meta WHERE key='selection_revision')";
inline constexpr const char* kRunGroupTotalsSql =
    "SELECT COUNT(*),COALESCE(SUM(file_count),0),COALESCE(SUM(reclaimable_size),0) FROM duplicate_groups "
    "WHERE run_id=?1";
inline constexpr const char* kGroupHasFileSql =
    "SELECT EXISTS(SELECT 1 FROM duplicate_files WHERE run_id=?1 AND group_hash=?2 AND file_id=?3)";
inline constexpr const char* kActiveRunIdSql = "SELECT id FROM duplicate_runs WHERE status='active'";
extern const char* const kRevisionStateRowSql;

struct ActiveRunRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> completed_at;
  std::int64_t group_count = 0;
  std::int64_t file_count = 0;
  std::int64_t reclaimable_size = 0;
};
struct RevisionPair {
  std::int64_t revision = 0;
  std::int64_t selection_revision = 0;
};
struct GroupTotals {
  std::int64_t group_count = 0;
  std::int64_t file_count = 0;
  std::int64_t reclaimable_size = 0;
};
struct RevisionState {
  std::int64_t revision = 0;
  std::int64_t selection_revision = 0;
  std::int64_t selected_count = 0;
  std::int64_t fully_selected_groups = 0;
};

Result<ActiveRunRow> active_run_row(sql::Statement& st);
Result<RevisionPair> revision_pair(sql::Statement& st);
Result<GroupTotals> run_group_totals(sql::Statement& st, std::int64_t run_id);
// The statement of filtered_group_totals for a type-filter clause over `g` with parameter ?2.
std::string filtered_group_totals_sql(std::string_view filter_clause);
Result<GroupTotals> filtered_group_totals(sql::Statement& st, std::int64_t run_id, const sql::Value& filter);
Result<RevisionState> revision_state_row(sql::Statement& st, std::int64_t run_id);
Result<bool> group_has_file(sql::Statement& st, std::int64_t run_id, std::string_view group_hash,
                            std::int64_t file_id);
Result<std::int64_t> active_run_id(sql::Statement& st);

// ---- the active result and the counters ----

// Succeeds when `result_id` is the active run; else "DUPLICATE_RESULT_STALE".
Status require_active_run(sql::Connection& conn, std::int64_t result_id);
Result<DuplicateResultSummary> read_active_run(sql::Connection& conn);
Result<DuplicateSelectionState> read_revision_state(sql::Connection& conn, std::int64_t run_id);
// Both counters up by one, inside the caller's transaction (the result may have changed).
Status bump_revisions(sql::Connection& conn);
// Inside the caller's transaction.
Result<DuplicateSelectionState> bump_selection_revision(sql::Connection& conn, std::int64_t run_id);

// ---- runs and the hash cache ----

struct DuplicateFileInput {
  std::string path;
  std::string filename;
  std::string extension;
  std::int64_t file_id = 0;
  std::int64_t ordinal = 0;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::int64_t state_version = 0;
  std::optional<std::int64_t> file_stamp;  // the file as it was hashed, when known
};
struct DuplicateGroupInput {
  std::string hash;
  std::vector<DuplicateFileInput> members;
  std::int64_t file_size = 0;
};

Result<std::int64_t> begin_building_run(sql::Connection& conn);
// A group of fewer than two members writes nothing.
Status insert_group(std::int64_t run_id, sql::Connection& conn, const DuplicateGroupInput& group);
Result<DuplicateResultSummary> activate_run(std::int64_t run_id, sql::Connection& conn);
// Removes the run only while it is building; failures are dropped.
void discard_building_run(sql::Connection& conn, std::int64_t run_id);

// Both: a file read whole, whose fingerprint and digest come from the same read (one row write).
enum class HashKind { Fast = 0, Full = 1, Both = 2 };
struct PendingHash {
  HashKind kind = HashKind::Fast;
  std::int64_t file_id = 0;
  std::int64_t state_version = 0;
  std::string text;       // the fast hash for Fast and Both, the full hash for Full
  std::string full_text;  // Both only
  std::optional<std::int64_t> file_stamp;
};
// Batches hash-cache writes on a connection of its own; after the first failed flush nothing
// more is queued and the failure stays.
struct DuplicateHashWriter {
  explicit DuplicateHashWriter(sql::Connection c, std::size_t threshold = 500) : conn(std::move(c)), flush_threshold(threshold) {
    queue.reserve(threshold);
  }
  sql::Connection conn;
  std::vector<PendingHash> queue;
  std::optional<std::string> error;
  std::size_t flush_threshold = 500;
  std::size_t flushes = 0;
};
// A row holds the hashes of one file state: a new hash keeps the row's other hash only when both
// carry the same stamp, or neither has a stamp and the state versions agree.
void queue_fast_hash(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view text,
                     std::optional<std::int64_t> file_stamp = std::nullopt);
void queue_full_hash(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view text,
                     std::optional<std::int64_t> file_stamp = std::nullopt);
// Both hashes of one state in one entry: the same row as queueing the fast, then the full hash.
void queue_both_hashes(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view fast,
                       std::string_view full, std::optional<std::int64_t> file_stamp = std::nullopt);
void flush_hash_batch(DuplicateHashWriter& w);

struct CachedHashes {
  std::optional<std::string> fast_hash;
  std::optional<std::string> full_hash;
};
// None when no row has both the file id and the state version.
Result<std::optional<CachedHashes>> read_cached_hashes(sql::Connection& conn, std::int64_t file_id,
                                                       std::int64_t state_version);
// Every cache row in one pass (file id, state version, hashes): cheaper than a lookup per file
// when most of the library's files are asked about.
struct CachedHashRow {
  std::int64_t file_id = 0;
  std::int64_t state_version = 0;
  CachedHashes hashes;
  std::optional<std::int64_t> file_stamp;
};
Status for_each_cached_hash(sql::Connection& conn, const std::function<void(CachedHashRow&&)>& visit);
// Deletes cache rows of files that are no longer active in the main database; the count deleted.
Result<std::int64_t> prune_hash_cache(sql::Connection& cache, sql::Connection& main, std::int64_t page_size);

// ---- listings, selections and retention rules ----

Result<DuplicateGroupPage> list_groups(sql::Connection& conn, std::int64_t result_id, std::string_view type_filter,
                                       std::int64_t cursor, std::int64_t limit);
Result<DuplicateFilePage> list_group_files(sql::Connection& conn, std::int64_t result_id, std::string_view group_hash,
                                           std::int64_t cursor, std::int64_t limit);
Result<DuplicateSelectionState> set_group_keep_file(sql::Connection& conn, std::int64_t result_id,
                                                    std::string_view group_hash, std::int64_t keep_file_id);
Result<DuplicateSelectionState> toggle_file_selection(sql::Connection& conn, std::int64_t result_id,
                                                      std::int64_t file_id);
Result<DuplicateSelectionState> clear_selection(sql::Connection& conn, std::int64_t result_id);
Result<DuplicateSelectionState> apply_retention_rule(sql::Connection& conn, std::int64_t result_id,
                                                     std::string_view type_filter, std::string_view rule);
Result<DuplicateSelectionState> apply_group_retention_rule(sql::Connection& conn, std::int64_t result_id,
                                                           std::string_view group_hash, std::string_view rule);

// ---- deletion bookkeeping ----

// A member as the result recorded it.
struct RecordedMember {
  std::int64_t file_id = 0;
  std::string path;
  std::int64_t state_version = 0;
  std::optional<std::int64_t> file_stamp;
};
struct DeleteCandidate {
  std::int64_t file_id = 0;
  std::int64_t state_version = 0;
  std::optional<std::string> keep_path;  // the group's first unselected member, when asked for
  std::string path;
  std::optional<std::int64_t> file_stamp;
  // The group's first unselected member (lowest ordinal, then file id), asked for or not: the copy
  // that stays. None when every member of the group is selected.
  std::optional<RecordedMember> kept;
};
Result<std::vector<DeleteCandidate>> list_selected_for_delete(sql::Connection& conn, std::int64_t result_id,
                                                              std::int64_t after_file_id, std::int64_t limit,
                                                              bool with_keep_path);
Status remove_deleted_files(sql::Connection& conn, std::int64_t result_id, const std::vector<std::int64_t>& ids);
Result<DuplicateResultSummary> recount_run(sql::Connection& conn, std::int64_t result_id);
Status invalidate_active_run(sql::Connection& conn, std::int64_t result_id);
// Settles an interrupted delete: success keeps an active result; otherwise
// "DUPLICATE_RESULT_INVALIDATED" or "DUPLICATE_RESULT_INVALIDATION_FAILED: <cause>".
Status invalidate_after_failure(sql::Connection& conn, std::int64_t result_id, bool files_removed, bool must_drop);

}  // namespace tessaro_lib::duplicate_cache
