// The claim window, the claim of a batch under a lease, the live-lease test, the reset of
// interrupted claims and the candidate rows they all read.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"
#include "support/log.h"

namespace tessaro_lib::fts_queue {

using namespace detail;

namespace {
constexpr const char* kPerfTarget = "fts_delete_batch_perf";
// Rows pass only if their files row exists and is active, and both visibility columns are already
// set. A file that cannot be analyzed is let through only for the ocr_projection source. The text
// ends in a space and has no ORDER BY, so callers can append further conditions or an order
// straight after it.
constexpr const char* kClaimable =
    "FROM file_fts_tasks t JOIN files f ON f.id = t.file_id "
    "WHERE t.status = 'pending' AND f.status = 'active' "
    "AND (IFNULL(f.can_analyze,0)=1 OR t.source='ocr_projection') "
    "AND t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT NULL ";
// The order here is a contract with read_candidate_row, which reads by position. The list ends in
// a comma because each query must add two more columns, the visibility flag at index 11 and
// t.updated_at at index 12. A column added in the middle would shift these and also the ORDER BY
// 13, 2 of select_claimable_tasks.
constexpr const char* kCandidateColumns =
    "t.dir_id, t.file_id, t.status, IFNULL(f.path,''), IFNULL(f.dict_version,0), IFNULL(t.hash,''), t.source, "
    "IFNULL(t.attempt_id,0), t.observed_file_state_version, t.claim_id, t.lease_expires_at, ";


}  // namespace

// Both candidate queries come through here. With read_visibility false, column 11 is skipped and
// the flag keeps the value a new FtsTaskCandidate has, but the column must still be selected so
// that updated_at stays at 12.
sql::SqlResult<FtsTaskCandidate> read_candidate_row(const sql::Statement& st, bool read_visibility) {
  FtsTaskCandidate c;
  VX_TRY_ASSIGN(std::string status, sql::read_column<std::string>(st, 2));
  c.status = parse_fts_task_status(status);
  VX_TRY_ASSIGN(c.dir_id, sql::read_column<int64_t>(st, 0));
  VX_TRY_ASSIGN(c.file_id, sql::read_column<int64_t>(st, 1));
  VX_TRY_ASSIGN(c.path, sql::read_column<std::string>(st, 3));
  VX_TRY_ASSIGN(c.dict_version, sql::read_column<int64_t>(st, 4));
  VX_TRY_ASSIGN(c.hash, sql::read_column<std::string>(st, 5));
  VX_TRY_ASSIGN(c.source, sql::read_column<std::string>(st, 6));
  VX_TRY_ASSIGN(c.attempt_id, sql::read_column<int64_t>(st, 7));
  // This column and the two after it are read as optionals because their SQL has no IFNULL. A
  // missing version must stay apart from version 0, since claim_batch skips candidates that have
  // none.
  VX_TRY_ASSIGN(c.observed_file_state_version, sql::read_column<std::optional<int64_t>>(st, 8));
  VX_TRY_ASSIGN(c.claim_id, sql::read_column<std::optional<std::string>>(st, 9));
  VX_TRY_ASSIGN(c.lease_expires_at, sql::read_column<std::optional<int64_t>>(st, 10));
  if (read_visibility) {
    VX_TRY_ASSIGN(int64_t v, sql::read_column<int64_t>(st, 11));
    c.needs_metadata_visibility = v != 0;
  }
  VX_TRY_ASSIGN(c.updated_at, sql::read_column<int64_t>(st, 12));
  return c;
}

// The query behind this row must yield six columns in exactly this type order, and only the third
// may be NULL.
sql::SqlResult<ExpiredLeaseRow> read_expired_lease_row(const sql::Statement& st) {
  return sql::read_row<ExpiredLeaseRow, int64_t, std::string, std::optional<std::string>, int64_t, int64_t, int64_t>(
      st);
}

namespace {
// Clamps to the int64 range where the plain difference would overflow. Subtracting a negative can
// only overflow upwards, so 5 - INT64_MIN gives INT64_MAX, while INT64_MIN - 1 gives INT64_MIN.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}
}  // namespace

// Returns the directory and the whole seconds left until its next run, 0 if that time has passed.
// The stored time may be in seconds or in milliseconds, and its size decides which clock it is
// compared with.
sql::SqlResult<std::pair<int64_t, int64_t>> read_directory_deadline_row(const sql::Statement& st, int64_t now_secs,
                                                                        int64_t now_ms) {
  VX_TRY_ASSIGN(auto row, (sql::read_row<std::pair<int64_t, int64_t>, int64_t, int64_t>(st)));
  auto [dir_id, next_run_at] = row;
  // Values up to this bound are taken as seconds, larger ones as milliseconds. With next_run_at
  // 1'700'000'030 and now_secs 1'700'000'000 the result is 30.
  if (next_run_at <= 99'999'999'999) return std::pair(dir_id, std::max<int64_t>(0, saturating_sub(next_run_at, now_secs)));
  const int64_t d = std::max<int64_t>(0, saturating_sub(next_run_at, now_ms));
  // Rounds up, so a run 1 ms away gives 1 second and not 0, which would read as due. A difference
  // of 1500 ms becomes 2499 and then 2. The test keeps the addition of 999 from overflowing.
  const int64_t up = d > INT64_MAX - 999 ? INT64_MAX : d + 999;
  return std::pair(dir_id, up / 1000);
}

// Unlike the directory deadline, the stored time is always taken as seconds here, whatever its
// size.
sql::SqlResult<std::pair<int64_t, int64_t>> read_scoped_deadline_row(const sql::Statement& st, int64_t now_secs) {
  VX_TRY_ASSIGN(auto row, (sql::read_row<std::pair<int64_t, int64_t>, int64_t, int64_t>(st)));
  return std::pair(row.first, std::max<int64_t>(0, saturating_sub(row.second, now_secs)));
}

// Finds the last claimable row in (updated_at, file_id) order, or nothing when no row qualifies.
// The pair has the shape of the inclusive upper bound of claim_candidates, and both use the same
// conditions and sort keys, so a window can be closed at this row while later rows stay out.
Result<std::optional<WindowMarker>> newest_pending_marker(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto st, conn.prepare(std::string("SELECT t.updated_at, t.file_id ") + kClaimable +
                                      "ORDER BY t.updated_at DESC,t.file_id DESC LIMIT 1"));
  VX_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<WindowMarker>();
  VX_TRY_ASSIGN(auto m, (sql::read_row<WindowMarker, int64_t, int64_t>(st)));
  return std::optional<WindowMarker>(m);
}

// Reads the window after the lower marker up to and including the upper one, oldest first. With
// after (100, 7) and upper (105, 3), rows (100, 8) and (105, 3) are in, while (100, 7) and (105,
// 4) are out. Passing the last row's pair as the next `after` therefore continues without repeats,
// even when many rows share one updated_at.
Result<std::vector<FtsTaskCandidate>> claim_candidates(sql::Connection& conn, std::optional<WindowMarker> after,
                                                       int64_t upper_updated_at, int64_t upper_file_id,
                                                       int64_t limit) {
  // Without a marker the window starts below any real row, so the same SQL serves the first page
  // and the later ones.
  WindowMarker lower = after.value_or(WindowMarker{INT64_MIN, INT64_MIN});
  // The literal 0 fills the place of the visibility flag. kClaimable already demands that both
  // visibility columns are set, so there is nothing to compute.
  return sql::query_all<FtsTaskCandidate>(
      conn,
      std::string("SELECT ") + kCandidateColumns + "0, t.updated_at " + kClaimable +
          "AND (t.updated_at>?1 OR (t.updated_at=?1 AND t.file_id>?2)) "
          "AND (t.updated_at<?3 OR (t.updated_at=?3 AND t.file_id<=?4)) ORDER BY t.updated_at,t.file_id LIMIT ?5",
      {lower.first, lower.second, upper_updated_at, upper_file_id, limit},
      [](const sql::Statement& s) { return read_candidate_row(s, false); });
}

namespace {
// The query using this fails to prepare unless the temp table exists, so hold_out_files or
// change_held_files must have run earlier on the same connection. The primary key keeps NULL out
// of the table; a single NULL in it would make NOT IN reject every row.
constexpr const char* kLeaveOutHeld = " AND t.file_id NOT IN temp.fts_held_files";

// A known status goes into the text: bound, its value is what the planner tests the partial
// indexes against, so every new binding expired the reused statement and compiled it again.
bool known_status(std::string_view status) { return task_status_text(parse_fts_task_status(status)) == status; }
// Only a status that comes back unchanged from parsing is quoted into the text, so an arbitrary
// string never becomes SQL. Callers bind the status at ?1 in either case, which keeps the numbers
// of the other parameters the same.
std::string status_condition(std::string_view status, std::string_view param = "?1") {
  return "t.status=" + (known_status(status) ? "'" + std::string(status) + "'" : std::string(param));
}
}  // namespace

namespace {
// The table of held files, made on first use; `clear` empties it before the change.
Status change_held_table(sql::Connection& conn, bool clear, std::string_view added, std::string_view removed,
                         std::span<const std::pair<int64_t, int64_t>> removed_ranges = {}) {
  // A temp table belongs to its connection, so the held set is not seen by other connections and
  // must be built on the one that runs the reads.
  VX_TRY(conn.execute_batch("CREATE TEMP TABLE IF NOT EXISTS fts_held_files(file_id INTEGER PRIMARY KEY)"));
  if (clear) VX_TRY(conn.execute("DELETE FROM temp.fts_held_files"));
  // Both ends of a range are removed too. All removals come before the additions, so a file named
  // in both ends up held.
  for (const auto& [first, last] : removed_ranges)
    VX_TRY(conn.execute("DELETE FROM temp.fts_held_files WHERE file_id BETWEEN ?1 AND ?2", {first, last}));
  if (!removed.empty())
    VX_TRY(conn.execute("DELETE FROM temp.fts_held_files WHERE file_id IN (SELECT value FROM json_each(?1))",
                        {std::string(removed)}));
  // OR IGNORE lets the array repeat an id or name one that is already held.
  if (!added.empty())
    VX_TRY(conn.execute("INSERT OR IGNORE INTO temp.fts_held_files(file_id) SELECT value FROM json_each(?1)",
                        {std::string(added)}));
  return {};
}
}  // namespace

// Edits the held set in place and keeps whatever is not named. `added` and `removed` are JSON
// arrays of file ids, and an empty text means no change.
Status change_held_files(sql::Connection& conn, std::string_view added, std::string_view removed,
                         std::span<const std::pair<int64_t, int64_t>> removed_ranges) {
  return change_held_table(conn, false, added, removed, removed_ranges);
}

// Replaces the whole held set. Empty file_ids still leave the table in existence but with no rows,
// so a read with leave_out_held can run and leaves out nothing.
Status hold_out_files(sql::Connection& conn, std::string_view file_ids) {
  // Filled once for the statements of a read: a JSON array in each of them was parsed and made
  // into a lookup table again by every one.
  return change_held_table(conn, true, file_ids, {});
}

Result<std::vector<FtsTaskCandidate>> select_claimable_tasks(sql::Connection& conn, std::string_view status,
                                                             std::string_view filter, int64_t limit,
                                                             bool leave_out_held, std::optional<WindowMarker> from) {
  const ClaimableWalk walk{status, from};
  return select_claimable_tasks(conn, std::span(&walk, 1), filter, limit, leave_out_held);
}

// `filter` goes into the SQL as it stands, so it must be a condition over t and f and must not
// come from outside data. Rows come back oldest first across all walks, at most `limit` in total.
// A walk's `from` row is itself included, unlike the `after` marker of claim_candidates.
Result<std::vector<FtsTaskCandidate>> select_claimable_tasks(sql::Connection& conn, std::span<const ClaimableWalk> walks,
                                                             std::string_view filter, int64_t limit,
                                                             bool leave_out_held) {
  // Must come before the parameters are built, as front() on an empty span is undefined.
  if (walks.empty()) return std::vector<FtsTaskCandidate>();
  // Builds one SELECT of the union. The flag is 1 only for an active file that lacks one of the
  // visibility columns, and never for a pending removal. Because of the LEFT JOIN a task without a
  // files row still appears, with an empty path and flag 0, unless the filter drops it.
  auto arm = [&](std::string_view st, std::string_view param, std::string_view bound) {
    return std::string("SELECT ") + kCandidateColumns +
           "CASE WHEN t.status='pending_delete' THEN 0 WHEN f.status='active' AND "
           "(t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL) THEN 1 "
           "ELSE 0 END, t.updated_at FROM file_fts_tasks t LEFT JOIN files f ON f.id=t.file_id WHERE " +
           status_condition(st, param) + " AND (" + std::string(filter) + ")" + (leave_out_held ? kLeaveOutHeld : "") +
           std::string(bound);
  };
  // Each walk is an ordered range of the queue's index, and one merge of them stops at the limit:
  // read apart, each status read a whole limit of rows to keep the oldest of both. A start is the
  // rest of its second, then the seconds after it: a row-value bound seeks by the second alone and
  // walks every row of it before the key (a scan stamps tens of thousands in one).
  std::string text;
  // Parameters are numbered by their place in this list: ?1 is the first walk's status and ?2 the
  // shared limit. For walks pending from (50, 9) and pending_delete without a start, 50 becomes ?3
  // and 9 becomes ?4, and the text holds three arms: two for pending and one for pending_delete.
  sql::Params params{std::string(walks.front().status), limit};
  for (const auto& w : walks) {
    // A status the program does not know is bound, each walk's as its own.
    std::string param = "?1";
    // The first walk already has its status at ?1, so only a later walk with an unknown status
    // adds a binding.
    if (&w != &walks.front() && !known_status(w.status)) {
      param = "?" + std::to_string(params.size() + 1);
      params.emplace_back(std::string(w.status));
    }
    if (!text.empty()) text += " UNION ALL ";
    if (!w.from) {
      text += arm(w.status, param, "");
      continue;
    }
    // Both numbers must be taken before the two values are appended, since they are worked out
    // from the current size of the list.
    const std::string second = "?" + std::to_string(params.size() + 1), id = "?" + std::to_string(params.size() + 2);
    params.emplace_back(w.from->first);
    params.emplace_back(w.from->second);
    text += arm(w.status, param, " AND t.updated_at=" + second + " AND t.file_id>=" + id) + " UNION ALL " +
            arm(w.status, param, " AND t.updated_at>" + second);
  }
  // By the columns' places: the 13th is t.updated_at, the 2nd t.file_id.
  text += " ORDER BY 13, 2 LIMIT ?2";
  // The order and limit at the end of the text apply to the union as a whole, not to its last arm.
  return sql::query_all<FtsTaskCandidate>(conn, text, params,
                                          [](const sql::Statement& s) { return read_candidate_row(s, true); });
}

// Tells whether one of the given files has a matching task that sorts strictly before the marker.
// With before (100, 7), a task at (100, 6) counts and one at (100, 7) does not. file_ids must be a
// JSON array.
Result<bool> any_claimable_before(sql::Connection& conn, std::string_view status, std::string_view filter,
                                  std::string_view file_ids, WindowMarker before) {
  VX_TRY_ASSIGN(auto rows, sql::query_all<int64_t>(
                               conn,
                               // The files drive the loop: read from the queue's order, the check
                               // walked the whole prefix it is there to spare.
                               "SELECT 1 FROM json_each(?2) j CROSS JOIN file_fts_tasks t ON t.file_id=j.value "
                               "LEFT JOIN files f ON f.id=t.file_id WHERE " +
                                   status_condition(status) + " AND (" + std::string(filter) +
                                   ") AND (t.updated_at<?3 OR (t.updated_at=?3 AND t.file_id<?4)) LIMIT 1",
                               sql::Params{std::string(status), std::string(file_ids), before.first, before.second},
                               [](const sql::Statement& s) { return s.get_i64(0); }));
  return !rows.empty();
}

// INDEXED BY makes SQLite refuse the statement if it cannot use the named index, so a mismatch
// shows up as an error and not as a slow scan. For a partial index, the status literal and the
// filter must imply the index's own condition. `index` is put into the text unchecked.
Result<bool> any_claimable_task(sql::Connection& conn, std::string_view status, std::string_view filter,
                                std::string_view index, bool leave_out_held) {
  VX_TRY_ASSIGN(auto rows, sql::query_all<int64_t>(
                               conn,
                               "SELECT 1 FROM file_fts_tasks t INDEXED BY " + std::string(index) +
                                   " LEFT JOIN files f ON f.id=t.file_id WHERE " + status_condition(status) + " AND (" +
                                   std::string(filter) + ")" + (leave_out_held ? kLeaveOutHeld : "") + " LIMIT ?2",
                               sql::Params{std::string(status), int64_t{1}},
                               [](const sql::Statement& s) { return s.get_i64(0); }));
  return !rows.empty();
}

// Joins what was read before the claim with the identity the claim gave. A missing state version
// becomes 0, though claim_batch never passes such a candidate.
FtsClaimedTask task_from_candidate(const FtsTaskCandidate& c, TaskClaim claim) {
  FtsClaimedTask t;
  t.observed_file_state_version = c.observed_file_state_version.value_or(0);
  t.path = c.path;
  t.hash = c.hash;
  t.source = c.source;
  t.claim = std::move(claim);
  t.dir_id = c.dir_id;
  t.file_id = c.file_id;
  t.dict_version = c.dict_version;
  t.needs_metadata_visibility = c.needs_metadata_visibility;
  // Any status other than a pending removal or done is reported as Pending.
  t.kind = c.status == FtsTaskStatus::PendingDelete ? FtsTaskStatus::PendingDelete
           : c.status == FtsTaskStatus::Done        ? FtsTaskStatus::Done
                                                    : FtsTaskStatus::Pending;
  // This is the time from before the claim. Claiming writes a new updated_at to the row, so the
  // old queue position could not be read back afterwards.
  t.read_updated_at = c.updated_at;
  return t;
}

// Claims as many candidates as still match their rows, all in one transaction. The result can be
// shorter than the input: a row changed or claimed since it was read is left out without an error.
Result<std::vector<FtsClaimedTask>> claim_batch(sql::Connection& conn, const std::vector<FtsTaskCandidate>& candidates,
                                                bool prepare_removal_commits) {
  bool has_removal = false;
  for (const auto& c : candidates) has_removal |= c.status == FtsTaskStatus::PendingDelete;
  const bool timing = has_removal && support::log::enabled(support::log::Level::Debug, kPerfTarget);
  const auto start = std::chrono::steady_clock::now();
  // Immediate takes the write lock at the start, so the wait for other writers happens here and
  // not at the first update.
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx.ok()) {
    if (timing)
      VX_DEBUG(kPerfTarget, "claim candidates={} begin_immediate_us={} ok=false", candidates.size(),
               micros_since(start));
    return std::move(tx).take_error();
  }
  const auto begun = std::chrono::steady_clock::now();
  // Read after the lock is held, so time spent waiting for it does not shorten the lease.
  const int64_t now = unix_now();
  const int64_t expires = now + kLeaseSeconds;
  int64_t prepare_us = 0;
  std::vector<FtsClaimedTask> out;
  // Each run of distinct files is claimed in one statement, then its removals are moved to
  // committing in one more; each row keeps the conditions of its own claim.
  static const std::string kClaimRows =
      std::string("UPDATE file_fts_tasks SET status=k.k_a, attempt_id=attempt_id+1, claim_id=k.k_claim, "
                  "lease_owner=?2, lease_expires_at=?3, lease_heartbeat_at=?4, updated_at=?4 FROM ") +
      kBatchRows +
      " WHERE file_fts_tasks.file_id=k.k_file AND +status=k.k_b AND +claim_id IS NULL AND +source=k.k_c "
      "AND observed_file_state_version=k.k_d AND observed_file_state_version = "
      "(SELECT f.state_version FROM files f WHERE f.id=k.k_file) RETURNING file_id, attempt_id";
  // Moves a removal claimed just before from processing_delete to committing, provided its lease
  // is live and the file is still deleted at the version that was read. Here k_a carries that
  // version, whereas in kClaimRows it carries the new status, so each JSON row must match its own
  // statement. The unary plus keeps SQLite from using an index for that term.
  static const std::string kPrepareRemovals =
      std::string("UPDATE file_fts_tasks SET status='committing', updated_at=?2, lease_heartbeat_at=?2, "
                  "actor_dead_failures=0 FROM ") +
      kBatchRows + " WHERE " + kBatchClaim +
      " AND +status='processing_delete' AND +lease_expires_at>?2 AND +observed_file_state_version=k.k_a "
      "AND EXISTS (SELECT 1 FROM files f WHERE f.id=k.k_file AND f.status='deleted' AND f.state_version=k.k_a) "
      "RETURNING file_id, attempt_id";
  // Handles candidates [begin, end), which must have distinct file ids because the results are
  // looked up by file id. claim_ids is indexed by i - begin, and a skipped candidate leaves its
  // slot empty.
  auto claim_run = [&](std::size_t begin, std::size_t end) -> Status {
    nlohmann::json rows = nlohmann::json::array();
    std::vector<std::string> claim_ids(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const auto& c = candidates[i];
      // The claim compares versions for equality, which a missing version could never meet.
      if (!c.observed_file_state_version) continue;
      claim_ids[i - begin] = new_claim_id();
      const bool is_removal = c.status == FtsTaskStatus::PendingDelete;
      // The 0 stands in the attempt's place, since the claim statement raises attempt_id itself
      // and returns the new number. The values after it are the new status, the status read, the
      // source and the version read, used as k_a to k_d.
      rows.push_back({c.file_id, claim_ids[i - begin], 0, is_removal ? "processing_delete" : "processing",
                      std::string(task_status_text(c.status)), c.source, *c.observed_file_state_version});
    }
    if (rows.empty()) return {};
    // Maps each claimed file to its new attempt. If the files row moved from version 5 to 6 after
    // the read, the update matches nothing and the file is absent from the map.
    VX_TRY_ASSIGN(auto attempts, returned_rows(conn, kClaimRows, {rows.dump(), kLeaseOwner, expires, now}));
    std::unordered_map<int64_t, int64_t> moved;
    if (prepare_removal_commits && has_removal) {
      nlohmann::json removals = nlohmann::json::array();
      for (std::size_t i = begin; i < end; ++i) {
        const auto& c = candidates[i];
        auto a = attempts.find(c.file_id);
        // Only removals won a moment ago go on, now with their real attempt number.
        if (a != attempts.end() && c.status == FtsTaskStatus::PendingDelete)
          removals.push_back({c.file_id, claim_ids[i - begin], a->second, *c.observed_file_state_version});
      }
      if (!removals.empty()) {
        auto p = std::chrono::steady_clock::now();
        // A removal that fails these conditions is not dropped. It stays claimed as
        // processing_delete and is returned with commit_prepared false.
        VX_TRY_ASSIGN(moved, returned_rows(conn, kPrepareRemovals, {removals.dump(), unix_now()}));
        prepare_us += micros_since(p);
      }
    }
    // Walks the candidates and not the map, so the tasks keep the order of the input.
    for (std::size_t i = begin; i < end; ++i) {
      const auto& c = candidates[i];
      auto a = attempts.find(c.file_id);
      if (a == attempts.end()) continue;
      FtsClaimedTask t = task_from_candidate(c, TaskClaim{claim_ids[i - begin], c.file_id, a->second});
      t.commit_prepared = moved.count(c.file_id) == 1;
      out.push_back(std::move(t));
    }
    return {};
  };
  // An error in any run returns before the commit, and the tasks gathered so far are not handed
  // out.
  VX_TRY(for_each_distinct_run(candidates.size(), [&](std::size_t i) { return candidates[i].file_id; }, claim_run));
  const auto commit_start = std::chrono::steady_clock::now();
  auto committed = tx->commit();
  // A failed COMMIT can leave the SQLite transaction open, so it is rolled back before the
  // connection is used again. The error itself is kept in `committed`.
  if (!conn.is_autocommit()) sql::Transaction::rollback_open(conn);
  if (timing) {
    size_t prepared = 0;
    for (const auto& t : out) prepared += t.commit_prepared;
    auto us = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count(); };
    const auto end = std::chrono::steady_clock::now();
    VX_DEBUG(kPerfTarget,
             "claim candidates={} claimed={} prepared={} begin_immediate_us={} statements_us={} prepare_updates_us={} "
             "commit_us={} held_us={} total_us={} ok={}",
             candidates.size(), out.size(), prepared, us(start, begun), us(begun, commit_start), prepare_us,
             us(commit_start, end), us(begun, end), us(start, end), committed.ok());
  }
  // Checked only after the timing is logged, so a failed commit is logged as well. Its tasks are
  // then discarded, as their claims were not stored.
  VX_TRY(committed);
  return out;
}

// Yields the file id, not a count, when the claim still holds its row, and nothing otherwise.
// Claim id and attempt must both match, and a lease that ends exactly now no longer counts. Only
// status processing qualifies, so a claim in processing_delete or committing yields nothing.
Result<std::optional<int64_t>> live_lease_count(sql::Connection& conn, const TaskClaim& claim) {
  VX_TRY_ASSIGN(int64_t n, sql::query_i64(conn,
                                          "SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1 AND claim_id = ?2 "
                                          "AND attempt_id = ?3 AND status = ?4 AND lease_expires_at > ?5",
                                          {claim.file_id, claim.claim_id, claim.attempt_id, "processing", unix_now()}));
  if (n == 1) return std::optional<int64_t>(claim.file_id);
  return std::optional<int64_t>();
}

// Clears claims without looking at lease expiry, so a worker still running would lose its claim
// too. Neither update writes attempt_id or updated_at.
Status reset_processing_tasks() {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  sql::Connection& conn = pooled.get();
  // SQLite works out every SET expression from the row's old values, so the content_revision test
  // still sees committing although status is assigned above it. A committing row with revision 0
  // and an active file becomes pending with revision -1. If the files row is missing, the task
  // becomes pending and keeps its observed version.
  VX_TRY_ASSIGN(
      int64_t a,
      conn.execute(
          "UPDATE file_fts_tasks SET\n"
          "  status = CASE WHEN EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND\n"
          "      f.status IN ('deleted', 'pending_delete')) THEN 'pending_delete' ELSE 'pending' END,\n"
          "  dirty = 0,\n"
          "  observed_file_state_version = COALESCE((SELECT f.state_version FROM files f WHERE\n"
          "      f.id = file_fts_tasks.file_id AND f.status = 'active'), observed_file_state_version),\n"
          "  content_revision = CASE WHEN status = 'committing' AND content_revision = 0 AND EXISTS (SELECT 1\n"
          "      FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active') THEN -1\n"
          "      ELSE content_revision END,\n"
          "  claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL,\n"
          "  actor_dead_failures = 0\n"
          "WHERE status IN ('processing', 'committing')"));
  // Interrupted removals go back to pending_delete whatever the file's status is. The first update
  // never produces processing_delete, so no row is counted in both a and b.
  VX_TRY_ASSIGN(int64_t b, conn.execute("UPDATE file_fts_tasks SET status = 'pending_delete', claim_id = NULL, "
                                        "lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, "
                                        "actor_dead_failures = 0 WHERE status = 'processing_delete'"));
  if (a + b > 0) VX_INFO(kLogTarget, "[FTS] Total reset {} interrupted tasks to pending", a + b);
  return {};
}

}  // namespace tessaro_lib::fts_queue
