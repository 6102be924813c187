// Returns full-text task claims whose lease ran out to the queue: a worker that died or stalled
// must not keep its task in "processing" for ever.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "records/fts_state.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scan_job_ledger {

// A claim the calling process still holds; its task is left alone even when its lease ran out.
struct LiveClaimKey {
  std::string claim_id;
  int64_t attempt_id = 0;
  records::FtsTaskStatus status = records::FtsTaskStatus::Pending;
  friend bool operator<(const LiveClaimKey& a, const LiveClaimKey& b) {
    return std::tie(a.claim_id, a.attempt_id, a.status) < std::tie(b.claim_id, b.attempt_id, b.status);
  }
};
using LiveClaims = std::set<LiveClaimKey>;

// Expired "processing" claims become "pending" (their observed file version refreshed from an
// active file), expired "processing_delete" claims "pending_delete", oldest expiry first, at most
// `limit` tasks, all in one IMMEDIATE transaction. `conn` must not be inside a transaction.
// Answers the number of tasks returned to the queue.
support::Result<int64_t> recover_fts_task_leases(support::sqlite::Connection& conn, const LiveClaims& live,
                                                 int64_t limit, int64_t now_secs);
support::Result<int64_t> recover_fts_task_leases(support::sqlite::Connection& conn, const LiveClaims& live,
                                                 int64_t limit);

}  // namespace tessaro_lib::scan_job_ledger
