/*
 * Puts full-text tasks whose lease ran out back in the queue, unless this process still works on
 * them. A plain read looks for such tasks first, and only if it finds one does an immediate
 * transaction read them again and requeue them one by one. The caller supplies the set of live
 * claims and a limit on how many tasks are requeued in a call.
 */
#include "scan_job_ledger/fts_lease_recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fts_queue/fts_queue.h"
#include "scan_job_ledger/ledger.h"
#include "scan_job_ledger/ledger_common.h"

namespace tessaro_lib::scan_job_ledger {

namespace {

// A lease that ends exactly at ?2 counts as run out. The ordering matters because of the LIMIT: it
// keeps the oldest leases when there are more than fit.
constexpr const char* kCandidatesSql =
    "SELECT file_id, status, claim_id, attempt_id, lease_expires_at, updated_at FROM file_fts_tasks\n"
    " WHERE status = ?1 AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?2\n"
    " ORDER BY lease_expires_at, updated_at, file_id LIMIT ?3";

// Fenced on exactly what was read, so a claim renewed or settled meanwhile is not touched.
constexpr const char* kRequeueSql =
    "UPDATE file_fts_tasks\n"
    "   SET status = CASE WHEN status = 'processing_delete' THEN 'pending_delete' ELSE 'pending' END,\n"
    "       observed_file_state_version = CASE WHEN status = 'processing_delete' THEN observed_file_state_version\n"
    "           ELSE COALESCE((SELECT state_version FROM files WHERE id = ?1 AND status = 'active'),\n"
    "                         observed_file_state_version) END,\n"
    "       claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL,\n"
    "       updated_at = ?5\n"
    " WHERE file_id = ?1 AND status = ?2 AND claim_id = ?3 AND attempt_id = ?4\n"
    "   AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?5";

}  // namespace

namespace {
using Candidate = fts_queue::ExpiredLeaseRow;

// The tasks whose leases ran out, oldest lease first.
support::Result<std::vector<Candidate>> expired_leases(support::sqlite::Connection& conn, int64_t limit,
                                                       int64_t now_secs) {
  std::vector<Candidate> candidates;
  // Room for up to limit rows of each of the two states. The cap keeps a very large limit from
  // reserving memory for rows that may not exist; a negative limit would turn into a huge size, so
  // it must be ruled out before the call.
  candidates.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 20)) * 2);
  for (const char* status : {"processing", "processing_delete"}) {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(kCandidatesSql));
    VX_TRY(st->bind_all({status, now_secs, limit}));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st->step());
      if (!row) break;
      VX_TRY_ASSIGN(auto c, fts_queue::read_expired_lease_row(*st));
      candidates.push_back(std::move(c));
    }
  }
  // Each query is sorted by itself, but the delete tasks were appended after the others. Sorting
  // again by the same keys puts the oldest lease first across both states.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.lease_expires_at, a.updated_at, a.file_id) <
           std::tie(b.lease_expires_at, b.updated_at, b.file_id);
  });
  return candidates;
}

// A claim this process still works on is not recovered, whatever its lease says.
bool recoverable(const Candidate& c, const LiveClaims& live) {
  // A row without a claim id is skipped: the requeue statement compares claim_id with =, which
  // never matches NULL. A claim counts as live only if id, attempt and status all agree.
  return c.claim_id && !live.count(LiveClaimKey{*c.claim_id, c.attempt_id, fts_queue::parse_fts_task_status(c.status)});
}
}  // namespace

support::Result<int64_t> recover_fts_task_leases(support::sqlite::Connection& conn, const LiveClaims& live,
                                                 int64_t limit, int64_t now_secs) {
  if (limit <= 0) return int64_t{0};
  // Almost always nothing ran out: a read says so without waiting for the write lock, which the
  // daemon's own commits hold for a good part of a bulk index.
  {
    VX_TRY_ASSIGN(auto seen, expired_leases(conn, limit, now_secs));
    if (std::none_of(seen.begin(), seen.end(), [&](const Candidate& c) { return recoverable(c, live); }))
      return int64_t{0};
  }
  return detail::in_immediate(conn, [&]() -> support::Result<int64_t> {
    // Read again under the write lock, because the rows seen before it may have been renewed or
    // finished since.
    VX_TRY_ASSIGN(auto candidates, expired_leases(conn, limit, now_secs));
    int64_t requeued = 0;
    for (const auto& c : candidates) {
      // The list can hold twice the limit: with a limit of 10 and 10 expired tasks in each state,
      // 20 come back and the loop stops after 10, leaving the rest for a later call.
      if (requeued >= limit) break;
      if (!recoverable(c, live)) continue;
      VX_TRY_ASSIGN(auto up, conn.prepare_cached(kRequeueSql));
      // The status as read selects the way back: processing_delete returns to pending_delete,
      // processing to pending. The latter also takes the file's current state_version if the file
      // is active and otherwise keeps the one it had.
      VX_TRY_ASSIGN(int64_t n, up->execute({c.file_id, c.status, *c.claim_id, c.attempt_id, now_secs}));
      requeued += n;
    }
    return requeued;
  });
}

// Takes the clock in seconds, the unit this table's leases are compared in, unlike the
// milliseconds used for scan_jobs.
support::Result<int64_t> recover_fts_task_leases(support::sqlite::Connection& conn, const LiveClaims& live,
                                                 int64_t limit) {
  return recover_fts_task_leases(conn, live, limit, unix_time_secs());
}

}  // namespace tessaro_lib::scan_job_ledger
