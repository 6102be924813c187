#include "scanner/watcher/statements.h"

namespace tessaro_lib::scanner::watcher {

namespace sql = support::sqlite;

sql::SqlResult<std::tuple<std::optional<int64_t>, int64_t>> read_active_scan(sql::Statement& st, int64_t dir_id) {
  return sql::statement_query_row<std::tuple<std::optional<int64_t>, int64_t>>(
      st, {dir_id}, [](sql::Statement& s) { return sql::read_columns<std::optional<int64_t>, int64_t>(s); });
}

sql::SqlResult<std::tuple<int64_t, std::string, int64_t>> read_active_file_by_path(sql::Statement& st,
                                                                                  const std::string& path) {
  return sql::statement_query_row<std::tuple<int64_t, std::string, int64_t>>(
      st, {path}, [](sql::Statement& s) { return sql::read_columns<int64_t, std::string, int64_t>(s); });
}

sql::SqlResult<int64_t> active_file_exists(sql::Statement& st, const std::string& path) {
  return sql::statement_query_row<int64_t>(st, {path}, [](sql::Statement& s) { return s.get_i64(0); });
}

sql::SqlResult<int64_t> read_current_generation(sql::Statement& st, int64_t dir_id) {
  return sql::statement_query_row<int64_t>(st, {dir_id}, [](sql::Statement& s) { return s.get_i64(0); });
}

sql::SqlResult<int64_t> read_active_scan_job_id(sql::Statement& st, int64_t dir_id) {
  return sql::statement_query_row<int64_t>(st, {dir_id}, [](sql::Statement& s) { return s.get_i64(0); });
}

}  // namespace tessaro_lib::scanner::watcher
