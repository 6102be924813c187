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

// Turns the payload_json texts of an all-scan's children (in sequence order) into their results.
// Errors: "SCAN_JOB_PAYLOAD_CORRUPT" (not JSON), "SCAN_JOB_RESULT_MISSING" (not an object or no
// "result" member), "SCAN_JOB_RESULT_CORRUPT" ("result" does not read as a ScanResult).
support::Result<std::vector<ScanResult>> collect_child_scan_results(const std::vector<std::string>& payloads);

}  // namespace tessaro_lib::records
