/*
 * Keeps a scoped job inside its managed root and applies one set of ignore rules to what it scans
 * and what it removes. The scope check looks at the text first and then at the file system, one
 * path component at a time. A single-file job has no walk, so its file goes through the rules
 * here, using those of its parent directory. The same ScopedWalkContext is meant to serve the walk
 * and the cleanup after it, so both judge a path alike. The last two functions find the running
 * scoped job, if there is one, that already covers a path.
 */
#include "scanner/scan/scope_checks.h"

#include "platform/directory_enum.h"
#include "scanner/scan/walk.h"
#include "scoped_recovery/retry_jobs.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

const gitignore::GitignoreContext& ScopedWalkContext::ensure_rules(const std::string& dir) {
  // The first directory wins: a later call with another `dir` still gets the rules built first, so
  // one context must not be shared between jobs.
  if (!rules) rules = filter::build_scan_filter(dir);
  return *rules;
}

support::Status check_scope_path(platform::FileSystem& fs, std::string_view root_in, std::string_view scope_in) {
  VX_TRY(scoped_recovery::check_scope_inside_managed_root(root_in, scope_in));
  std::string root(root_in), scope(scope_in);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (scope.size() > 1 && scope.back() == '/') scope.pop_back();
  // The text check has already passed, so a scope no longer than the root can only be the root,
  // and comparing lengths is enough.
  if (scope.size() <= root.size()) return {};  // the root itself
  // Every component below the root, outermost first, the scope itself last.
  for (std::size_t at = root == "/" ? 1 : root.size() + 1; at <= scope.size();) {
    // With root "/a" and scope "/a/b/c", `at` starts at 3 and the loop tests "/a/b", then
    // "/a/b/c", and ends when `at` reaches 7.
    std::size_t cut = scope.find('/', at);
    if (cut == std::string::npos) cut = scope.size();
    // A doubled slash gives an empty component, which is skipped.
    if (cut > at) {
      auto st = fs.stat_no_follow(scope.substr(0, cut));
      if (std::holds_alternative<platform::OsError>(st)) return {};
      if (std::get<platform::EntryStat>(st).kind == platform::EntryKind::Symlink)
        return support::err("SCOPED_SUBTREE_OUTSIDE_MANAGED_ROOT|root=" + std::string(root_in) +
                            "|scope=" + std::string(scope_in));
    }
    at = cut + 1;
  }
  return {};
}

support::Result<bool> scoped_job_scans_file(sql::Connection& c, int64_t job_id) {
  VX_TRY_ASSIGN(int64_t v, sql::query_i64(c,
                                          "SELECT scope='file' OR COALESCE(json_extract(payload_json,'$.scan_as_file'),0)"
                                          " FROM scan_jobs WHERE id=?1",
                                          {job_id}));
  return v != 0;
}

// "/a/b/" gives "/a" and "/a" gives "/"; "/" itself and a name without a slash give none.
std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto i = path.rfind('/');
  if (i == std::string_view::npos || path == "/") return std::nullopt;
  return i == 0 ? std::string("/") : std::string(path.substr(0, i));
}

support::Result<ScopedFileCheck> check_scoped_file(ScopedWalkContext& ctx, const std::string& path) {
  auto parent = parent_directory(path);
  if (!parent) return support::err("SCAN_FILE_PARENT_MISSING");
  const auto& rules = ctx.ensure_rules(*parent);
  auto d = gitignore::match_path(rules, path, gitignore::IsDir::No);
  // Tested before `allowed`, so that rules which cannot be evaluated become a recorded range and
  // not a refusal of the file.
  if (d.evaluation_error) {
    RangeFailure r = io_unavailable_range(path, "rules");
    r.scope_kind = "file";
    r.reason_code = "GITIGNORE_UNAVAILABLE";
    return ScopedFileCheck{std::move(r)};
  }
  if (d.allowed) return ScopedFileCheck{ScopedFileItem{path}};
  return ScopedFileCheck{};
}

support::Status cleanup_scoped_missing(ScopedWalkContext& ctx, sql::Connection& c, platform::FileSystem& fs,
                                       const scoped_recovery::ScopedJobLease& lease,
                                       const scoped_recovery::ScopedCleanupScope& job, records::Checkpoint& cp) {
  VX_TRY_ASSIGN(bool as_file, scoped_job_scans_file(c, job.job_id));
  std::string dir = job.scope_path;
  if (as_file) {
    auto parent = parent_directory(job.scope_path);
    if (!parent) return support::err("SCAN_FILE_PARENT_MISSING");
    dir = *parent;
  }
  // After a walk in the same run this is the walk's rule set, whatever `dir` says; a run resumed
  // at its cleanup builds it here.
  const gitignore::GitignoreContext rules = ctx.ensure_rules(dir);
  return scoped_recovery::cleanup_missing_under_scope(c, fs, lease, job, cp, &rules);
}

support::Result<std::vector<RunningScopedJob>> running_scoped_jobs_for_dir(sql::Connection& c, int64_t dir_id) {
  return sql::query_all<RunningScopedJob>(
      c,
      "SELECT id, COALESCE(normalized_path, '') FROM scan_jobs WHERE dir_id = ?1 AND kind = 'scoped_subtree_resync' "
      "AND status = 'running' ORDER BY id",
      {dir_id}, [](sql::Statement& s) -> support::Result<RunningScopedJob> {
        VX_TRY_ASSIGN(auto row, (sql::read_columns<std::int64_t, std::string>(s)));
        return RunningScopedJob{std::get<0>(row), std::move(std::get<1>(row))};
      });
}

std::optional<int64_t> scoped_job_covering(const std::vector<RunningScopedJob>& jobs, std::string_view path) {
  for (const auto& j : jobs) {
    // A NULL path was read as an empty string, which names no scope to compare with.
    if (j.scope.empty()) continue;
    if (utils::path_utils::is_same_or_under(path, j.scope)) return j.job_id;
  }
  return std::nullopt;
}

}  // namespace tessaro_lib::scanner::scan
