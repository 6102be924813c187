// How legacy exclusion rules map onto the scoped rule columns, and the start-up backfill of
// scoped path keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

struct ExclusionTarget {
  std::string scope;
  std::string match_kind;
};

ExclusionTarget legacy_exclusion_target(std::string_view pattern, std::string_view type);
std::string normalize_exclusion_pattern(std::string_view pattern, std::string_view type);

inline constexpr const char* kActivePathKeyBatch =
    "SELECT id, path FROM files INDEXED BY idx_files_active_scoped_path\n"
    "         WHERE status = 'active' AND managed_dir_id = ?1 AND scoped_path_key IS NULL\n"
    "         ORDER BY id LIMIT 500";
inline constexpr const char* kDeletedPathKeyBatch =
    "SELECT id, path FROM files INDEXED BY idx_files_deleted_scoped_path\n"
    "         WHERE status IN ('deleted', 'pending_delete')\n"
    "           AND managed_dir_id = ?1 AND scoped_path_key IS NULL\n"
    "         ORDER BY id LIMIT 500";

// Fills `scoped_path_key` of one directory's files in committed batches of 500.
// `batches` (optional) receives the number of committed batches.
support::sqlite::SqlStatus backfill_scoped_path_keys(support::sqlite::Connection& conn, std::int64_t dir_id,
                                                     const std::string& batch_query, int* batches = nullptr);

}  // namespace tessaro_lib::db_ops
