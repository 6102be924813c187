// The two writes that let a moved file keep its row: the new path and names of a row whose
// stored state is unchanged, and the (device, inode) a row is found by.
#pragma once

#include <string>

#include "fts_queue/fts_queue.h"

namespace tessaro_lib::scanner {

// A moved file's row is looked for among the active rows first, then among the rows marked
// deleted only because their path had vanished: the full-text daemon marks a file it cannot find
// as missing, and a rename's old half may reach it before the new half is admitted. Such a row
// still holds its tags and smart-folder entries; the new path's admission revives it. Only rows
// the restore guard lets come back are candidates (no task, or its removal queued), and those
// whose removal the index is still committing, which the caller waits for or leaves alone. The
// condition on the rows of `files` named `alias`; idx_files_missing_inode serves it.
inline std::string missing_row_condition(const std::string& alias) {
  return alias + ".status = 'deleted' AND " + alias + ".deleted_reason IN " + fts_queue::kReturnableDeletionReasonsSql +
         " AND " + alias + ".file_index IS NOT NULL AND NOT EXISTS (SELECT 1 FROM file_fts_tasks t WHERE t.file_id = " +
         alias + ".id AND t.status NOT IN ('pending_delete', 'processing_delete', 'committing'))";
}

// Whether the index is committing the removal of the row `alias`, as an SQL expression.
inline std::string removal_in_flight(const std::string& alias) {
  return "EXISTS (SELECT 1 FROM file_fts_tasks t WHERE t.file_id = " + alias +
         ".id AND t.status IN ('processing_delete', 'committing'))";
}

// A file moved from one managed folder to another keeps its row too: the look-up for a moved
// file's row reads the rows of every managed folder, the folder's own first. The condition on
// `managed_dir_id`, beside a (device, inode) that idx_files_active_inode or idx_files_missing_inode
// finds in one seek.
inline constexpr const char* kAnyManagedDirSql = "IN (SELECT id FROM scan_directories)";

// ?1 id, ?2 path, ?3 filename, ?4 filename pinyin, ?5 path pinyin, ?6 extension, ?7 scoped key,
// ?8 the state version read, ?9 the path read, ?10 the status read ('active', or 'deleted' for a
// row marked missing, which the caller then revives), ?11 the managed folder it is in now.
inline constexpr const char* kMoveRowSql =
    "UPDATE files SET path = ?2, filename = ?3, filename_pinyin = ?4, path_pinyin = ?5, extension = ?6,\n"
    "                 scoped_path_key = ?7, managed_dir_id = ?11\n"
    " WHERE id = ?1 AND status = ?10 AND state_version = ?8 AND path = ?9";

// ?1 id, ?2 device, ?3 inode.
inline constexpr const char* kWriteIdentitySql =
    "UPDATE files SET volume_serial_number = ?2, file_index = ?3\n"
    " WHERE id = ?1 AND (volume_serial_number IS NOT ?2 OR file_index IS NOT ?3)";

}  // namespace tessaro_lib::scanner
