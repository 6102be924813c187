// Unreadable parts of a walk become incomplete ranges of the job, never silently skipped rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::scanner {

struct IncompleteRangeFailure {
  std::string path;
  std::string scope_kind;  // "subtree" or "file"
  std::string failure_stage;
  std::string reason_code;
  std::optional<int32_t> os_error_code;
  bool operator==(const IncompleteRangeFailure&) const = default;
};

// An I/O error as the walk met it: its kind, and the operating system's code when the error came
// from the system (errno on Linux).
struct IoError {
  enum class Kind { NotFound, PermissionDenied, Other };
  Kind kind = Kind::Other;
  std::optional<int32_t> os_code;
  std::string message;
  // The kind of an errno value: ENOENT/ENOTDIR not found, EACCES/EPERM permission denied.
  static IoError from_errno(int errnum);
};

namespace scan {
IncompleteRangeFailure io_error_range_reason(std::string_view path, std::string_view scope_kind,
                                             std::string_view stage, const IoError& error);
}  // namespace scan

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::scan_error {
scanner::IncompleteRangeFailure io_unavailable_range(std::string_view path, std::string_view stage);
}  // namespace tessaro_lib::scan_error
