// Diagnostics records: redacted paths, incident events, slow spans, dropped counts, retention
// policies and the collection manifest of diagnostics archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

// Describes a path by category, depth and hashes; there is no member for the full path itself.
struct RedactedPath {
  std::string kind = "path";
  std::string platform = "windows";
  std::optional<std::string> drive;
  std::string category;  // managed_path, app_data, app_log, system_path, temp_path, unknown_path
  std::uint64_t depth = 0;
  std::optional<std::string> ext;
  std::string root_hash;
  std::string parent_hash;
  std::string path_hash;
};
const json::RecordSpec<RedactedPath>& json_record(const RedactedPath*);

// The members ending in _redacted must be filled with content that is already redacted, since
// neither the struct nor its spec alters them.
struct IncidentEvent {
  std::string id;
  std::uint64_t at_ms = 0;
  std::string domain;
  std::string operation;
  std::string severity;
  std::string code;
  std::string message_redacted;
  // Held as a raw JSON value, so its shape is left open and no spec here describes it.
  json::RawValue context_redacted;
  std::optional<std::string> phase;
  std::optional<std::string> policy_family;        // left out when absent
  std::optional<std::uint32_t> consecutive_count;  // left out when absent
  bool truncated = false;
};
const json::RecordSpec<IncidentEvent>& json_record(const IncidentEvent*);

// elapsed_ms is kept beside the threshold_ms it was measured against, so 750 against 500 can be
// judged without knowing the limit in force at the time.
struct SlowSpan {
  std::string id;
  std::uint64_t at_ms = 0;
  std::string domain;
  std::string operation;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t threshold_ms = 0;
  json::RawValue context_redacted;
  std::optional<std::string> phase;
};
const json::RecordSpec<SlowSpan>& json_record(const SlowSpan*);

// Counts are kept per kind of event, so a loss in one list can be told from a loss in another.
struct DroppedEventCounts {
  std::uint64_t recent_errors = 0;
  std::uint64_t recent_slow_spans = 0;
  std::uint64_t recent_phase_events = 0;
};
const json::RecordSpec<DroppedEventCounts>& json_record(const DroppedEventCounts*);

// The values the bundle writer reports.
struct LogRetentionPolicy {
  // 10485760 bytes. The ull suffix makes the whole product 64 bits wide, so a larger limit does
  // not overflow int.
  std::uint64_t single_file_max_bytes = 10ull * 1024 * 1024;
  // 104857600 bytes, room for ten files at the single-file limit.
  std::uint64_t total_logs_max_bytes = 100ull * 1024 * 1024;
  std::uint64_t retention_days = 14;
  // 2097152 bytes, a fifth of a full-size log file, so a tail of this size cannot hold a whole
  // one.
  std::uint64_t bundle_tail_max_bytes = 2ull * 1024 * 1024;
};
const json::RecordSpec<LogRetentionPolicy>& json_record(const LogRetentionPolicy*);

struct BundleRetentionPolicy {
  std::uint64_t max_bundles = 10;
  std::uint64_t retention_days = 30;
};
const json::RecordSpec<BundleRetentionPolicy>& json_record(const BundleRetentionPolicy*);

struct DiagnosticsCollectionItem {
  std::string category;
  std::string name;
  std::uint64_t original_bytes = 0;
  std::string status;
  std::string reason_code;
};
const json::RecordSpec<DiagnosticsCollectionItem>& json_record(const DiagnosticsCollectionItem*);

struct DiagnosticsCollectionManifest {
  // Preset so that a new manifest carries version 1 without the caller setting it.
  std::uint64_t schema_version = 1;
  // Signed, unlike at_ms in the event records, and zero until the caller sets it.
  std::int64_t created_at = 0;
  std::vector<DiagnosticsCollectionItem> items;
};
const json::RecordSpec<DiagnosticsCollectionManifest>& json_record(const DiagnosticsCollectionManifest*);
// "collection-manifest.json": the pretty form, no final line feed.
std::string write_manifest_json(const DiagnosticsCollectionManifest& m);

}  // namespace tessaro_lib::records
