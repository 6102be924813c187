// File previews: what a file is (kind, renderer, MIME type, how sure), the beginning of a text
// in its real encoding, the table of contents of a ZIP archive, and the local pictures a
// Markdown file refers to. Everything reads only the file system and one `files` row, and
// answers a record or a bare error code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/preview.h"
#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}
namespace tessaro_lib::scanner::parsers::zip {
class Source;
struct Entry;
}  // namespace tessaro_lib::scanner::parsers::zip

namespace tessaro_lib::preview {

inline constexpr const char* kReadFailed = "PREVIEW_READ_FAILED";
inline constexpr const char* kUnsupportedFormat = "PREVIEW_UNSUPPORTED_FORMAT";
inline constexpr const char* kArchiveTruncated = "PREVIEW_ARCHIVE_TRUNCATED";
inline constexpr const char* kBombRisk = "PREVIEW_UNSUPPORTED_ARCHIVE_BOMB_RISK";
inline constexpr const char* kAssetBlocked = "PREVIEW_MARKDOWN_ASSET_BLOCKED";
inline constexpr const char* kByExtension = "PREVIEW_DETECTED_BY_EXTENSION";
inline constexpr const char* kByMagic = "PREVIEW_DETECTED_BY_MAGIC";
inline constexpr const char* kByContainer = "PREVIEW_DETECTED_BY_CONTAINER";
inline constexpr const char* kTextHeuristic = "PREVIEW_TEXT_HEURISTIC";
inline constexpr const char* kListTruncated = "PREVIEW_ARCHIVE_LIST_TRUNCATED";

// Limits of the ZIP checks.
inline constexpr std::uint64_t kEocdTail = 67584;
inline constexpr std::uint64_t kMaxCentralDirectory = 4194304;
inline constexpr std::size_t kMaxInspectedEntries = 2000;
inline constexpr std::uint64_t kMaxNameBytes = 102400;
inline constexpr std::uint64_t kMaxUncompressedTotal = 2147483648ULL;
inline constexpr std::uint64_t kRatioCheckedFrom = 10485760;
inline constexpr std::uint64_t kMaxRatio = 200;

// The file an operation works on.
struct PreviewTarget {
  std::optional<std::int64_t> file_id;
  std::string path;
  std::string declared_ext;
  std::uint64_t size = 0;
  records::PreviewSource source = records::PreviewSource::LocalPath;
};

// One active `files` row; a missing or inactive file is the no-rows error.
struct PreviewFileRow {
  std::int64_t id = 0;
  std::string path;
  std::string extension;
  std::int64_t size = 0;
};
support::Result<PreviewFileRow> active_file_row(support::sqlite::Connection& conn, std::int64_t file_id);

// Trimmed, leading dots dropped, ASCII letters lower-cased.
std::string normalize_extension(std::string_view ext);

// A positive id is read from `files` (the connection is then required and the path ignored);
// otherwise the path names the file. Every failure is kReadFailed.
support::Result<PreviewTarget> resolve_target(support::sqlite::Connection* conn, std::optional<std::int64_t> file_id,
                                              std::string_view path);

support::Result<records::PreviewDescriptor> detect_file_preview(support::sqlite::Connection* conn,
                                                                std::optional<std::int64_t> file_id,
                                                                std::string_view path, bool force_probe);

// At most 2 % control bytes and no NUL (a byte-order mark decodes first).
bool looks_like_text(std::string_view bytes);
bool decoded_looks_like_text(std::string_view utf8);

// The central directory's stated size from the end record: true when it is too large to be
// read safely. Errors: kReadFailed, kArchiveTruncated.
support::Result<bool> zip_directory_precheck(scanner::parsers::zip::Source& src);
// A relative "/"-separated name, or nothing for a NUL, a drive, UNC or root prefix, or "..".
std::optional<std::string> normalize_entry_name(std::string_view name);

// The per-entry budget of one listing: names, uncompressed total and compression ratio.
class EntryRules {
 public:
  // `legacy_encoding` decodes the names that are neither flagged nor valid UTF-8.
  explicit EntryRules(std::string legacy_encoding = {}) : legacy_encoding_(std::move(legacy_encoding)) {}
  // The entry's normalised name as UTF-8, or kBombRisk.
  support::Result<std::string> admit(const scanner::parsers::zip::Entry& entry);

 private:
  std::string legacy_encoding_;
  std::uint64_t name_bytes_ = 0;
  std::uint64_t uncompressed_ = 0;
};

// Opens the archive and applies the entry rules to its first 2,000 entries in central-directory
// order, calling `visit` (index, entry, normalised name) for each; answers the entry count.
// No entry data is read. Errors: kArchiveTruncated, kBombRisk.
using EntryVisitor =
    std::function<void(std::size_t, const scanner::parsers::zip::Entry&, const std::string&)>;
support::Result<std::size_t> inspect_zip_entries(const std::shared_ptr<scanner::parsers::zip::Source>& src,
                                                 const EntryVisitor& visit);

struct DecodedText {
  std::string text;
  std::string encoding;  // the WHATWG name
};
DecodedText decode_text(std::string_view bytes);

support::Result<records::TextPreview> read_text_preview_smart(support::sqlite::Connection* conn,
                                                              std::optional<std::int64_t> file_id,
                                                              std::string_view path);
support::Result<records::ArchivePreview> read_archive_preview(support::sqlite::Connection* conn,
                                                              std::optional<std::int64_t> file_id,
                                                              std::string_view path);
// The canonical path of a picture inside the Markdown file's folder, or kAssetBlocked.
support::Result<std::string> resolve_markdown_preview_asset(std::string_view markdown_path, std::string_view asset);

}  // namespace tessaro_lib::preview
