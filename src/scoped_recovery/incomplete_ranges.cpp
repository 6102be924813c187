#include "scoped_recovery/incomplete_ranges.h"

#include <string>
#include <vector>

#include "db_ops/directories.h"

namespace tessaro_lib::scoped_recovery {

support::Result<bool> path_in_incomplete_range(support::sqlite::Connection& c, int64_t job_id, std::string_view path) {
  namespace sql = support::sqlite;
  const std::string key = db_ops::normalize_path_key(path);
  auto exact = sql::query_bool(c, "SELECT EXISTS(SELECT 1 FROM scan_incomplete_ranges WHERE job_id = ?1 AND path_key = ?2)",
                               {job_id, key});
  if (!exact.ok()) return support::err(exact.error());
  if (*exact) return true;
  // Ancestors: every prefix that ends just before a separator.
  for (std::size_t pos = key.rfind('/'); pos != std::string::npos && pos > 0; pos = key.rfind('/', pos - 1)) {
    auto hit = sql::query_bool(c,
                               "SELECT EXISTS(SELECT 1 FROM scan_incomplete_ranges WHERE job_id = ?1 AND path_key = ?2 "
                               "AND scope_kind = 'subtree')",
                               {job_id, key.substr(0, pos)});
    if (!hit.ok()) return support::err(hit.error());
    if (*hit) return true;
  }
  return false;
}

}  // namespace tessaro_lib::scoped_recovery
