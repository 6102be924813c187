// The main database's format: creating it and bringing older files up to it in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/sqlite.h"

namespace tessaro_lib::database {

namespace sql = tessaro_lib::support::sqlite;

inline constexpr std::int64_t kDbSchemaVersion = 3;
inline constexpr std::int64_t kScoreStrategyVersion = 1;
inline constexpr std::int64_t kEvidenceModelVersion = 1;

// Creates or upgrades every table, index and trigger; idempotent. Runs on the caller's
// connection and opens no transaction of its own (the OCR step joins or opens a short one).
sql::SqlStatus create_schema(sql::Connection& conn);

// Adds `column` (definition begins with the column name) unless the table has it.
sql::SqlStatus ensure_column(sql::Connection& conn, std::string_view table, std::string_view column,
                             std::string_view definition);
sql::SqlStatus ensure_scan_exclusion_column(sql::Connection& conn, std::string_view column,
                                            std::string_view definition);
// Gives legacy exclusion rules their scope, match kind, normalised pattern and source.
sql::SqlStatus backfill_scan_exclusion_rules(sql::Connection& conn);

// Schema anchor check: true when sys_schema_versions exists and its db_schema row is below 3.
// Query failures and a missing row mean false.
bool needs_clean_reset(sql::Connection& conn);
// Drops the file data tables and the db_schema anchor (failures ignored); the runtime full-text
// directory is cleared first by `clear_fts_dir`, whose error ends the reset.
sql::SqlStatus clean_reset(sql::Connection& conn, const std::function<support::Result<std::string>()>& clear_fts_dir);

}  // namespace tessaro_lib::database
