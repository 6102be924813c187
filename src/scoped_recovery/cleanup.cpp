/*
 * Works through the active rows under a scope in pages ordered by path key and id, sorting the
 * rows of a page into removals and incomplete ranges. Ranges are committed first, in their own
 * transaction; the removals, the new cursor and the lease proof then share a second one. The
 * checkpoint is both input and output: its cursor says where to resume, and its generation and
 * proof owner decide whether the earlier walk still counts as proof. The loop finishes on an empty
 * page, on a scope covered by a range, or when the directory has moved to another generation.
 */
#include "scoped_recovery/cleanup.h"

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "database/exclusion_patterns.h"
#include "db_ops/files.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"
#include "platform/directory_enum.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/retry_jobs.h"
#include "utils/path_keys.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using utils::path_utils::DirectoryAccess;

namespace {

struct Candidate {
  int64_t id = 0;
  std::string path, status;
  int64_t state_version = 0;
  std::string key;
  int64_t device = 0;  // the one the file was seen on (0: not known)
};

// The pointer reaches into the page vector of the current round, so a removal must not outlive
// that page, and the page must not change while removals exist.
struct Removal {
  const Candidate* row;
  const char* reason;
};

// Ends the cleanup because the directory has moved to another generation. Deletions committed with
// earlier pages stay; the superseded flag tells this ending from a normal one.
support::Status supersede(sql::Connection& c, const ScopedJobLease& lease, records::Checkpoint& cp) {
  cp.phase = "finalize";
  cp.superseded = true;
  return save_scan_checkpoint_tx(c, lease, cp);
}

// Reads up to kCleanupPage rows after the cursor. Several rows can share one key, so what is left
// of the cursor's key is read first, by id, and the remaining room is filled from later keys: with
// 3 rows left on that key, the second query asks for 497.
support::Result<std::vector<Candidate>> load_page(sql::Connection& c, const ScopedCleanupScope& scope, bool file_scope,
                                                  const std::string& key, const std::string& lower,
                                                  const std::string& upper,
                                                  const std::optional<records::CheckpointCursor>& cursor) {
  // The explicit NULL test keeps rows that no job has stamped, because NULL != ?2 is not true in
  // SQL. INDEXED BY makes SQLite refuse the statement if the index cannot serve it, instead of
  // quietly choosing another plan.
  static const std::string base =
      "SELECT id, path, status, state_version, scoped_path_key, COALESCE(volume_serial_number, 0) FROM files"
      " INDEXED BY idx_files_active_scoped_path"
      " WHERE status = 'active' AND managed_dir_id = ?1"
      " AND (last_seen_scan_job_id IS NULL OR last_seen_scan_job_id != ?2)";
  auto map = [](sql::Statement& s) {
    return sql::read_row<Candidate, int64_t, std::string, std::string, int64_t, std::string, int64_t>(s);
  };
  std::vector<Candidate> out;
  auto range = [&](bool inclusive_from_lower, const std::string& from, int64_t limit) -> support::Status {
    VX_TRY_ASSIGN(auto rows, sql::query_all<Candidate>(
                                 c,
                                 base + (inclusive_from_lower ? " AND scoped_path_key >= ?3" : " AND scoped_path_key > ?3") +
                                     " AND scoped_path_key < ?4 ORDER BY scoped_path_key, id LIMIT ?5",
                                 {scope.dir_id, scope.job_id, from, upper, limit}, map));
    out.insert(out.end(), rows.begin(), rows.end());
    return {};
  };
  if (key == "/" && !cursor) {
    VX_TRY(range(true, lower, kCleanupPage));
    return out;
  }
  const std::string eq_key = cursor ? cursor->scoped_path_key : key;
  const int64_t eq_id = cursor ? cursor->file_id : std::numeric_limits<int64_t>::min();
  VX_TRY_ASSIGN(out, sql::query_all<Candidate>(c, base + " AND scoped_path_key = ?3 AND id > ?4 ORDER BY id LIMIT ?5",
                                               {scope.dir_id, scope.job_id, eq_key, eq_id, kCleanupPage}, map));
  if (file_scope || static_cast<int64_t>(out.size()) >= kCleanupPage) return out;
  const int64_t rest = kCleanupPage - static_cast<int64_t>(out.size());
  // A cursor still on the scope's own key sorts before lower ("/a/b" against "/a/b/"), so the rows
  // below start at lower itself. A cursor further in continues strictly after its key, which the
  // equality query has just used up.
  if (!cursor || cursor->scoped_path_key < lower)
    VX_TRY(range(true, lower, rest));
  else
    VX_TRY(range(false, cursor->scoped_path_key, rest));
  return out;
}

}  // namespace

// A disabled or re-rooted directory is an error, while a changed generation is just false, so the
// caller can fail in one case and finish as superseded in the other. Paths are compared as keys,
// so two spellings with the same key count as one root.
support::Result<bool> check_directory_current(sql::Connection& c, int64_t dir_id, const std::string& root_path,
                                              bool compare_generation, int64_t generation) {
  struct Row {
    std::string path;
    int64_t generation = 0;
    bool enabled = false;
  };
  VX_TRY_ASSIGN(Row row, sql::connection_query_row<Row>(
                             c, "SELECT path,current_generation,enabled FROM scan_directories WHERE id=?1", {dir_id},
                             [](sql::Statement& s) { return sql::read_row<Row, std::string, int64_t, bool>(s); }));
  if (!row.enabled || scope_path_key(row.path) != scope_path_key(root_path))
    return support::err("SCAN_DIRECTORY_NOT_FOUND_OR_BUSY");
  return !compare_generation || row.generation == generation;
}

support::Status cleanup_missing_under_scope(sql::Connection& c, platform::FileSystem& fs, const ScopedJobLease& lease,
                                            const ScopedCleanupScope& scope, records::Checkpoint& cp,
                                            const scanner::gitignore::GitignoreContext* rules) {
  VX_TRY_ASSIGN(bool current, check_directory_current(c, scope.dir_id, scope.root_path, cp.scan_generation.has_value(),
                                                      cp.scan_generation.value_or(0)));
  if (!current) return supersede(c, lease, cp);
  // Must be worked out before the generation is filled in below: a checkpoint that came without
  // one has no walk tied to a generation, so its rows need a fresh probe. The same goes for a
  // proof held by another lease owner.
  const bool reprobe = !(cp.scan_generation && cp.proof_owner && *cp.proof_owner == lease.lease_owner);
  if (!cp.scan_generation) {
    VX_TRY_ASSIGN(int64_t g, sql::query_i64(c, "SELECT current_generation FROM scan_directories WHERE id=?1", {scope.dir_id}));
    cp.scan_generation = g;
  }
  // Pages select by scoped_path_key, and a row where it is NULL matches no comparison, so keys are
  // filled in before the first page is read.
  VX_TRY(db_ops::backfill_scoped_path_keys(c, scope.dir_id, db_ops::kActivePathKeyBatch));
  auto key_opt = utils::path_utils::normalize_root_prefix(db_ops::normalize_path_key(scope.scope_path));
  if (!key_opt || key_opt->empty()) return support::err("SCAN_SCOPE_EMPTY");
  const std::string key = *key_opt;
  // The half-open range from lower to upper holds the keys below the scope, because '0' is the
  // character right after '/'. For "/a/b" it runs from "/a/b/" to "/a/b0": "/a/b/c" is inside,
  // "/a/bc" and "/a/b" itself are not.
  const std::string lower = key == "/" ? "/" : key + "/";
  const std::string upper = key == "/" ? "0" : key + "0";
  VX_TRY_ASSIGN(auto job_scope, sql::connection_query_row<std::optional<std::string>>(
                                    c, "SELECT scope FROM scan_jobs WHERE id=?1", {scope.job_id},
                                    [](sql::Statement& s) { return s.get_opt_text(0); }));
  const bool file_scope = job_scope.value_or("subtree") == "file";
  const std::string scope_kind = job_scope.value_or("subtree");

  // A scope the rules leave out (see the probe) holds nothing to look at: its rows go as excluded.
  const bool left_out =
      !utils::path_utils::check_exclusion(scope.scope_path, utils::path_utils::PathKind::Directory).allowed;
  const utils::path_utils::SeenOnVolume seen = [&c, dir = scope.dir_id](uint64_t device) {
    return db_ops::files_seen_on_volume(c, dir, device);
  };
  // The count returned is the job's total, so errors is set and not added to. It is saved with the
  // next checkpoint write.
  auto record = [&](std::vector<IncompleteRange> ranges) -> support::Status {
    VX_TRY_ASSIGN(uint32_t n, record_scoped_ranges_tx(c, lease, ranges));
    cp.stats.errors = n;
    return {};
  };

  for (;;) {
    VX_TRY_ASSIGN(bool still, check_directory_current(c, scope.dir_id, scope.root_path, true, *cp.scan_generation));
    if (!still) return supersede(c, lease, cp);
    // Passing true accepts a range of either kind on the scope's own key. This is also the exit
    // for the scope and root probes below, which record a range for the whole scope and go round
    // again.
    VX_TRY_ASSIGN(bool scope_covered, range_is_covered(c, scope.job_id, key, true));
    if (scope_covered) {
      cp.phase = "finalize";
      return save_scan_checkpoint_tx(c, lease, cp);
    }
    if (cp.confirmed_missing && !left_out) {
      auto access = utils::path_utils::probe_directory_access(fs, scope.scope_path, scope.root_path, std::nullopt, seen);
      if (auto* e = std::get_if<std::error_code>(&access)) {
        VX_TRY(record({io_error_range(scope.scope_path, scope_kind, "cleanup_missing_probe", e->value())}));
        continue;
      }
      if (std::get<DirectoryAccess>(access) == DirectoryAccess::Present) {
        VX_TRY(record({IncompleteRange{scope.scope_path, scope_kind, "scope_restored", "SCAN_CHECKPOINT_STALE", std::nullopt}}));
        continue;
      }
    } else if (reprobe) {
      auto access = utils::path_utils::probe_directory_access(fs, scope.root_path, scope.root_path, std::nullopt, seen);
      if (auto* e = std::get_if<std::error_code>(&access)) {
        VX_TRY(record({io_error_range(scope.scope_path, scope_kind, "cleanup_root_probe", e->value())}));
        continue;
      }
    }
    VX_TRY_ASSIGN(auto page, load_page(c, scope, file_scope, key, lower, upper, cp.cursor));
    std::vector<Removal> removals;
    std::vector<IncompleteRange> ranges;
    // A job without any recorded range covers nothing: the per-ancestor look-ups are skipped.
    VX_TRY_ASSIGN(uint32_t range_count, count_job_ranges(c, scope.job_id));
    bool any_range = range_count > 0;
    for (const auto& row : page) {
      VX_TRY_ASSIGN(bool covered, any_range ? range_is_covered(c, scope.job_id, row.key, true) : false);
      if (covered) continue;
      if (left_out) {
        removals.push_back({&row, "excluded"});
        continue;
      }
      // Rules come before the row's probe, so a file they refuse is removed as excluded even if it
      // still exists on disk. A rule that cannot be evaluated proves nothing, and the row stays
      // active.
      if (rules) {
        auto d = scanner::gitignore::match_path(*rules, row.path, scanner::gitignore::IsDir::No);
        if (d.evaluation_error) {
          ranges.push_back({row.path, "file", "cleanup_rules", "GITIGNORE_UNAVAILABLE", std::nullopt});
          continue;
        }
        if (!d.allowed) {
          removals.push_back({&row, "excluded"});
          continue;
        }
      }
      const auto device = static_cast<uint64_t>(row.device);
      if (reprobe) {
        auto access = utils::path_utils::probe_directory_access(fs, row.path, scope.root_path, device);
        if (auto* e = std::get_if<std::error_code>(&access))
          ranges.push_back(io_error_range(row.path, "file", "cleanup_probe", e->value()));
        else if (std::get<DirectoryAccess>(access) == DirectoryAccess::Present)
          ranges.push_back({row.path, "file", "cleanup_revalidation", "SCAN_CHECKPOINT_STALE", std::nullopt});
        else
          removals.push_back({&row, "physical_missing"});
        continue;
      }
      // Unseen below a drive that is unplugged from its mount point in the folder proves nothing.
      if (platform::on_away_volume(fs, row.path, scope.root_path, device)) {
        ranges.push_back(io_error_range(row.path, "file", "cleanup_probe", ENOENT));
        continue;
      }
      removals.push_back({&row, "physical_missing"});
    }
    // Written before the page's transaction opens, because recording begins a transaction of its
    // own and SQLite does not nest BEGIN. If the page then fails, these ranges stay and a later
    // run of the job skips the rows they cover.
    if (!ranges.empty()) VX_TRY(record(std::move(ranges)));

    // The page whole or not at all: removals, cursor and lease proof in one transaction.
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
    // The payload itself is not used, just the error when the lease is gone. With the write lock
    // held, no other connection can change lease or generation before the commit.
    VX_TRY(load_leased_payload(c, lease));
    VX_TRY_ASSIGN(bool now_current, check_directory_current(c, scope.dir_id, scope.root_path, true, *cp.scan_generation));
    if (!now_current || page.empty()) {
      cp.phase = "finalize";
      if (!now_current) cp.superseded = true;
      VX_TRY(write_scan_checkpoint(c, lease, cp));
      return tx.commit();
    }
    const int64_t now = now_secs();
    VX_TRY_ASSIGN(range_count, count_job_ranges(c, scope.job_id));  // this page may have added some
    any_range = range_count > 0;
    for (const auto& r : removals) {
      if (!path_is_within(r.row->path, scope.scope_path)) continue;
      VX_TRY_ASSIGN(bool covered, any_range ? range_is_covered(c, scope.job_id, r.row->key, true) : false);
      if (covered) continue;
      VX_TRY(db_ops::mark_file_deleted(c, r.row->id, scope.dir_id, r.reason, kCleanupSource, now, r.row->status,
                                       r.row->state_version));
    }
    // The cursor moves past the whole page, including skipped rows that stay active; otherwise
    // they would be loaded again without end. With 1200 rows the pages hold 500, 500 and 200, and
    // a fourth, empty one finishes the cleanup.
    cp.cursor = records::CheckpointCursor{page.back().key, page.back().id};
    VX_TRY(write_scan_checkpoint(c, lease, cp));
    VX_TRY(tx.commit());
  }
}

}  // namespace tessaro_lib::scoped_recovery
