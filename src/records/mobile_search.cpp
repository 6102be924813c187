/*
 * Looks up a file's state_version through a bound id and normalizes path separators, two helpers
 * that share no state.
 */
#include "records/mobile_search.h"

namespace tessaro_lib::records {

support::Result<std::int64_t> read_file_state_version(support::sqlite::Connection& conn, std::int64_t file_id) {
  return support::sqlite::query_i64(conn, "SELECT state_version FROM files WHERE id=?", {file_id});
}

}  // namespace tessaro_lib::records

namespace tessaro_lib::mobile_search {

std::string forward_slash_path(std::string_view path) {
  // Sized up front, since each byte is replaced by exactly one byte.
  std::string out(path.size(), '\0');
  for (std::size_t i = 0; i < path.size(); ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  return out;
}

}  // namespace tessaro_lib::mobile_search
