// The table of contents of a ZIP archive, bounded and guarded by the same checks as detection.
#include "preview/preview.h"
#include "preview/target_file.h"
#include "scanner/parsers/zip.h"

namespace tessaro_lib::preview {

namespace {
// Lists a ZIP archive's entries for display. The target is resolved and opened, its directory must
// pass the precheck, and the walk then hands entries to a callback that stores at most 500 of
// them. Failures at these steps go back to the caller, a risky directory as kBombRisk.
constexpr std::size_t kMaxListed = 500;
}

support::Result<records::ArchivePreview> read_archive_preview(support::sqlite::Connection* conn,
                                                              std::optional<std::int64_t> file_id,
                                                              std::string_view path) {
  VX_TRY_ASSIGN(PreviewTarget t, resolve_target(conn, file_id, path));
  VX_TRY_ASSIGN(auto src, open_zip_source(t.path));
  VX_TRY_ASSIGN(bool risky, zip_directory_precheck(*src));
  if (risky) return support::err(kBombRisk);
  records::ArchivePreview out;
  VX_TRY_ASSIGN(std::size_t total,
                inspect_zip_entries(src, [&](std::size_t, const scanner::parsers::zip::Entry& e, const std::string& name) {
                  if (out.entries.size() >= kMaxListed) return;
                  const bool dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
                  out.entries.push_back(
                      records::ArchiveEntry{name, e.compressed_size, e.uncompressed_size, dir, (e.flags & 0x0001) != 0});
                }));
  out.total_entries = total;
  out.inspected_entries = std::min(total, kMaxInspectedEntries);
  // The walk's total is compared with the stored rows, not with the inspection limit: 700 entries
  // leave at most 500 rows, so the list is marked truncated, while 500 entries with 500 rows are
  // not.
  out.truncated = out.entries.size() < total;
  out.reason_code = out.truncated ? kListTruncated : kByContainer;
  return out;
}

}  // namespace tessaro_lib::preview
