/*
 * Binds the progress records to their JSON keys and turns the columns of a waiting scan job into a
 * retry item. Each json_record overload builds its spec on the first call, keeps it in a
 * function-local static and hands out a reference that stays valid until program exit.
 * make_scan_retry_item holds no state: it fills a fresh ScanRetryItem, whose own json_record
 * overload then describes how it is written.
 */
#include "records/progress.h"

namespace tessaro_lib::records {

// The parameter is unnamed and never read. It selects the overload by type, so a null pointer of
// the right type is enough.
const json::RecordSpec<FtsProgressPayload>& json_record(const FtsProgressPayload*) {
  using R = FtsProgressPayload;
  // The strings are the names seen in the JSON, while the member pointers are internal. A member
  // can be renamed freely, but changing a string changes what the front end receives.
  static const auto spec = json::record<R>("FtsProgressPayload")
                               .req("current", &R::current)
                               .req("total", &R::total)
                               .req("pending_total", &R::pending_total)
                               .req("filename", &R::filename)
                               .req("is_optimization", &R::is_optimization)
                               .req("source", &R::source)
                               .req("batch_total", &R::batch_total)
                               .req("status", &R::status)
                               .build();
  return spec;
}

const json::RecordSpec<ActiveProgress>& json_record(const ActiveProgress*) {
  using R = ActiveProgress;
  static const auto spec = json::record<R>("ActiveProgress")
                               .req("file_id", &R::file_id)
                               .req("processed", &R::processed)
                               .req("total", &R::total)
                               .req("failed", &R::failed)
                               .build();
  return spec;
}

const json::RecordSpec<ActiveFileProgress>& json_record(const ActiveFileProgress*) {
  using R = ActiveFileProgress;
  static const auto spec =
      json::record<R>("ActiveFileProgress").req("name", &R::name).req("progress", &R::progress).build();
  return spec;
}

const json::RecordSpec<StageConcurrency>& json_record(const StageConcurrency*) {
  using R = StageConcurrency;
  static const auto spec = json::record<R>("StageConcurrency")
                               .req("target", &R::target)
                               .req("adjusting", &R::adjusting)
                               .req("error", &R::error)
                               .build();
  return spec;
}

const json::RecordSpec<ProcessingStageTask>& json_record(const ProcessingStageTask*) {
  using R = ProcessingStageTask;
  // The optional members active_progress, concurrency, current_item and reason are registered with
  // req like the plain counters, not with opt and a default.
  static const auto spec = json::record<R>("ProcessingStageTask")
                               .req("kind", &R::kind)
                               .req("state", &R::state)
                               .req("unit", &R::unit)
                               .req("completed", &R::completed)
                               .req("processed", &R::processed)
                               .req("active_progress", &R::active_progress)
                               .req("active_files", &R::active_files)
                               .req("concurrency", &R::concurrency)
                               .req("pending", &R::pending)
                               .req("partial", &R::partial)
                               .req("failed", &R::failed)
                               .req("counts_complete", &R::counts_complete)
                               .req("current_item", &R::current_item)
                               .req("reason", &R::reason)
                               .req("pending_scopes", &R::pending_scopes)
                               .build();
  return spec;
}

const json::RecordSpec<ScanRetryItem>& json_record(const ScanRetryItem*) {
  using R = ScanRetryItem;
  static const auto spec = json::record<R>("ScanRetryItem")
                               .req("job_id", &R::job_id)
                               .req("path", &R::path)
                               .req("scope_kind", &R::scope_kind)
                               .req("phase", &R::phase)
                               .req("status", &R::status)
                               .req("reason_code", &R::reason_code)
                               .req("next_retry_at", &R::next_retry_at)
                               .req("retry_count", &R::retry_count)
                               .build();
  return spec;
}

// Copies what it needs from the row, so the item does not depend on src afterwards. Scope, phase
// and reason have fallbacks; the other columns pass through unchanged.
ScanRetryItem make_scan_retry_item(const ScanRetrySource& src) {
  ScanRetryItem item;
  item.job_id = src.id;
  item.path = src.normalized_path;
  // A missing scope and an empty one are treated alike. The has-value test must come first,
  // because the later parts dereference the optional.
  item.scope_kind = src.scope && !src.scope->empty() ? *src.scope : "subtree";
  // Only presence is tested here, not emptiness: a checkpoint phase of "cleanup" wins over a
  // column that says "scan", and the column is used when there is no checkpoint phase.
  item.phase = src.checkpoint_phase ? *src.checkpoint_phase : src.phase;
  item.status = src.status;
  // An empty error text counts as no error, so last_error "" with a range retry reason of "BUSY"
  // gives "BUSY".
  if (src.last_error && !src.last_error->empty()) {
    item.reason_code = *src.last_error;
  } else if (src.range_retry_reason && !src.range_retry_reason->empty()) {
    item.reason_code = *src.range_retry_reason;
  } else {
    // With this last fallback every branch yields a non-empty reason code.
    item.reason_code = "SCAN_PENDING";
  }
  item.next_retry_at = src.next_run_at;
  item.retry_count = src.retry_count;
  return item;
}

}  // namespace tessaro_lib::records
