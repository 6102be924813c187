/*
 * Maps the diagnostics records to JSON and writes the collection manifest as text. Each
 * json_record overload makes a static spec on its first call and returns a reference to that same
 * object from then on; by the C++ rules for local statics it is built once even when threads race
 * to it. The unnamed pointer argument is never read and serves to select the overload.
 * write_manifest_json relies on the manifest spec, which in turn needs the item spec for its list.
 */
#include "records/diagnostics.h"

namespace tessaro_lib::records {

const json::RecordSpec<RedactedPath>& json_record(const RedactedPath*) {
  using R = RedactedPath;
  // drive and ext are optional in the struct yet go through req, not skip_if_none, so their keys
  // are not dropped when they are empty.
  static const auto spec = json::record<R>("RedactedPath")
                               .req("kind", &R::kind)
                               .req("platform", &R::platform)
                               .req("drive", &R::drive)
                               .req("category", &R::category)
                               .req("depth", &R::depth)
                               .req("ext", &R::ext)
                               .req("root_hash", &R::root_hash)
                               .req("parent_hash", &R::parent_hash)
                               .req("path_hash", &R::path_hash)
                               .build();
  return spec;
}

const json::RecordSpec<IncidentEvent>& json_record(const IncidentEvent*) {
  using R = IncidentEvent;
  // Three members are optional but are treated in two ways: policy_family and consecutive_count
  // lose their keys when empty, while phase is registered with req and keeps its key. An event
  // with consecutive_count 3 and the other two empty therefore has the keys phase and
  // consecutive_count, but no policy_family.
  static const auto spec = json::record<R>("IncidentEvent")
                               .req("id", &R::id)
                               .req("at_ms", &R::at_ms)
                               .req("domain", &R::domain)
                               .req("operation", &R::operation)
                               .req("severity", &R::severity)
                               .req("code", &R::code)
                               .req("message_redacted", &R::message_redacted)
                               .req("context_redacted", &R::context_redacted)
                               .req("phase", &R::phase)
                               .skip_if_none("policy_family", &R::policy_family)
                               .skip_if_none("consecutive_count", &R::consecutive_count)
                               .req("truncated", &R::truncated)
                               .build();
  return spec;
}

const json::RecordSpec<SlowSpan>& json_record(const SlowSpan*) {
  using R = SlowSpan;
  // phase follows the same rule as in IncidentEvent: optional in the struct, but its key is kept.
  static const auto spec = json::record<R>("SlowSpan")
                               .req("id", &R::id)
                               .req("at_ms", &R::at_ms)
                               .req("domain", &R::domain)
                               .req("operation", &R::operation)
                               .req("elapsed_ms", &R::elapsed_ms)
                               .req("threshold_ms", &R::threshold_ms)
                               .req("context_redacted", &R::context_redacted)
                               .req("phase", &R::phase)
                               .build();
  return spec;
}

const json::RecordSpec<DroppedEventCounts>& json_record(const DroppedEventCounts*) {
  using R = DroppedEventCounts;
  // All three counters are required, so a count of zero has to be stated in the JSON rather than
  // left out.
  static const auto spec = json::record<R>("DroppedEventCounts")
                               .req("recent_errors", &R::recent_errors)
                               .req("recent_slow_spans", &R::recent_slow_spans)
                               .req("recent_phase_events", &R::recent_phase_events)
                               .build();
  return spec;
}

const json::RecordSpec<LogRetentionPolicy>& json_record(const LogRetentionPolicy*) {
  using R = LogRetentionPolicy;
  // No fallbacks are given here, unlike in the clustering specs: the header's numbers fill a new
  // object, but JSON that is read must carry all four keys.
  static const auto spec = json::record<R>("LogRetentionPolicy")
                               .req("single_file_max_bytes", &R::single_file_max_bytes)
                               .req("total_logs_max_bytes", &R::total_logs_max_bytes)
                               .req("retention_days", &R::retention_days)
                               .req("bundle_tail_max_bytes", &R::bundle_tail_max_bytes)
                               .build();
  return spec;
}

const json::RecordSpec<BundleRetentionPolicy>& json_record(const BundleRetentionPolicy*) {
  using R = BundleRetentionPolicy;
  // The key retention_days also occurs in LogRetentionPolicy with another preset, 14 days there
  // against 30 here, so the two must not be mixed up.
  static const auto spec = json::record<R>("BundleRetentionPolicy")
                               .req("max_bundles", &R::max_bundles)
                               .req("retention_days", &R::retention_days)
                               .build();
  return spec;
}

const json::RecordSpec<DiagnosticsCollectionItem>& json_record(const DiagnosticsCollectionItem*) {
  using R = DiagnosticsCollectionItem;
  // reason_code is required whatever the status, so an item with no reason still needs the key
  // with a string, which may be empty.
  static const auto spec = json::record<R>("DiagnosticsCollectionItem")
                               .req("category", &R::category)
                               .req("name", &R::name)
                               .req("original_bytes", &R::original_bytes)
                               .req("status", &R::status)
                               .req("reason_code", &R::reason_code)
                               .build();
  return spec;
}

const json::RecordSpec<DiagnosticsCollectionManifest>& json_record(const DiagnosticsCollectionManifest*) {
  using R = DiagnosticsCollectionManifest;
  // A manifest of nothing still has the items key, holding an empty list.
  static const auto spec = json::record<R>("DiagnosticsCollectionManifest")
                               .req("schema_version", &R::schema_version)
                               .req("created_at", &R::created_at)
                               .req("items", &R::items)
                               .build();
  return spec;
}

// Returns the text alone and touches no file; storing it is up to the caller. A member added to
// the manifest struct does not show up here until it is also added to the spec.
std::string write_manifest_json(const DiagnosticsCollectionManifest& m) { return json::write_pretty(m); }

}  // namespace tessaro_lib::records
