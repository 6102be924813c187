// Recognised text of a file's images projected into its search text: each piece inserted at its
// unit's anchor, with a map of where the pieces lie so the native text can be restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/ocr.h"
#include "support/result.h"

namespace tessaro_lib::ocr::projection {

struct OcrInsertion {
  std::string source_id;
  std::uint64_t anchor = 0;  // byte offset into the native text
  std::string text;
};

struct ProjectedText {
  std::string text;
  records::ProjectionMap map;
  bool truncated = false;
};

// The pieces in ascending anchor order (equal anchors as given), each as "\n\n" piece "\n\n",
// within a budget of max_bytes minus the native text. Error "invalid source anchor" for an anchor
// past the end or inside a character.
support::Result<ProjectedText> insert_ocr_text(const std::string& native, std::vector<OcrInsertion> insertions,
                                               std::size_t max_bytes);
// The single entry: without pieces the native text as it is, with its identity map.
support::Result<ProjectedText> project_text(std::string native, std::vector<OcrInsertion> insertions,
                                            std::size_t max_bytes);

// A piece of a projected text for display: native text, or text OCR inserted.
struct PreviewSegment {
  std::string text;
  bool ocr = false;
  bool operator==(const PreviewSegment&) const = default;
};
inline constexpr std::string_view kPreviewTooLong = "[_SYS_PREVIEW_TOO_LONG_]";
// The first max_bytes of `projected` (cut back to a character boundary) as native and OCR
// segments, after checking the map belongs to the text (the errors of recover_base_text). A cut
// text ends with a native segment of two line feeds and kPreviewTooLong.
support::Result<std::vector<PreviewSegment>> preview_segments(std::string_view projected,
                                                              const records::ProjectionMap& map,
                                                              std::size_t max_bytes);

}  // namespace tessaro_lib::ocr::projection
