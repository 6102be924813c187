/*
 * Counts active files per managed directory and per direct subfolder, by path and not by recorded
 * owner. Most of the work is a range search on the stored path key; rows without a key are read
 * one by one and matched in C++. The per-directory counts are cached with a connection of their
 * own, under one mutex, and recounted when SQLite reports a change. The drilldown is not cached
 * and opens a connection for each call.
 */
#include "db_ops/directory_stats.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "database/database.h"
#include "db_ops/directories.h"
#include "exclusion/exclusion_store.h"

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

}  // namespace

void reset_directory_counts_cache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.conn.reset();
  c.last.reset();
}

support::Result<std::vector<DirectoryCount>> count_directory_files(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto paths, sql::query_all<std::string>(conn, "SELECT path FROM scan_directories WHERE enabled = 1", {},
                                                        [](sql::Statement& s) { return s.get_text(0); }));
  std::vector<DirectoryCount> out;
  for (const auto& path : paths) {
    VX_TRY_ASSIGN(auto scope, normalize_directory_scope(path));
    // The first half counts a key equal to the directory itself and is switched off for the root;
    // the second counts the keys from prefix up to, but not including, upper_bound. INDEXED BY
    // makes the query fail if that index cannot be used, instead of falling back to a slow scan.
    VX_TRY_ASSIGN(
        auto n,
        sql::query_i64(conn,
                       "SELECT (SELECT COUNT(*) FROM files INDEXED BY idx_files_active_path_key\n"
                       "                     WHERE status='active' AND scoped_path_key=?1 AND ?1<>'/')\n"
                       "                  + (SELECT COUNT(*) FROM files INDEXED BY idx_files_active_path_key\n"
                       "                     WHERE status='active' AND scoped_path_key>=?2 AND scoped_path_key<?3)",
                       {scope.scope, scope.prefix, scope.upper_bound}));
    int64_t total = n;
    VX_TRY_ASSIGN(auto st, conn.prepare_cached("SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
                                               "             WHERE status='active' AND scoped_path_key IS NULL"));
    for (;;) {
      VX_TRY_ASSIGN(auto r, st->step());
      if (!r) break;
      VX_TRY_ASSIGN(auto p, st->get_text(0));
      std::string key = normalize_path_key(p);
      // Repeats the two SQL tests, equal or under the prefix, on a key computed now. Such rows are
      // read again for each directory.
      if (key == scope.scope || key.compare(0, scope.prefix.size(), scope.prefix) == 0) ++total;
    }
    // The count is returned as uint32_t, so a total above 4294967295 is an error and is not cut
    // down silently.
    if (total < 0 || total > 4294967295LL) return support::err("out of range integral type conversion attempted");
    out.push_back({path, static_cast<uint32_t>(total)});
  }
  return out;
}

support::Result<std::vector<DirectoryCount>> directory_file_counts() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (!c.conn) {
    VX_TRY_ASSIGN(auto opened, database::open_direct_connection());
    c.conn = std::move(opened);
    c.last.reset();
  }
  // Read before counting on purpose. If another connection commits in between, the newer counts
  // are kept under the older version, and the next call sees a different number and counts again.
  // The other order could keep stale counts.
  VX_TRY_ASSIGN(auto v, sql::query_i64(*c.conn, "PRAGMA data_version"));
  if (c.last && c.last->first == v) return c.last->second;
  // One transaction gives all directories the same view of the files table.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(*c.conn));
  VX_TRY_ASSIGN(auto counts, count_directory_files(*c.conn));
  VX_TRY(tx.commit());
  c.last = std::make_pair(v, counts);
  return counts;
}

support::Result<std::vector<DrilldownEntry>> drilldown_on(sql::Connection& conn, std::string_view parent) {
  std::string prefix(parent);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  // The closing slash keeps /a from matching /ab/x.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  VX_TRY_ASSIGN(auto scope, normalize_directory_scope(parent));
  VX_TRY_ASSIGN(auto st,
                conn.prepare_cached("SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
                                    "         WHERE status='active' AND scoped_path_key>=?1 AND scoped_path_key<?2\n"
                                    "         UNION ALL\n"
                                    "         SELECT path FROM files INDEXED BY idx_files_active_path_key\n"
                                    "         WHERE status='active' AND scoped_path_key IS NULL"));
  VX_TRY(st->bind_all({scope.prefix, scope.upper_bound}));
  std::map<std::string, uint32_t> subfolders;
  uint32_t loose = 0;
  for (;;) {
    VX_TRY_ASSIGN(auto r, st->step());
    if (!r) break;
    VX_TRY_ASSIGN(auto p, st->get_text(0));
    std::string path = p;
    std::replace(path.begin(), path.end(), '\\', '/');
    // Rows without a key come from anywhere in the library, so each path is tested here.
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // With parent /a, the path /a/b/c.txt leaves b/c.txt and counts for /a/b, while /a/x.txt has
    // no slash left and is a loose file. Deeper levels all add to the first folder.
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      ++loose;
    else
      ++subfolders[prefix + std::string(rest.substr(0, slash))];
  }
  std::vector<DrilldownEntry> out;
  for (auto& [k, v] : subfolders) out.push_back({k, v});
  if (loose > 0) out.push_back({"<LOOSE_FILES>", loose});
  // The map yields folders in path order and the stable sort keeps that order for equal counts.
  // Loose files were added last, so they follow folders with the same count.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

support::Result<std::vector<DrilldownEntry>> directory_drilldown_stats(std::string_view parent) {
  VX_TRY_ASSIGN(auto opened, database::open_direct_connection());
  return drilldown_on(opened, parent);
}

}  // namespace tessaro_lib::db_ops
