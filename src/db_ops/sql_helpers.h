// Shared statement helpers and small fixed queries. Each works on the caller's connection,
// prepares its statement afresh, checks the parameter count before binding, and neither opens a
// transaction nor retries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

namespace sql = support::sqlite;

// "?" repeated n times, joined by "," (an IN list of bound values).
std::string sql_placeholders(std::size_t n);
sql::SqlResult<std::int64_t> db_execute(sql::Connection& c, std::string_view sql, const sql::Params& params);
sql::SqlResult<std::int64_t> db_execute_text(sql::Connection& c, std::string_view sql, std::string_view text);
sql::SqlResult<std::int64_t> db_execute_values(sql::Connection& c, std::string_view sql,
                                               const std::vector<sql::Value>& values);
sql::SqlResult<std::int64_t> db_delete_scan_directory(sql::Connection& c, std::int64_t dir_id);

struct ActiveFtsWork {
  std::int64_t text_count = 0;
  std::optional<std::string> text_file;
  std::int64_t search_count = 0;
  std::optional<std::string> search_file;
};

sql::SqlResult<std::string> db_query_running_resync_path(sql::Connection& c);
sql::SqlResult<ActiveFtsWork> db_query_active_fts_work(sql::Connection& c);
sql::SqlResult<std::int64_t> db_query_pending_fts_deletes(sql::Connection& c);
sql::SqlResult<std::int64_t> db_count_file_type_tags(sql::Connection& c);
sql::SqlResult<std::int64_t> db_count_extension_registry(sql::Connection& c);
sql::SqlResult<std::int64_t> db_count_default_directory_exclusions(sql::Connection& c);
sql::SqlResult<std::int64_t> db_count_default_extension_exclusions(sql::Connection& c);
sql::SqlResult<std::int64_t> db_query_file_state_version(sql::Connection& c, std::int64_t file_id);
sql::SqlResult<std::array<std::int64_t, 3>> db_query_three_integers(sql::Connection& c, std::string_view sql,
                                                                    const sql::Value& a, const sql::Value& b);

}  // namespace tessaro_lib::db_ops
