// What a diagnostic bundle is made of before it is redacted and written: the tail of the
// structured diagnostic event log and the six summaries of the running system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/redaction.h"
#include "diagnostics/state.h"
#include "diagnostics/summaries.h"

namespace tessaro_lib::diagnostics {

inline constexpr size_t kLogTailBytes = 2097152;
inline constexpr const char* kLogTailLineTooLarge = "{\"status\":\"diagnostics_log_tail_line_omitted_too_large\"}";

struct DiagnosticContext {
  std::filesystem::path root;  // the runtime root
  std::map<std::string, nlohmann::json> summaries;
  std::map<std::string, std::string> summary_failures;
  // Oldest line first, each ended by "\n"; none when the log directory cannot be read.
  std::optional<std::string> log_tail;
  RedactionKey redaction_key{};
  std::shared_ptr<DiagnosticsState> state;
};

struct DiagnosticFileEntry {
  std::filesystem::path path;  // as listed
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_secs = 0;  // 0 before 1970
};

// Held by whoever appends to or reads the event log in <root>/diagnostics/logs, so a tail never
// sees a half-written line.
std::mutex& diagnostics_log_lock();

// The log tail (read under the log lock), then the summaries one after the other.
DiagnosticContext collect_context(const std::filesystem::path& root, std::shared_ptr<DiagnosticsState> state,
                                  const SummarySources& sources);
DiagnosticContext with_section(DiagnosticContext context, const std::string& name, nlohmann::json value);

// The newest whole lines of the files in <root>/diagnostics/logs, at most kLogTailBytes (a line
// counts its bytes plus one); none when the directory or one of the files read cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& root);
// The regular files of `dir` (links followed) whose canonical path lies under `canonical_root`,
// in directory order; the first I/O error's text otherwise.
support::Result<std::vector<DiagnosticFileEntry>> list_files_within_root(const std::filesystem::path& dir,
                                                                        const std::filesystem::path& canonical_root);

}  // namespace tessaro_lib::diagnostics
