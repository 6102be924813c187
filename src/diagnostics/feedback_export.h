// The staging area of feedback archives (diagnostics/feedback-prepared): artifact ids, their
// metadata.json record, and the sweep that removes what has expired.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::diagnostics::feedback_export {

inline constexpr const char* kUnavailable = "FEEDBACK_DIAGNOSTICS_UNAVAILABLE";

struct PreparedFeedbackDiagnostics {
  std::string artifact_id;
  std::uint64_t zip_bytes = 0;
  std::string zip_sha256;
  std::uint64_t expires_at = 0;
};

support::Status validate_artifact_id(std::string_view id);
support::Result<PreparedFeedbackDiagnostics> read_metadata_json(const std::filesystem::path& path);
support::Status write_artifact_record(const std::filesystem::path& path, const PreparedFeedbackDiagnostics& record);

// Removes expired artifacts, unreadable ones and day-old temporary directories of `root`.
support::Status remove_expired_artifacts(const std::filesystem::path& root, std::uint64_t now);

// The start-up sweep: nothing to do (success) when the store does not exist.
support::Status clean_expired_artifacts_at_startup(const std::filesystem::path& runtime_root);

}  // namespace tessaro_lib::diagnostics::feedback_export
