// Diagnostic bundles: a directory of redacted JSON files and a log tail under
// diagnostics/bundles, built in a ".diag-tmp-" directory and given its "diag-" name by one rename
// once its manifest is written, so a "diag-" directory is always complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/context.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/redaction.h"
#include "diagnostics/state.h"
#include "support/result.h"

namespace tessaro_lib::diagnostics {

inline constexpr size_t kMaxBundles = 10;
inline constexpr std::uint64_t kBundleRetentionSecs = 2592000;
inline constexpr std::uint64_t kStaleTempBundleSecs = 86400;
inline constexpr size_t kBundleReasonChars = 4096;
inline constexpr size_t kBundleLogTailBytes = kLogTailBytes;

// The sections of a bundle, in the order their summaries are written.
inline constexpr const char* kBundleSections[] = {"db", "fts", "watcher", "scan", "behavior_log", "system"};

using BundleEntry = CrashReportEntry;

// The bundle built for `reason` below the runtime root, with the process-wide state and the
// running program's summaries read from `sources`; answers the bundle directory or the failing
// step's text.
support::Result<std::filesystem::path> create_bundle(std::string reason, const SummarySources& sources = {});

// The builder behind every bundle; `auto_trigger` marks an automatic one. Builds are serialised
// process-wide.
support::Result<std::filesystem::path> build_diagnostic_bundle(const DiagnosticContext& context,
                                                               const std::string& reason,
                                                               const std::optional<nlohmann::json>& auto_trigger =
                                                                   std::nullopt);

nlohmann::json section_summary(const DiagnosticContext& context, const std::string& name);
std::string redacted_log_tail(const RedactionKey& key, std::string_view log);
std::string tail_whole_lines(std::string_view text, size_t budget);

// The store.
support::Result<std::vector<BundleEntry>> list_bundles(const std::filesystem::path& root,
                                                       const std::filesystem::path& canonical_root);
support::Status delete_bundle_dir(const std::filesystem::path& dir, const std::filesystem::path& canonical_root,
                                  std::vector<std::string>& removed);
support::Result<std::vector<std::string>> prune_bundles(const std::filesystem::path& root, std::uint64_t now,
                                                        const std::filesystem::path& new_bundle);
// The first build of a process for a root removes every temporary directory; later builds only
// those untouched for a day.
support::Status clean_temporary_bundles(const std::filesystem::path& root, const std::filesystem::path& canonical_root,
                                        std::uint64_t now);

}  // namespace tessaro_lib::diagnostics
