// The phone's text reads: a search result's text source (file, folder, row state, identity),
// checked again before and after the text is loaded, and served in pages of at most 8192 bytes
// that never split a character, versioned by the SHA-256 of the whole text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mobile_access/download.h"
#include "mobile_access/messages.h"
#include "records/phone.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::mobile_text {

inline constexpr std::uint64_t kMaxTextBytes = 10'485'760;
inline constexpr std::size_t kPageBytes = 8'192;

struct TextSource {
  mobile_download::DownloadSource file;
  std::int64_t state_version = 0;
};

// The committed text of a file in the full-text index (none without a document).
using StoredText = std::function<support::Result<std::optional<std::string>>(std::uint32_t file_id)>;

// DOWNLOAD_FILE_CHANGED/MISSING: MOBILE_TEXT_CHANGED; DOWNLOAD_OUTSIDE_SCOPE:
// MOBILE_TEXT_OUTSIDE_SCOPE; any other code: "MOBILE_TEXT_FAILED|" and the code.
std::string text_error_code(const std::string& download_code);

support::Result<TextSource> build_text_source(support::sqlite::Connection& conn, platform::FileIdentitySource& fs,
                                              std::int64_t file_id, const std::string& path, const std::string& root);
support::Status verify_text_source(support::sqlite::Connection& conn, platform::FileIdentitySource& fs,
                                   const records::Grant& grant, const TextSource& source);
support::Result<records::TextReadPage> read_text(platform::FileIdentitySource& fs, const StoredText& stored,
                                                 const records::Grant& grant, const TextSource& source,
                                                 const mobile_runtime::ReadText& request);
support::Result<records::TextReadPage> build_chunk(const mobile_runtime::ReadText& request, const std::string& text);

// A session's text references by result id; an entry may hold the error its source had.
using TextRefs = mobile_download::RefTable<support::Result<TextSource>>;
void register_text_ref(TextRefs& refs, std::string result_id, support::Result<TextSource> source,
                       support::Clock::Instant now);
support::Result<TextSource> resolve_text_ref(const TextRefs& refs, std::string_view result_id,
                                             support::Clock::Instant now);

}  // namespace tessaro_lib::mobile_text
