// Keeping the result true while its selected files are deleted: listing, removal, recount and
// the settlement of an interrupted delete.
#include <algorithm>
#include <tuple>

#include "db_ops/sql_helpers.h"
#include "duplicate_cache/duplicate_cache.h"

namespace tessaro_lib::duplicate_cache {

namespace {

// Never returns success: a result that was dropped cleanly still reports kResultInvalidated, and a
// failed drop reports the prefix followed by the database's cause.
Status drop_result(sql::Connection& conn, std::int64_t result_id) {
  auto st = invalidate_active_run(conn, result_id);
  if (st.ok()) return support::err(kResultInvalidated);
  return support::err(kInvalidationFailed + st.error());
}

}  // namespace

// Pages by file id: pass the last file_id of one page as after_file_id for the next, so rows
// deleted in between do not shift the following page. The subquery finds the group's first member
// without a selection, and the LEFT JOIN still returns the candidate when there is none.
// with_keep_path governs only keep_path; the columns behind kept are read either way.
Result<std::vector<DeleteCandidate>> list_selected_for_delete(sql::Connection& conn, std::int64_t result_id,
                                                              std::int64_t after_file_id, std::int64_t limit,
                                                              bool with_keep_path) {
  VX_TRY(require_active_run(conn, result_id));
  // A limit of 0 or less becomes 1, and 1000 becomes 200.
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  return sql::query_all<DeleteCandidate>(
      conn,
      "SELECT f.file_id, f.state_version, CASE WHEN ?4 THEN k.path END, f.path, f.file_stamp, "
      "k.file_id, k.path, k.state_version, k.file_stamp "
      "FROM duplicate_files f JOIN duplicate_selections s ON s.run_id=f.run_id AND s.file_id=f.file_id "
      "LEFT JOIN duplicate_files k ON k.run_id=f.run_id AND k.file_id=(SELECT u.file_id FROM duplicate_files u "
      "WHERE u.run_id=f.run_id AND u.group_hash=f.group_hash AND NOT EXISTS (SELECT 1 FROM duplicate_selections x "
      "WHERE x.run_id=u.run_id AND x.file_id=u.file_id) ORDER BY u.ordinal, u.file_id LIMIT 1) "
      "WHERE f.run_id=?1 AND f.file_id>?2 ORDER BY f.file_id LIMIT ?3",
      {result_id, after_file_id, limit, with_keep_path}, [](sql::Statement& s) -> sql::SqlResult<DeleteCandidate> {
        DeleteCandidate c;
        VX_TRY_ASSIGN(std::tie(c.file_id, c.state_version, c.keep_path, c.path, c.file_stamp),
                      (sql::read_columns<std::int64_t, std::int64_t, std::optional<std::string>, std::string,
                                         std::optional<std::int64_t>>(s)));
        // A null id here means the join found no unselected member, so kept stays empty and the
        // remaining columns are not read.
        VX_TRY_ASSIGN(auto kept_id, s.get_opt_i64(5));
        if (kept_id) {
          VX_TRY_ASSIGN(auto path, s.get_text(6));
          VX_TRY_ASSIGN(auto version, s.get_i64(7));
          VX_TRY_ASSIGN(auto stamp, s.get_opt_i64(8));
          c.kept = RecordedMember{*kept_id, std::move(path), version, std::move(stamp)};
        }
        return c;
      });
}

// Takes the files out of the result and the hash cache and corrects their groups in one
// transaction. The run's own totals and the revision counters are not touched here; recount_run
// brings them up to date. An empty list succeeds without checking that the run is active.
Status remove_deleted_files(sql::Connection& conn, std::int64_t result_id, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // Immediate takes the write lock at once, so no other connection can replace the active run
  // between the check and the deletes.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(require_active_run(conn, result_id));
  const std::string list = "(" + db_ops::sql_placeholders(ids.size()) + ")";
  sql::Params with_run{result_id};
  // The run id must come first, then the ids, to match the order of the unnumbered placeholders.
  with_run.insert(with_run.end(), ids.begin(), ids.end());
  const sql::Params only_ids(ids.begin(), ids.end());
  // Read before the deletes, because the rows that tie the ids to their groups are gone
  // afterwards.
  VX_TRY_ASSIGN(auto groups, sql::query_all<std::string>(
                                 conn, "SELECT DISTINCT group_hash FROM duplicate_files WHERE run_id=? AND file_id IN " + list,
                                 with_run, [](sql::Statement& s) { return s.get_text(0); }));
  VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=? AND file_id IN " + list, with_run));
  VX_TRY(conn.execute("DELETE FROM duplicate_files WHERE run_id=? AND file_id IN " + list, with_run));
  VX_TRY(conn.execute("DELETE FROM duplicate_hash_cache WHERE file_id IN " + list, only_ids));
  for (const auto& hash : groups) {
    // One copy always stays, so only the others count as reclaimable: with 5 files of 100 bytes
    // and 2 removed, file_count is 3 and reclaimable_size 200. MAX keeps an emptied group at 0
    // instead of a negative size.
    VX_TRY(conn.execute(
        "UPDATE duplicate_groups SET file_count=(SELECT COUNT(*) FROM duplicate_files f WHERE f.run_id=?1 AND "
        "f.group_hash=?2), reclaimable_size=file_size*MAX((SELECT COUNT(*) FROM duplicate_files f WHERE f.run_id=?1 "
        "AND f.group_hash=?2)-1,0) WHERE run_id=?1 AND hash=?2",
        {result_id, hash}));
    // A single remaining file has no duplicate; this relies on the file_count just updated.
    VX_TRY(conn.execute("DELETE FROM duplicate_groups WHERE run_id=?1 AND hash=?2 AND file_count<2", {result_id, hash}));
  }
  return tx.commit();
}

// Derives the run's totals from the group and file rows, so it belongs after remove_deleted_files.
// The inner block ends the transaction before the summary is read back.
Result<DuplicateResultSummary> recount_run(sql::Connection& conn, std::int64_t result_id) {
  {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    VX_TRY(require_active_run(conn, result_id));
    // SUM over no groups is null, which COALESCE turns into 0.
    VX_TRY(conn.execute(
        "UPDATE duplicate_runs SET group_count=(SELECT COUNT(*) FROM duplicate_groups WHERE run_id=?1), "
        "file_count=(SELECT COUNT(*) FROM duplicate_files WHERE run_id=?1), "
        "reclaimable_size=(SELECT COALESCE(SUM(reclaimable_size),0) FROM duplicate_groups WHERE run_id=?1) "
        "WHERE id=?1",
        {result_id}));
    VX_TRY(bump_revisions(conn));
    VX_TRY(tx.commit());
  }
  return read_active_run(conn);
}

// Succeeds even when the run is not active: no run row is deleted then, but its selections go and
// both counters still rise.
Status invalidate_active_run(sql::Connection& conn, std::int64_t result_id) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(conn.execute("DELETE FROM duplicate_selections WHERE run_id=?1", {result_id}));
  VX_TRY(conn.execute("DELETE FROM duplicate_runs WHERE id=?1 AND status='active'", {result_id}));
  VX_TRY(bump_revisions(conn));
  return tx.commit();
}

// must_drop outweighs files_removed. With neither set, the result still matches the files and the
// database is not touched. If files were removed, a successful recount keeps the result; if the
// recount fails, its error is discarded and the result is dropped, as its totals can no longer be
// relied on.
Status invalidate_after_failure(sql::Connection& conn, std::int64_t result_id, bool files_removed, bool must_drop) {
  if (must_drop) return drop_result(conn, result_id);
  if (!files_removed) return {};
  if (recount_run(conn, result_id).ok()) return {};
  return drop_result(conn, result_id);
}

}  // namespace tessaro_lib::duplicate_cache
