#include "scoped_recovery/settle.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/physical_changes.h"
#include "scoped_recovery/retry_jobs.h"
#include "support/log.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

support::Result<ScopedFinishOutcome> settle_scoped_job(sql::Connection& c, const ScopedJobLease& lease) {
  const int64_t now = now_secs();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(bool held, lease_still_held(c, lease));
  if (!held) return ScopedFinishOutcome{ScopedFinishOutcome::Kind::LeaseLost, 0};
  VX_TRY_ASSIGN(json payload, load_leased_payload(c, lease));
  VX_TRY_ASSIGN(auto cp, parse_scan_checkpoint(payload));
  if (!cp) return support::err("SCAN_CHECKPOINT_MISSING");
  if (cp->phase != "finalize") return support::err("SCAN_CLEANUP_NOT_FINISHED");
  struct Row {
    int64_t dir_id = 0;
    std::string path;
    int64_t retry_count = 0, next_run_at = 0;
    std::optional<int64_t> started_at;
  };
  VX_TRY_ASSIGN(Row row, sql::connection_query_row<Row>(
                             c, "SELECT dir_id,normalized_path,retry_count,next_run_at,started_at FROM scan_jobs WHERE id=?1",
                             {lease.job_id}, [](sql::Statement& s) {
                               return sql::read_row<Row, int64_t, std::string, int64_t, int64_t, std::optional<int64_t>>(s);
                             }));
  VX_TRY_ASSIGN(PhysicalChangePayload inflight, parse_physical_change_payload(payload, "physical_change_inflight"));
  VX_TRY_ASSIGN(PhysicalChangePayload pending, parse_physical_change_payload(payload, "physical_change_pending"));
  VX_TRY_ASSIGN(uint32_t ranges, count_job_ranges(c, lease.job_id));
  json copy = payload;
  copy.erase("physical_change_inflight");
  copy["physical_change_pending"] = serialize_physical_change_payload({});
  std::string status = "succeeded";
  std::optional<std::string> last_error;
  if (ranges > 0) {
    status = "completed_with_errors";
    last_error = "SCAN_PARTIAL_RETRY_QUEUED";
  } else if (cp->superseded) {
    status = "no_op";
  }
  VX_TRY(c.execute("UPDATE scan_jobs SET status=?1,phase='completed',completed_at=?2,updated_at=?2,\n"
                   "lease_owner=NULL,lease_expires_at=NULL,last_error=?3,payload_json=?4 WHERE id=?5",
                   {status, now, last_error, payload_text(copy), lease.job_id}));
  VX_TRY(hand_off_job_ranges(c, lease.job_id, row.dir_id, row.retry_count, inflight, now));
  // A rerun is wanted only for a renewal that came after this run started; a flag left from an
  // earlier run asks for nothing.
  auto rerun = payload.find("rerun_after_current");
  auto renewed = payload.find("renewed_after_started_at");
  const bool stamped = renewed != payload.end() && renewed->is_number_integer() &&
                       (!renewed->is_number_unsigned() ||
                        renewed->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  const int64_t reference = stamped ? renewed->get<int64_t>() : row.started_at.value_or(0);
  const bool rerun_wanted =
      rerun != payload.end() && rerun->is_boolean() && rerun->get<bool>() && row.next_run_at > reference;
  const bool followup = pending.overflow || !pending.paths.empty() || rerun_wanted;
  if (followup) {
    VX_TRY_ASSIGN(ScopedResyncOutcome next, enqueue_scoped_subtree_resync(c, row.dir_id, row.path, "events_during_scan"));
    VX_TRY_ASSIGN(std::string next_text, sql::query_text(c, "SELECT payload_json FROM scan_jobs WHERE id=?1", {next.job_id}));
    VX_TRY_ASSIGN(json next_payload, parse_scoped_job_payload(next_text));
    if (next.created) {
      if (auto rr = payload.find("range_retry"); rr != payload.end() && rr->is_object()) {
        json carried = *rr;
        carried["origin_job_id"] = lease.job_id;
        auto kind = carried.find("scope_kind");
        if (kind == carried.end() || !kind->is_string()) return support::err("SCAN_RANGE_KIND_INVALID");
        next_payload["range_retry"] = carried;
        VX_TRY(c.execute("UPDATE scan_jobs SET scope=?1 WHERE id=?2", {kind->get<std::string>(), next.job_id}));
      }
    }
    VX_TRY_ASSIGN(PhysicalChangePayload next_pending, parse_physical_change_payload(next_payload, "physical_change_pending"));
    merge_physical_change_paths(next_pending, pending.paths, pending.overflow);
    next_payload["physical_change_pending"] = serialize_physical_change_payload(next_pending);
    VX_TRY(list_open_scoped_jobs(c, next.job_id, next_payload));
    VX_TRY(c.execute("UPDATE scan_jobs SET payload_json=?1,next_run_at=MAX(next_run_at,?3),retry_count=MAX(retry_count,?4)"
                     " WHERE id=?2",
                     {payload_text(next_payload), next.job_id, row.next_run_at, row.retry_count}));
  }
  VX_TRY(tx.commit());
  VX_INFO(kRecoveryTarget, "[SCOPED_RECOVERY] settled job_id={} scope={} incomplete_ranges={} new_evidence_followup={}",
          lease.job_id, row.path, ranges, followup);
  return ScopedFinishOutcome{ScopedFinishOutcome::Kind::Settled, 0};
}

support::Result<ScopedFinishOutcome> mark_job_unreachable(sql::Connection& c, const ScopedJobLease& lease,
                                                          std::string_view reason_code) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(bool held, lease_still_held(c, lease));
  if (!held) return ScopedFinishOutcome{ScopedFinishOutcome::Kind::LeaseLost, 0};
  VX_TRY(load_leased_payload(c, lease));
  const int64_t now = now_secs();
  VX_TRY(c.execute("UPDATE scan_jobs SET status='unreachable',lease_owner=NULL,lease_expires_at=NULL,\n"
                   "retry_count=retry_count+1,next_run_at=?1,last_error=?2,updated_at=?3 WHERE id=?4",
                   {now + 5, std::string(reason_code), now, lease.job_id}));
  VX_TRY(tx.commit());
  return ScopedFinishOutcome{ScopedFinishOutcome::Kind::RetryScheduled, 5};
}

}  // namespace tessaro_lib::scoped_recovery
