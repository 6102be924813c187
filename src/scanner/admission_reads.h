// The single-row reads of file admission: one fixed statement each, prepared (and cached) by the
// caller, one parameter, the first row read into typed columns. A missing row is the database
// layer's no-rows error, never an empty row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "support/sqlite.h"

namespace tessaro_lib::scanner {

inline constexpr const char* kEnabledDirectorySql =
    "SELECT path,current_generation,active_scan_job_id FROM scan_directories\n         WHERE id=?1 AND enabled=1";
inline constexpr const char* kFileRowByPathSql =
    "SELECT id,size,created_at,modified_at,accessed_at,can_analyze,status,managed_dir_id\n"
    "             FROM files WHERE path=?1";
inline constexpr const char* kFileStateVersionSql = "SELECT state_version FROM files WHERE id=?1";

struct EnabledDirectory {
  std::string path;
  int64_t current_generation = 0;
  std::optional<int64_t> active_scan_job_id;
};

struct FileRowByPath {
  int64_t id = 0;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t accessed_at = 0;
  bool can_analyze = false;
  std::string status;
  std::optional<int64_t> managed_dir_id;
};

// An enabled managed directory; no rows for a missing or disabled one.
support::sqlite::SqlResult<EnabledDirectory> read_enabled_directory(support::sqlite::Statement& st, int64_t dir_id);
// The row of a path, whatever its status.
support::sqlite::SqlResult<FileRowByPath> read_file_row_by_path(support::sqlite::Statement& st,
                                                                const std::string& path);
support::sqlite::SqlResult<int64_t> read_file_state_version(support::sqlite::Statement& st, int64_t file_id);

}  // namespace tessaro_lib::scanner
