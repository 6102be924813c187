/*
 * Binds one key to a statement the caller prepared and maps the first row by column position, so
 * the template arguments must follow the column order of the SELECT texts in the header.
 */
#include "scanner/admission_reads.h"

namespace tessaro_lib::scanner {

namespace sql = support::sqlite;

sql::SqlResult<EnabledDirectory> read_enabled_directory(sql::Statement& st, int64_t dir_id) {
  return sql::statement_query_row<EnabledDirectory>(st, {dir_id}, [](sql::Statement& s) {
    return sql::read_row<EnabledDirectory, std::string, int64_t, std::optional<int64_t>>(s);
  });
}

sql::SqlResult<FileRowByPath> read_file_row_by_path(sql::Statement& st, const std::string& path) {
  return sql::statement_query_row<FileRowByPath>(st, {path}, [](sql::Statement& s) {
    // Four of the integers are size and times; the nullable directory id comes last.
    return sql::read_row<FileRowByPath, int64_t, int64_t, int64_t, int64_t, int64_t, bool, std::string,
                         std::optional<int64_t>>(s);
  });
}

sql::SqlResult<int64_t> read_file_state_version(sql::Statement& st, int64_t file_id) {
  return sql::statement_query_row<int64_t>(st, {file_id}, [](sql::Statement& s) { return s.get_i64(0); });
}

}  // namespace tessaro_lib::scanner
