/*
 * Merges OCR pieces into native text at byte anchors and cuts the result into segments for
 * display. project_text hands over to insert_ocr_text when there are pieces, and the ProjectionMap
 * built there records where each one lies. preview_segments later uses that map to tell native
 * from inserted text, so text and map must stay together unchanged.
 */
#include "ocr/projection.h"

#include <algorithm>

#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::ocr::projection {

support::Result<ProjectedText> insert_ocr_text(const std::string& native, std::vector<OcrInsertion> insertions,
                                               std::size_t max_bytes) {
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const OcrInsertion& a, const OcrInsertion& b) { return a.anchor < b.anchor; });
  for (const auto& ins : insertions)
    if (ins.anchor > native.size() || support::text::floor_char_boundary(native, ins.anchor) != ins.anchor)
      return support::err("invalid source anchor");
  ProjectedText out;
  // Native text is kept whole even when it alone exceeds max_bytes; the budget is then 0 and no
  // piece fits.
  std::size_t budget = max_bytes > native.size() ? max_bytes - native.size() : 0;
  std::size_t copied = 0;
  for (const auto& ins : insertions) {
    if (ins.text.empty()) continue;
    // The 4 are the line feeds around the piece. One that does not fit is dropped whole, but a
    // later, shorter one may still go in.
    const std::size_t cost = ins.text.size() + 4;
    if (cost > budget) {
      out.truncated = true;
      continue;
    }
    budget -= cost;
    out.text.append(native, copied, ins.anchor - copied);
    copied = ins.anchor;
    records::ProjectionRange range;
    // The range includes the line feeds, so cutting it out restores the native text. "X" at anchor
    // 1 of "ab" gives "a\n\nX\n\nb" with the range 1 to 6.
    range.start = out.text.size();
    out.text += "\n\n" + ins.text + "\n\n";
    range.end = out.text.size();
    range.source_id = ins.source_id;
    out.map.ranges.push_back(std::move(range));
  }
  out.text.append(native, copied, std::string::npos);
  out.map.base_sha256 = support::hash::sha256_hex(native);
  out.map.projected_sha256 = support::hash::sha256_hex(out.text);
  return out;
}

support::Result<ProjectedText> project_text(std::string native, std::vector<OcrInsertion> insertions,
                                            std::size_t max_bytes) {
  if (insertions.empty()) {
    ProjectedText out;
    // Built before native is moved from.
    out.map = records::identity_projection_map(native);
    out.text = std::move(native);
    return out;
  }
  return insert_ocr_text(native, std::move(insertions), max_bytes);
}

support::Result<std::vector<PreviewSegment>> preview_segments(std::string_view projected,
                                                              const records::ProjectionMap& map,
                                                              std::size_t max_bytes) {
  VX_TRY(records::recover_base_text(projected, map));
  const std::size_t limit = support::text::floor_char_boundary(projected, std::min(projected.size(), max_bytes));
  std::vector<PreviewSegment> out;
  std::size_t cursor = 0;
  for (const auto& r : map.ranges) {
    const auto start = std::size_t(r.start), end = std::size_t(r.end);
    if (cursor < limit && cursor < start)
      out.push_back({std::string(projected.substr(cursor, std::min(limit, start) - cursor)), false});
    if (start < limit) out.push_back({std::string(projected.substr(start, std::min(limit, end) - start)), true});
    // Moves on even when the segment was cut, which keeps the native tail below from being added
    // past the limit. With the limit at 4, "a\n\nX\n\nb" gives "a", the OCR segment "\n\nX" and
    // the closing marker.
    cursor = end;
  }
  if (cursor < limit) out.push_back({std::string(projected.substr(cursor, limit - cursor)), false});
  if (limit < projected.size()) out.push_back({"\n\n" + std::string(kPreviewTooLong), false});
  return out;
}

}  // namespace tessaro_lib::ocr::projection
