/*
 * Keeps a job's set of unreadable places small: a new range is dropped if an existing one covers
 * it, and a new subtree range first removes the ranges below it. Coverage is tested by climbing
 * from a key through its parents, so stored keys and looked-up keys must have the same normalized
 * form. The writers with their own transaction take the write lock, prove ownership of the job and
 * then change the set; replace_ranges_under_path leaves the first two to its caller.
 */
#include "scoped_recovery/incomplete_ranges.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scoped_recovery/checkpoint.h"
#include "utils/path_keys.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;

support::Result<std::string> range_key(const IncompleteRange& r) {
  std::string key = db_ops::normalize_path_key(r.path);
  if (r.scope_kind != "subtree") return key;
  auto trimmed = utils::path_utils::normalize_root_prefix(key);
  if (!trimmed || trimmed->empty()) return support::err("SCAN_SCOPE_EMPTY");
  return *trimmed;
}

support::Result<uint32_t> count_job_ranges(sql::Connection& c, int64_t job_id) {
  VX_TRY_ASSIGN(int64_t n, sql::query_i64(c, "SELECT COUNT(*) FROM scan_incomplete_ranges WHERE job_id=?1", {job_id}));
  if (n < 0 || n > 0xFFFFFFFFll) return support::err("range count out of range for u32");
  return static_cast<uint32_t>(n);
}

// Looks up the key itself and then its ancestors: for "/a/b/c" these are "/a/b", "/a" and "/". A
// file range on an ancestor is passed over, since it says nothing about what lies below. A key
// such as "c:/x" ends at "c:", which has no slash left.
support::Result<bool> range_is_covered(sql::Connection& c, int64_t job_id, std::string_view key_view, bool is_file) {
  VX_TRY_ASSIGN(auto st, c.prepare_cached("SELECT scope_kind FROM scan_incomplete_ranges WHERE job_id=?1 AND path_key=?2"));
  auto kind_at = [&](const std::string& k) -> support::Result<std::optional<std::string>> {
    // One cached statement serves the whole climb, and SQLite refuses new bindings on a stepped
    // statement until it is reset.
    st->reset();
    st->clear_bindings();
    VX_TRY(st->bind_all({job_id, k}));
    VX_TRY_ASSIGN(bool row, st->step());
    if (!row) {
      st->reset();
      return std::optional<std::string>();
    }
    VX_TRY_ASSIGN(std::string kind, st->get_text(0));
    st->reset();
    return std::optional<std::string>(std::move(kind));
  };
  std::string key(key_view);
  VX_TRY_ASSIGN(auto own, kind_at(key));
  if (own && (*own == "subtree" || is_file)) return true;
  for (;;) {
    const auto slash = key.rfind('/');
    if (slash == std::string::npos) return false;
    std::string parent = slash == 0 ? std::string("/") : key.substr(0, slash);
    if (parent == key) return false;
    key = std::move(parent);
    VX_TRY_ASSIGN(auto at, kind_at(key));
    if (at && *at == "subtree") return true;
  }
}

support::Result<bool> file_is_covered(sql::Connection& c, int64_t job_id, std::string_view path) {
  return range_is_covered(c, job_id, db_ops::normalize_path_key(path), true);
}

support::Result<uint32_t> replace_ranges_under_path(sql::Connection& c, int64_t job_id,
                                                    const std::vector<IncompleteRange>& ranges) {
  for (const auto& r : ranges) {
    VX_TRY_ASSIGN(std::string key, range_key(r));
    VX_TRY_ASSIGN(bool covered, range_is_covered(c, job_id, key, r.scope_kind == "file"));
    if (covered) continue;
    // Clears what the new range swallows: for "/a/b" the keys from "/a/b/" up to but not including
    // "/a/b0". If a job has just three file ranges, all below that folder, its count goes from 3
    // to 1.
    if (r.scope_kind == "subtree")
      VX_TRY(c.execute("DELETE FROM scan_incomplete_ranges WHERE job_id=?1 AND"
                       " path_key>=CASE WHEN ?2='/' THEN '/' ELSE ?2||'/' END"
                       " AND path_key<CASE WHEN ?2='/' THEN '0' ELSE ?2||'0' END",
                       {job_id, key}));
    // A file range landing on a taken key was already skipped as covered, so a subtree is not
    // narrowed back to a file. The conflict arises when a subtree range lands on a file range's
    // key; that row is then widened in place.
    VX_TRY(c.execute(
        "INSERT INTO scan_incomplete_ranges(job_id,path_key,path,scope_kind,failure_stage,reason_code,os_error_code)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7)"
        " ON CONFLICT(job_id,path_key) DO UPDATE SET scope_kind=excluded.scope_kind,"
        "failure_stage=excluded.failure_stage,reason_code=excluded.reason_code,os_error_code=excluded.os_error_code",
        {job_id, key, r.path, r.scope_kind, r.failure_stage, r.reason_code, r.os_error_code}));
  }
  return count_job_ranges(c, job_id);
}

namespace {
// The ranges in one IMMEDIATE transaction that first proves the writer still owns the job.
template <class Guard>
support::Result<uint32_t> record_guarded(sql::Connection& c, int64_t job_id, const std::vector<IncompleteRange>& ranges,
                                         Guard&& owns) {
  // IMMEDIATE takes the write lock before ownership is read, so no other connection can take the
  // job over between the proof and the commit.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY(owns());
  VX_TRY_ASSIGN(uint32_t n, replace_ranges_under_path(c, job_id, ranges));
  VX_TRY(tx.commit());
  return n;
}
}  // namespace

support::Result<uint32_t> record_scoped_ranges_tx(sql::Connection& c, const ScopedJobLease& lease,
                                                  const std::vector<IncompleteRange>& ranges) {
  return record_guarded(c, lease.job_id, ranges, [&]() -> support::Status {
    VX_TRY(load_leased_payload(c, lease));
    return {};
  });
}

support::Result<uint32_t> record_incomplete_ranges_tx(sql::Connection& c, const DirectoryScanClaim& claim,
                                                      const std::vector<IncompleteRange>& ranges) {
  return record_guarded(c, claim.job_id, ranges, [&] { return check_directory_claim(c, claim); });
}

// Ranges and marker go together: a marker kept without its ranges would present the walk as
// complete with its gaps forgotten. json_remove leaves a payload that has no marker as it is.
support::Status clear_walk_progress_tx(sql::Connection& c, const DirectoryScanClaim& claim) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY(check_directory_claim(c, claim));
  VX_TRY(c.execute("DELETE FROM scan_incomplete_ranges WHERE job_id=?1", {claim.job_id}));
  VX_TRY(c.execute("UPDATE scan_jobs SET payload_json=json_remove(payload_json,'$.completed_directory_walk') WHERE id=?1",
                   {claim.job_id}));
  return tx.commit();
}

}  // namespace tessaro_lib::scoped_recovery
