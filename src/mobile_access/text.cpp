#include "mobile_access/text.h"

#include "database/database.h"
#include "mobile_access/scope.h"
#include "ocr/store.h"
#include "processing_status/processing.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::mobile_text {

namespace sql = support::sqlite;
using mobile_download::DownloadSource;

std::string text_error_code(const std::string& c) {
  if (c == "DOWNLOAD_FILE_CHANGED" || c == "DOWNLOAD_FILE_MISSING") return "MOBILE_TEXT_CHANGED";
  if (c == "DOWNLOAD_OUTSIDE_SCOPE") return "MOBILE_TEXT_OUTSIDE_SCOPE";
  return "MOBILE_TEXT_FAILED|" + c;
}

support::Result<TextSource> build_text_source(sql::Connection& conn, platform::FileIdentitySource& fs,
                                              std::int64_t file_id, const std::string& path, const std::string& root) {
  VX_TRY_ASSIGN(auto version, sql::query_i64(conn, "SELECT state_version FROM files WHERE id=?", {file_id}));
  auto file = mobile_download::identify_file(fs, file_id, path, root);
  if (!file) return support::err(text_error_code(file.error()));
  return TextSource{std::move(*file), version};
}

support::Status verify_text_source(sql::Connection& conn, platform::FileIdentitySource& fs, const records::Grant& grant,
                                   const TextSource& source) {
  VX_TRY_ASSIGN(auto found, mobile_search::resolve_text_file(conn, grant, source.file.file_id));
  if (found.state_version != source.state_version || found.path != source.file.path || found.root != source.file.root)
    return support::err("MOBILE_TEXT_CHANGED");
  auto fresh = mobile_download::identify_file(fs, source.file.file_id, found.path, found.root);
  if (!fresh) return support::err(text_error_code(fresh.error()));
  // Every field: a touched file (new times) counts as changed even with the same text.
  if (!(fresh->identity == source.file.identity)) return support::err("MOBILE_TEXT_CHANGED");
  return {};
}

namespace {

bool valid_request(const mobile_runtime::ReadText& r) {
  if (r.request_id.empty() || r.request_id.size() > 64 || r.result_id.empty() || r.result_id.size() > 128) return false;
  if (r.offset > kMaxTextBytes) return false;
  if (r.offset == 0) return r.version.empty();
  if (r.version.size() != 64) return false;
  for (char c : r.version)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

support::Result<records::TextReadPage> build_chunk(const mobile_runtime::ReadText& request, const std::string& text) {
  if (text.size() > kMaxTextBytes) return support::err("MOBILE_TEXT_TOO_LARGE");
  const std::string version = support::hash::sha256_hex(text);
  if (!request.version.empty() && request.version != version) return support::err("MOBILE_TEXT_CHANGED");
  if (support::text::trim(text).empty()) return support::err("MOBILE_TEXT_EMPTY");
  const std::size_t length = text.size();
  if (request.offset >= length || continuation(static_cast<unsigned char>(text[request.offset])))
    return support::err("MOBILE_PROTOCOL_INVALID|invalid text offset");
  const std::size_t offset = static_cast<std::size_t>(request.offset);
  std::size_t end = std::min(length, offset + kPageBytes);
  while (end < length && end > offset && continuation(static_cast<unsigned char>(text[end]))) --end;
  records::TextReadPage page;
  page.request_id = request.request_id;
  page.result_id = request.result_id;
  page.offset = offset;
  page.next_offset = end;
  page.total_bytes = length;
  page.version = version;
  page.text = text.substr(offset, end - offset);
  return page;
}

support::Result<records::TextReadPage> read_text(platform::FileIdentitySource& fs, const StoredText& stored,
                                                 const records::Grant& grant, const TextSource& source,
                                                 const mobile_runtime::ReadText& request) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  if (!valid_request(request)) return support::err("MOBILE_PROTOCOL_INVALID|invalid text request");
  VX_TRY(verify_text_source(conn.get(), fs, grant, source));
  const std::int64_t id = source.file.file_id;
  VX_TRY_ASSIGN(auto outcome, processing_status::load_outcome(conn.get(), id, processing_status::ResultStage::Text));
  VX_TRY_ASSIGN(bool searchable, processing_status::query_file_outcomes(conn.get(), id));
  if (!searchable) {
    if (!outcome) return support::err("MOBILE_TEXT_EMPTY");
    if (*outcome == "failed") return support::err("MOBILE_TEXT_EXTRACTION_FAILED");
    return support::err("MOBILE_TEXT_PENDING");
  }
  VX_TRY_ASSIGN(auto content, stored(static_cast<std::uint32_t>(id)));
  if (!content) return support::err("MOBILE_TEXT_EMPTY");
  VX_TRY_ASSIGN(auto visible, ocr::store::visible_text(conn.get(), static_cast<std::uint32_t>(id), std::move(*content)));
  // The file may have changed while its text was loaded.
  VX_TRY(verify_text_source(conn.get(), fs, grant, source));
  return build_chunk(request, visible);
}

void register_text_ref(TextRefs& refs, std::string result_id, support::Result<TextSource> source,
                       support::Clock::Instant now) {
  refs.add(std::move(result_id), std::move(source), now);
}

support::Result<TextSource> resolve_text_ref(const TextRefs& refs, std::string_view result_id,
                                             support::Clock::Instant now) {
  const auto* entry = refs.find(result_id, now);
  if (!entry) return support::err("MOBILE_TEXT_REF_EXPIRED");
  return *entry;
}

}  // namespace tessaro_lib::mobile_text
