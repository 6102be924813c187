// Scan statistics and results as they are stored inside scan-job payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {
struct CheckpointCursor;
}

namespace tessaro_lib::support::json {
// The cursor as a tuple: exactly [text, integer].
template <>
struct Codec<records::CheckpointCursor> {
  static std::string expecting() { return "a tuple of size 2"; }
  static Status read(const Ctx& ctx, const Node& n, records::CheckpointCursor& out);
  static void write(std::string& out, const records::CheckpointCursor& v);
};
}  // namespace tessaro_lib::support::json

namespace tessaro_lib::records {

namespace json = support::json;

struct ScanStats {
  std::uint32_t total_files = 0;
  std::uint32_t new_files = 0;
  std::uint32_t modified_files = 0;
  std::uint32_t unchanged_files = 0;
  std::uint32_t errors = 0;
  bool operator==(const ScanStats&) const = default;
};
const json::RecordSpec<ScanStats>& json_record(const ScanStats*);

struct ScanResult {
  std::int64_t directory_id = 0;
  std::string directory_path;
  bool success = false;
  ScanStats stats;
  std::optional<std::string> error;
  bool operator==(const ScanResult&) const = default;
};
const json::RecordSpec<ScanResult>& json_record(const ScanResult*);

// Position of a scoped job's clean-up pass: the scoped path key and the file id of the last file
// it examined. Stored as the two-element array [key, id].
struct CheckpointCursor {
  std::string scoped_path_key;
  std::int64_t file_id = 0;
  bool operator==(const CheckpointCursor&) const = default;
};

// The progress of a scoped job, stored under "scan_checkpoint" in its payload. Absent cursor,
// scan_generation and proof_owner read as none, an absent superseded as false.
struct Checkpoint {
  std::string phase;  // "scan", "cleanup" or "finalize"
  ScanStats stats;
  std::optional<CheckpointCursor> cursor;
  bool confirmed_missing = false;
  std::optional<std::int64_t> scan_generation;
  std::optional<std::string> proof_owner;
  bool superseded = false;
  bool operator==(const Checkpoint&) const = default;
};
const json::RecordSpec<Checkpoint>& json_record(const Checkpoint*);

// Turns the payload_json texts of an all-scan's children (in sequence order) into their results.
// Errors: "SCAN_JOB_PAYLOAD_CORRUPT" (not JSON), "SCAN_JOB_RESULT_MISSING" (not an object or no
// "result" member), "SCAN_JOB_RESULT_CORRUPT" ("result" does not read as a ScanResult).
support::Result<std::vector<ScanResult>> collect_child_scan_results(const std::vector<std::string>& payloads);

}  // namespace tessaro_lib::records
