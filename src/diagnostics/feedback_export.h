// The staging area of feedback archives (diagnostics/feedback-prepared): artifact ids, their
// metadata.json record, and the sweep that removes what has expired.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/summaries.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class UserRegistry;
}
namespace tessaro_lib::diagnostics {
struct DiagnosticsState;
}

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

// What a submission uploads: the record and diagnostics.zip opened for reading.
struct OpenedFeedbackDiagnostics {
  PreparedFeedbackDiagnostics record;
  std::shared_ptr<int> fd;  // closed with the last copy
};
// Every failure is kUnavailable.
// `store` is <runtime root>/diagnostics/feedback-prepared.
support::Result<OpenedFeedbackDiagnostics> open_prepared_archive_in(const std::filesystem::path& store,
                                                                    std::string_view id, std::uint64_t now);
support::Result<OpenedFeedbackDiagnostics> open_prepared_archive(std::string_view id);
support::Status release_artifact_in(const std::filesystem::path& store, std::string_view id);
support::Status release_artifact(std::string_view id);

// ---- the archive ----

inline constexpr std::uint64_t kRawContentBudget = 9437184;
inline constexpr size_t kMaxArchiveEntries = 127;
inline constexpr std::uint64_t kArchiveSizeCap = 10485760;
inline constexpr std::uint64_t kArtifactLifetimeSecs = 86400;

struct FeedbackArchiveEntry {
  std::string category, name, bytes;
  bool trimmable = false;
};

struct CollectionManifestItem {
  std::string category, name;
  std::uint64_t original_bytes = 0;
  std::string status, reason_code;
};

// What the preparation reads beside the files: the running program's summaries and the settings
// hives for the environment document.
struct ArchiveSources {
  SummarySources summaries;
  std::shared_ptr<platform::UserRegistry> registry;
};

// The environment document of the bundle in `bundle_dir` (its system summary), the build and the
// machine.
support::Result<nlohmann::json> build_environment_document(const std::filesystem::path& bundle_dir,
                                                           platform::UserRegistry* registry);
nlohmann::json unavailable_value(const std::string& reason_code);

std::vector<CollectionManifestItem> excluded_privacy_items();
std::string encode_collection_manifest(std::uint64_t created_at, const std::vector<CollectionManifestItem>& items);
support::Result<FeedbackArchiveEntry> read_bundle_entry(const std::filesystem::path& canonical_bundle,
                                                        const std::string& category, const std::string& name,
                                                        bool trimmable);
support::Result<FeedbackArchiveEntry> read_export_entry(const std::filesystem::path& path, const std::string& category,
                                                        const std::string& name, bool trimmable);
support::Result<std::string> sha256_file_hex(const std::filesystem::path& path);
support::Result<PreparedFeedbackDiagnostics> write_archive(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& artifact_dir,
                                                           const std::string& artifact_id, std::uint64_t created_at,
                                                           const std::vector<FeedbackArchiveEntry>& entries,
                                                           const std::vector<CollectionManifestItem>& items);

// A fresh bundle made into diagnostics.zip in a new artifact of <root>/diagnostics/feedback-prepared.
support::Result<PreparedFeedbackDiagnostics> prepare_archive_in(const std::filesystem::path& root,
                                                                std::shared_ptr<DiagnosticsState> state,
                                                                const ArchiveSources& sources, std::uint64_t created_at);
support::Result<PreparedFeedbackDiagnostics> prepare_archive(const ArchiveSources& sources);

}  // namespace tessaro_lib::diagnostics::feedback_export
