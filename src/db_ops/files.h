// File rows and their full-text tasks: batch upsert of scanned files with their tasks, the
// restore guard, file-type tags, marking a file deleted and resolving ids.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "utils/scanned_file.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

using support::Result;
using support::Status;
using utils::path_utils::ScannedFile;

// A stored row as the restore guard sees it, by its path.
struct StoredRow {
  int64_t id = 0;
  std::string status;
  std::optional<std::string> task;  // the full-text task's status
};
using StoredRows = std::map<std::string, StoredRow, std::less<>>;
// The rows at these paths, read in one statement (paths that are not valid text are left out).
Result<StoredRows> stored_rows_at(support::sqlite::Connection& conn, const std::vector<std::string>& paths);

// `known`: the rows at every path of `files` as the caller's transaction sees them, read by
// stored_rows_at; read here when null.
Result<std::vector<int64_t>> insert_files_with_tasks(support::sqlite::Connection& conn,
                                                     const std::vector<ScannedFile>& files,
                                                     std::optional<int64_t> dir_id, std::string_view source,
                                                     std::optional<int64_t> scan_job_id,
                                                     std::optional<int64_t> last_seen_at,
                                                     const support::Clock& clock = *support::Clock::real(),
                                                     const StoredRows* known = nullptr);
// The batch insert on a connection the caller took: barrier check, one IMMEDIATE transaction,
// then the tag binding on `tag_conn` (errors there are only logged).
Result<std::vector<int64_t>> batch_insert_files_on(support::sqlite::Connection& conn,
                                                   support::sqlite::Connection* tag_conn,
                                                   const std::vector<ScannedFile>& files, int64_t dir_id,
                                                   std::string_view source, std::optional<int64_t> scan_job_id,
                                                   std::optional<int64_t> last_seen_at,
                                                   const support::Clock& clock = *support::Clock::real());
Status check_restore_allowed(support::sqlite::Connection& conn, std::string_view path);
// A pair that cannot be written fails the call with the file named; the pairs before it are
// written. A failure of the database itself (see tags_failure_ends_batch) comes back unchanged.
Status bind_file_type_tags(support::sqlite::Connection& conn, const std::vector<ScannedFile>& files,
                           const std::vector<int64_t>& ids);
// Whether a failed tag write is the batch's failure, not a tag's: a full disk, an I/O error or no
// memory, or any failure after which the transaction is gone. Nothing is left to commit then.
bool tags_failure_ends_batch(const support::sqlite::Connection& conn, const support::Error& e);
Result<bool> mark_file_deleted(support::sqlite::Connection& conn, int64_t file_id, int64_t dir_id,
                               std::string_view reason, std::string_view source, int64_t now,
                               std::string_view current_status, int64_t expected_state_version);

struct ResolvedFile {
  int64_t file_id = 0;
  std::string path;
  std::string status;
  int64_t state_version = 0;
  std::optional<int64_t> dir_id;
};
Result<std::vector<ResolvedFile>> resolve_file_infos_on(support::sqlite::Connection& conn,
                                                        const std::vector<int64_t>& ids);
// Whether a row of the managed directory, of any status, was seen on the volume of `device`;
// false when that cannot be read.
bool files_seen_on_volume(support::sqlite::Connection& conn, int64_t dir_id, uint64_t device);
// (id, path) of every managed directory; a row that cannot be read is skipped.
Result<std::vector<std::pair<int64_t, std::string>>> read_scan_directory_rows(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::db_ops {
// Pooled: the batch on one pooled connection, the tag binding on a fresh one.
Result<std::vector<int64_t>> batch_insert_files(const std::vector<ScannedFile>& files, int64_t dir_id,
                                                std::string_view source, std::optional<int64_t> scan_job_id,
                                                std::optional<int64_t> last_seen_at);
Result<std::vector<ResolvedFile>> resolve_file_infos(const std::vector<int64_t>& ids);
}  // namespace tessaro_lib::db_ops
