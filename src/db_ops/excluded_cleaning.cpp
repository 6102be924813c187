/*
 * Finds active file rows that the ignore rules reject and marks them deleted. Both cleaning
 * functions gather candidates through evaluate, one from a single query over the active rows, the
 * other from the paged visitors below, and pass them to block_excluded_files, which writes them in
 * one transaction. A candidate keeps the state_version it was read with, so a row that changed
 * before the write is skipped, not deleted. A failed rule evaluation travels along as a carried
 * error and is returned only after the sound candidates are committed.
 */
#include "db_ops/excluded_cleaning.h"

#include <limits>
#include <set>

#include "db_ops/directories.h"
#include "database/exclusion_patterns.h"
#include "db_ops/files.h"
#include "exclusion/exclusion_store.h"
#include "support/log.h"
#include "utils/path_utils.h"
#include "support/text.h"

namespace tessaro_lib::db_ops {
namespace sql = support::sqlite;
namespace gi = scanner::gitignore;

namespace {

void evaluate(const gi::GitignoreContext& filter, const std::string& path, const std::string& status, int64_t id,
              int64_t version, std::vector<ExclusionCandidate>& out, std::optional<std::string>& carried) {
  auto d = gi::match_path(filter, path, gi::IsDir::Unknown);
  // Tested before `allowed`: a path whose rules could not be evaluated never becomes a candidate,
  // so an unreadable rule cannot delete a file. Only the first such error is kept.
  if (d.evaluation_error) {
    if (!carried) carried = "GITIGNORE_UNAVAILABLE";
  } else if (!d.allowed) {
    out.push_back({path, status, id, version});
  }
}

}  // namespace

support::Result<int64_t> clean_excluded_files(sql::Connection& conn) {
  auto filter = scanner::filter::build_scan_filter(std::nullopt);
  VX_TRY_ASSIGN(auto rows, sql::query_all<ExclusionCandidate>(
                               conn, "SELECT id, path, status, state_version FROM files WHERE status = 'active'", {},
                               [](sql::Statement& s) -> sql::SqlResult<ExclusionCandidate> {
                                 ExclusionCandidate c;
                                 VX_TRY_ASSIGN(auto id, s.get_i64(0));
                                 VX_TRY_ASSIGN(auto p, s.get_text(1));
                                 VX_TRY_ASSIGN(auto st, s.get_text(2));
                                 VX_TRY_ASSIGN(auto v, s.get_i64(3));
                                 // The braces follow the struct's field order, not the column
                                 // order; the two integers would swap without a compile error.
                                 return ExclusionCandidate{p, st, id, v};
                               }));
  std::vector<ExclusionCandidate> candidates;
  std::optional<std::string> carried;
  for (const auto& r : rows) evaluate(filter, r.path, r.status, r.file_id, r.state_version, candidates, carried);
  return block_excluded_files(conn, candidates, carried);
}

support::Result<int64_t> clean_excluded_files_in_scope(sql::Connection& conn, int64_t dir_id,
                                                       std::string_view scope_path,
                                                       const gi::GitignoreContext& filter) {
  const std::string scope = support::text::utf8_lossy(scope_path);
  std::vector<ExclusionCandidate> candidates;
  std::optional<std::string> carried;
  auto visited = scanner::scan::visit_scope_files(
      conn, dir_id, scope, [&](const std::vector<scanner::scan::ScopeFileRow>& page) -> support::Status {
        // Rows are selected by path key, so the stored path itself is tested against the scope
        // before the rules are applied.
        for (const auto& r : page)
          if (utils::path_utils::is_same_or_under(r.path, scope))
            evaluate(filter, r.path, r.status, r.id, r.state_version, candidates, carried);
        return {};
      });
  // An error while paging drops the candidates gathered so far, and nothing is marked.
  if (!visited.ok()) return support::err(visited.error());
  return block_excluded_files(conn, candidates, carried);
}

// Returns how many rows were really marked, which can be fewer than the candidates. With a carried
// error the caller gets that error even though the marks were committed: 3 good candidates and one
// failed evaluation leave 3 rows deleted and an error result.
support::Result<int64_t> block_excluded_files(sql::Connection& conn, const std::vector<ExclusionCandidate>& candidates,
                                              const std::optional<std::string>& carried_error,
                                              const support::Clock& clock) {
  if (candidates.empty()) {
    if (carried_error) return support::err(*carried_error);
    return int64_t{0};
  }
  VX_INFO("tessaro_lib::db_ops", "[DB] clean_excluded_files: Found {} files to block, queuing them into FTS...",
          candidates.size());
  int64_t now = clock.unix_time_secs();
  // Taking the write lock up front keeps the owner look-ups and the marks on one state of the
  // database.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  int64_t count = 0;
  for (const auto& c : candidates) {
    VX_TRY_ASSIGN(auto owner, find_owning_directory(conn, c.path));
    // The delete task needs a directory id, so a file that no managed directory owns stays active.
    if (!owner) continue;
    VX_TRY_ASSIGN(bool marked, mark_file_deleted(conn, c.file_id, owner->first, "excluded", "system", now, c.status,
                                                 c.state_version));
    // False means the status or version no longer matched, so the row was left alone.
    if (marked) ++count;
  }
  VX_TRY(tx.commit());
  if (carried_error) return support::err(*carried_error);
  return count;
}

}  // namespace tessaro_lib::db_ops

namespace tessaro_lib::scanner::scan {
namespace sql = support::sqlite;

namespace {

// The text stops inside the WHERE clause; callers append their key conditions, numbered from ?3.
// Binding ?2 as null switches the scan job condition off. INDEXED BY makes the statement fail if
// the index is missing instead of falling back to a table scan.
const std::string& scope_page_head() {
  static const std::string& q = *new std::string(
      "SELECT id, path, status, state_version, scoped_path_key\n    FROM files INDEXED BY idx_files_active_scoped_path\n"
      "    WHERE status = 'active' AND managed_dir_id = ?1\n"
      "      AND (?2 IS NULL OR last_seen_scan_job_id IS NULL OR last_seen_scan_job_id != ?2)");
  return q;
}

sql::SqlResult<std::pair<ScopeFileRow, std::string>> read_scope_row(sql::Statement& s) {
  VX_TRY_ASSIGN(auto row, (sql::read_columns<int64_t, std::string, std::string, int64_t, std::optional<std::string>>(s)));
  auto& [id, path, status, version, key] = row;
  return std::make_pair(ScopeFileRow{id, std::move(path), std::move(status), version}, key.value_or(""));
}

// The active files of one exact key, paged by id.
support::Status visit_exact_key(sql::Connection& conn, int64_t dir_id, const std::string& key,
                                const std::function<support::Status(const std::vector<ScopeFileRow>&)>& visitor) {
  int64_t last_id = std::numeric_limits<int64_t>::min();
  for (;;) {
    VX_TRY_ASSIGN(auto page, sql::query_all<std::pair<ScopeFileRow, std::string>>(
                                 conn, scope_page_head() + " AND scoped_path_key = ?3 AND id > ?4 ORDER BY id LIMIT 500",
                                 {dir_id, nullptr, key, last_id}, read_scope_row));
    if (page.empty()) return {};
    std::vector<ScopeFileRow> rows;
    for (auto& [r, k] : page) rows.push_back(r);
    // Resuming after the last id, not at an offset, keeps the next page right even if the visitor
    // makes rows of this one inactive.
    last_id = rows.back().id;
    VX_TRY(visitor(rows));
    // A short page is the last: 1,200 rows come as 500, 500 and 200. Exactly 500 rows cost one
    // more query, which returns empty.
    if (page.size() < 500) return {};
  }
}

}  // namespace

support::Status visit_path_files(sql::Connection& conn, int64_t dir_id, const std::vector<std::string>& paths,
                                 const std::function<support::Status(const std::vector<ScopeFileRow>&)>& visitor) {
  std::set<std::string> keys;
  for (const auto& p : paths) {
    auto scope = db_ops::normalize_directory_scope(p);
    // A path that cannot be normalized is skipped without an error.
    if (scope.ok() && !scope->scope.empty()) keys.insert(scope->scope);
  }
  for (const auto& k : keys) VX_TRY(visit_exact_key(conn, dir_id, k, visitor));
  return {};
}

support::Status visit_scope_files(sql::Connection& conn, int64_t dir_id, std::string_view scope_path,
                                  const std::function<support::Status(const std::vector<ScopeFileRow>&)>& visitor) {
  if (utils::path_utils::normalize_root_prefix(scope_path) == std::nullopt)
    return support::err("Scoped subtree path cannot be empty");
  // Must come before the queries: a row with a null key matches neither the equality nor the range
  // and would be missed.
  VX_TRY(db_ops::backfill_scoped_path_keys(conn, dir_id, db_ops::kActivePathKeyBatch));
  VX_TRY_ASSIGN(auto scope, db_ops::normalize_directory_scope(scope_path));
  const std::string& base = scope_page_head();
  const auto& map = read_scope_row;
  // The scope's own key, paged by id.
  VX_TRY(visit_exact_key(conn, dir_id, scope.scope, visitor));
  // The key range, paged by (key, id).
  std::string last_key = scope.prefix;
  // Together with last_key at the prefix, this lets the first page include a row whose key equals
  // the prefix.
  int64_t last_id = -1;
  for (;;) {
    VX_TRY_ASSIGN(auto page, sql::query_all<std::pair<ScopeFileRow, std::string>>(
                                 conn,
                                 base + " AND scoped_path_key >= ?3 AND scoped_path_key < ?4 AND (scoped_path_key > ?5 "
                                        "OR (scoped_path_key = ?5 "
                                        "AND id > ?6)) ORDER BY scoped_path_key, id LIMIT 500",
                                 {dir_id, nullptr, scope.prefix, scope.upper_bound, last_key, last_id}, map));
    if (page.empty()) break;
    std::vector<ScopeFileRow> rows;
    for (auto& [r, k] : page) rows.push_back(r);
    // Both halves of the cursor are needed because rows may share a key: after a page ending at
    // key K, id 40, the next starts with K's ids above 40, then goes on to larger keys.
    last_key = page.back().second;
    last_id = page.back().first.id;
    VX_TRY(visitor(rows));
    if (page.size() < 500) break;
  }
  return {};
}

}  // namespace tessaro_lib::scanner::scan
