// The file commands: preview text, index status, snippet batches pushed as events, the live
// listing of a local folder, the search inside one file and opening files, folders and web
// addresses. The helpers below are the pure parts, kept apart for their tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/file_info.h"
#include "support/result.h"

namespace tessaro_lib::commands {
class Call;
}

namespace tessaro_lib::commands::file_cmds {

// The path as the application's file scope admits it for reading or listing (links resolved),
// or its refusal: "PATH_OUTSIDE_MANAGED_FOLDERS", "INVALID_PATH|reason=..." (platform/file_scope.h).
support::Result<std::string> admit_path(const Call& c, std::string_view path);

// Binds the commands above (after commands::bind_all()).
support::Status bind_file_commands();

// ---- opening ----
// The serialisation of an absolute http or https URL (WHATWG rules for special schemes), or
// "INVALID_EXTERNAL_URL" / "UNSUPPORTED_EXTERNAL_URL_SCHEME". Control characters are refused.
support::Result<std::string> validate_external_url(std::string_view url);
// "\\?\UNC\x" -> "\\x", "\\?\x" -> "x"; anything else unchanged.
std::string plain_path_text(std::string_view path);

// ---- preview ----
inline constexpr std::size_t kPreviewBytes = 100'000;
inline constexpr const char* kPreviewTooLongMarker = "\n\n[_SYS_PREVIEW_TOO_LONG_]";
// None for blank text; text over the limit is cut at a character boundary and marked.
std::optional<std::string> preview_text(std::string text);

// ---- search inside one file ----
struct ExactTextMatch {
  std::uint64_t line_number = 0;
  std::string content;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
};
inline constexpr std::size_t kExactMaxRecords = 1000;
inline constexpr std::size_t kExactLineBytes = 1000;
inline constexpr std::uint64_t kExactMaxFileBytes = 52'428'800;
// The matching lines of `text`; a bad pattern gives "Invalid regex: <message>".
support::Result<std::vector<ExactTextMatch>> find_text_lines(std::string_view text, std::string_view query,
                                                             bool is_regex, bool case_insensitive);

// ---- local folder listing ----
struct LocalListingRequest {
  std::string path;
  bool show_hidden = false;
  std::optional<std::vector<std::int64_t>> tag_ids;
  std::optional<std::vector<std::int64_t>> exclude_tag_ids;
  std::optional<std::vector<std::string>> dir_paths;
  std::optional<std::vector<std::string>> exclude_dir_paths;
};
// The stored index text of a file, if any.
using StoredTextReader = std::function<std::optional<std::string>(std::uint32_t file_id)>;
// "ERROR_PATH_NOT_FOUND" or "ERROR_READ_DIR|<reason>"; everything after the walk is best effort.
support::Result<std::vector<records::FileInfo>> list_local_directory(const LocalListingRequest& req,
                                                                     const StoredTextReader& stored_text);
// Dot names and the two Windows system folder names, any letter case.
bool is_hidden_or_system_name(std::string_view name);
// The time-filter window of a tag name in seconds (U+200B ignored), if it is one.
std::optional<std::int64_t> time_window_seconds(std::string_view tag_name);

}  // namespace tessaro_lib::commands::file_cmds
