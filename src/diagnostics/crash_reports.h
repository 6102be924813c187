// Crash reports: one redacted, size-capped JSON file per panic in diagnostics/crash-reports,
// pruned to the 50 newest of at most 30 days after every capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/redaction.h"
#include "support/result.h"

namespace tessaro_lib::diagnostics {

struct CrashCaptureContext {
  std::filesystem::path diagnostics_dir;
  RedactionKey key{};
};

struct CrashReportInput {
  std::string message;
  std::string file;
  std::string module;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string thread_id;
  std::string backtrace;
  std::optional<std::string> thread_name;
  std::optional<std::string> current_phase;
  nlohmann::json queue_snapshot;
  nlohmann::json process_summary;
  size_t max_bytes = 524288;
};

struct CrashReportEntry {
  std::filesystem::path path;
  std::filesystem::path canonical_path;
  std::uint64_t created_at = 0;
};

// `now` is seconds since the Unix epoch (tests pin it); none means the clock.
support::Result<std::filesystem::path> capture_crash_report(const CrashCaptureContext& ctx, const CrashReportInput& in,
                                                            std::optional<std::uint64_t> now = std::nullopt);

support::Result<std::vector<CrashReportEntry>> list_crash_reports(const std::filesystem::path& dir,
                                                                  const std::filesystem::path& canonical_root);
support::Status delete_crash_report(const std::filesystem::path& path, const std::filesystem::path& canonical_root,
                                    std::vector<std::string>& deleted);
void sort_entries_newest_first(std::vector<CrashReportEntry>& entries);
// The retention of the diagnostics stores (crash reports, bundles): entries older than
// `max_age_secs` go first, then all but the `max_count` newest; `protect` (the entry just written)
// always stays. The first failed removal ends the pass.
support::Status prune_store_entries(std::vector<CrashReportEntry> entries, const std::optional<std::filesystem::path>& protect,
                                    std::uint64_t now, std::uint64_t max_age_secs, size_t max_count,
                                    const std::function<support::Status(const std::filesystem::path&)>& remove);
support::Result<size_t> copy_crash_reports_into_bundle(const std::filesystem::path& runtime_root,
                                                       const RedactionKey& key,
                                                       const std::filesystem::path& bundle_dir);

// Helpers on the pretty two-space encoding the files use.
size_t json_encoded_len(const nlohmann::json& v);
std::string encode_pretty(const nlohmann::json& v);
std::string truncate_chars(const std::string& text, size_t max_chars);
void truncate_json_string_field(nlohmann::json& obj, const std::string& key, size_t limit);
void truncate_nested_json_string_field(nlohmann::json& obj, const std::string& key, const std::string& subkey,
                                       size_t limit);
void summarize_json_field(nlohmann::json& obj, const std::string& key);
std::uint64_t unix_time_secs();
std::uint64_t random_u64();

// File helpers of the diagnostics stores.
bool under_root(const std::filesystem::path& p, const std::filesystem::path& root);  // component-wise
std::uint64_t mtime_secs(const std::filesystem::path& p);                            // 0 before 1970
// Reads regular files only and never through a link (a FIFO or a link reads as a failure);
// read_file stops at kMaxWholeFileBytes.
inline constexpr size_t kMaxWholeFileBytes = 16u << 20;
inline constexpr size_t kMaxRecordFileBytes = 4u << 20;
int open_regular_no_follow(const std::filesystem::path& p);
std::optional<std::string> read_file_prefix(const std::filesystem::path& p, size_t max_bytes);
std::optional<std::string> read_file(const std::filesystem::path& p);
// The file's top-level non-negative integer "created_at", else `fallback`.
std::uint64_t json_created_at_or_modified(const std::filesystem::path& p, std::uint64_t fallback);
// Writes the bytes in one go, replacing the file; false with `error` set on failure.
// Writes all of `bytes` to `fd`; false with the system's text in `error` otherwise.
bool write_all(int fd, std::string_view bytes, std::string& error);
// A descriptor closed with the last copy of the handle.
std::shared_ptr<int> shared_fd(int fd);
bool write_whole(const std::filesystem::path& p, const std::string& bytes, std::string& error);

}  // namespace tessaro_lib::diagnostics
