#include "db_ops/directory_stats.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "database/database.h"
#include "db_ops/directories.h"
#include "exclusion/exclusion_store.h"
#include "utils/path_utils.h"

namespace tessaro_lib::db_ops {
namespace sql = support::sqlite;

namespace {

struct CountsCache {
  std::mutex mu;
  std::optional<sql::Connection> conn;
  std::optional<std::pair<int64_t, std::vector<DirectoryCount>>> last;
};
CountsCache& cache() {
  static CountsCache c;
  return c;
}

support::Error db_err(const sql::DbError& e) { return support::err(e.display()); }

}  // namespace

void reset_directory_counts_cache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.conn.reset();
  c.last.reset();
}

support::Result<std::vector<DirectoryCount>> count_directory_files(sql::Connection& conn) {
  auto paths = sql::query_all<std::string>(conn, "SELECT path FROM scan_directories WHERE enabled = 1", {},
                                           [](sql::Statement& s) { return s.get_text(0); });
  if (!paths) return db_err(paths.error());
  std::vector<DirectoryCount> out;
  for (const auto& path : *paths) {
    VX_TRY_ASSIGN(auto scope, normalize_directory_scope(path));
    auto n = sql::query_i64(
        conn,
        "SELECT (SELECT COUNT(*) FROM files INDEXED BY idx_files_active_path_key\n"
        "                     WHERE status='active' AND scoped_path_key=?1 AND ?1<>'/')\n"
        "                  + (SELECT COUNT(*) FROM files INDEXED BY idx_files_active_path_key\n"
        "                     WHERE status='active' AND scoped_path_key>=?2 AND scoped_path_key<?3)",
        {scope.scope, scope.prefix, scope.upper_bound});
    if (!n) return db_err(n.error());
    int64_t total = *n;
    auto st = conn.prepare_cached(
        "SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
        "             WHERE status='active' AND scoped_path_key IS NULL");
    if (!st) return db_err(st.error());
    for (;;) {
      auto r = (*st)->step();
      if (!r) return db_err(r.error());
      if (!*r) break;
      auto p = (*st)->get_text(0);
      if (!p) return db_err(p.error());
      std::string key = normalize_path_key(*p);
      if (key == scope.scope || key.compare(0, scope.prefix.size(), scope.prefix) == 0) ++total;
    }
    if (total < 0 || total > 4294967295LL) return support::err("out of range integral type conversion attempted");
    out.push_back({path, static_cast<uint32_t>(total)});
  }
  return out;
}

support::Result<std::vector<DirectoryCount>> directory_file_counts() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (!c.conn) {
    auto opened = database::open_direct_connection();
    if (!opened) return db_err(opened.error());
    c.conn = std::move(opened).value();
    c.last.reset();
  }
  auto v = sql::query_i64(*c.conn, "PRAGMA data_version");
  if (!v) return db_err(v.error());
  if (c.last && c.last->first == *v) return c.last->second;
  auto begun = c.conn->execute("BEGIN");
  if (!begun) return db_err(begun.error());
  auto counts = count_directory_files(*c.conn);
  if (!counts.ok()) {
    (void)c.conn->execute("ROLLBACK");
    return counts;
  }
  auto commit = c.conn->execute("COMMIT");
  if (!commit) {
    if (!c.conn->is_autocommit()) (void)c.conn->execute("ROLLBACK");
    return db_err(commit.error());
  }
  c.last = std::make_pair(*v, counts.value());
  return counts;
}

support::Result<std::vector<DrilldownEntry>> drilldown_on(sql::Connection& conn, std::string_view parent) {
  std::string prefix = utils::path_utils::slash_separators(parent);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  VX_TRY_ASSIGN(auto scope, normalize_directory_scope(parent));
  auto st = conn.prepare_cached(
      "SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
      "         WHERE status='active' AND scoped_path_key>=?1 AND scoped_path_key<?2\n"
      "         UNION ALL\n"
      "         SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
      "         WHERE status='active' AND scoped_path_key IS NULL");
  if (!st) return db_err(st.error());
  auto b = (*st)->bind_all({scope.prefix, scope.upper_bound});
  if (!b) return db_err(b.error());
  std::map<std::string, uint32_t> subfolders;
  uint32_t loose = 0;
  for (;;) {
    auto r = (*st)->step();
    if (!r) return db_err(r.error());
    if (!*r) break;
    auto p = (*st)->get_text(0);
    if (!p) return db_err(p.error());
    const std::string path = utils::path_utils::slash_separators(*p);
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      ++loose;
    else
      ++subfolders[prefix + std::string(rest.substr(0, slash))];
  }
  std::vector<DrilldownEntry> out;
  for (auto& [k, v] : subfolders) out.push_back({k, v});
  if (loose > 0) out.push_back({"<LOOSE_FILES>", loose});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

support::Result<std::vector<DrilldownEntry>> directory_drilldown_stats(std::string_view parent) {
  auto opened = database::open_direct_connection();
  if (!opened) return db_err(opened.error());
  return drilldown_on(*opened, parent);
}

}  // namespace tessaro_lib::db_ops
