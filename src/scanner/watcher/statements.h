// The single-row reads of the watcher's hot path: one fixed statement each, prepared (and cached)
// by the caller on its connection, one parameter, the first row read into typed columns. A missing
// row is the database layer's no-rows error, never an empty row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "support/sqlite.h"

namespace tessaro_lib::scanner::watcher {

// Active-scan check and child deletes.
inline constexpr const char* kActiveScanSql =
    "SELECT active_scan_job_id, current_generation\n                 FROM scan_directories\n"
    "                 WHERE id = ?1";
// Due-candidate dispatch.
inline constexpr const char* kDispatchActiveScanSql =
    "SELECT active_scan_job_id, current_generation\n             FROM scan_directories\n             WHERE id = ?1";
inline constexpr const char* kActiveFileByPathSql =
    "SELECT id, status, state_version FROM files WHERE path = ? AND status = 'active'";
inline constexpr const char* kActiveFileExistsSql = "SELECT 1 FROM files WHERE path = ?1 AND status = 'active' LIMIT 1";
inline constexpr const char* kCurrentGenerationSql = "SELECT current_generation FROM scan_directories WHERE id = ?1";
inline constexpr const char* kActiveScanJobIdSql =
    "SELECT active_scan_job_id\n             FROM scan_directories\n             WHERE id = ?1\n"
    "               AND active_scan_job_id IS NOT NULL";

// (active_scan_job_id, current_generation) of a managed directory; either statement above.
support::sqlite::SqlResult<std::tuple<std::optional<int64_t>, int64_t>> read_active_scan(
    support::sqlite::Statement& st, int64_t dir_id);
// (id, status, state_version) of the active row of a path.
support::sqlite::SqlResult<std::tuple<int64_t, std::string, int64_t>> read_active_file_by_path(
    support::sqlite::Statement& st, const std::string& path);
// 1 when the path has an active row; no rows otherwise.
support::sqlite::SqlResult<int64_t> active_file_exists(support::sqlite::Statement& st, const std::string& path);
support::sqlite::SqlResult<int64_t> read_current_generation(support::sqlite::Statement& st, int64_t dir_id);
// No rows while no scan job holds the directory.
support::sqlite::SqlResult<int64_t> read_active_scan_job_id(support::sqlite::Statement& st, int64_t dir_id);

}  // namespace tessaro_lib::scanner::watcher
