// Whole PDF pages as pictures for OCR, rendered through the PDF library under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr/image/image.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::ocr::pdf {

// The longer page side in pixels after rendering.
inline constexpr double kRenderSide = 2048;

support::Result<std::uint32_t> page_count(std::span<const std::uint8_t> pdf);
// Page `index` (from 0) on opaque white, 2048 pixels on its wider side (the height when that
// would exceed 2048), as RGB. Every failure is OCR_IMAGE with the library's error text.
support::Result<image::RgbImage> render_page(std::span<const std::uint8_t> pdf, std::uint32_t index);
// Page `index` on opaque white at `dpi` pixels to the inch (a point is 1/72 inch), as a page is
// shown on screen; a bitmap beyond the decoder's limits (kMaxDecodeSide, kMaxDecodeAlloc) is refused.
support::Result<image::RgbImage> render_page_at_dpi(std::span<const std::uint8_t> pdf, std::uint32_t index,
                                                    double dpi);

// Deepest form nesting a picture's object path may have.
inline constexpr std::size_t kFormNestingLimit = 32;
// A picture is worth reading when it covers more than nothing and less than this share of its page.
inline constexpr double kMaxPictureCoverage = 0.85;

// One OCR unit of a PDF: a whole page, a page that could not be examined, or a picture on a page.
struct PdfUnitEntry {
  std::string source_id;  // "pdf:P:page", "pdf:P:error" or "pdf:P:[i, j, ...]"
  std::string location;   // "page N", N from 1
  std::optional<std::vector<std::uint32_t>> object;  // a picture's path: page object, then inside each form
  std::optional<std::string> source_error;           // error entries only
  std::uint64_t anchor = 0;
  std::uint32_t page = 0;
};

struct Rect {
  double left = 0, bottom = 0, right = 0, top = 0;
};
// x' = a·x + c·y + e, y' = b·x + d·y + f
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// Share of `page` that `r` covers; 0 for a page without area.
double image_coverage(const Rect& r, const Rect& page);
PdfUnitEntry whole_page_entry(std::uint32_t page, std::uint64_t anchor);
PdfUnitEntry error_entry(std::uint32_t page, std::uint64_t anchor, std::string_view message);

// The pictures on page `page` (the open PDF library page `pdf_page`) worth reading, appended in
// object order; on a failure the entries found so far stay and the message is returned.
// Call with the PDF lock held.
support::Status collect_page_pictures(void* pdf_page, std::uint32_t page, std::uint64_t anchor,
                                      std::vector<PdfUnitEntry>& entries);
struct PdfUnits {
  std::vector<PdfUnitEntry> entries;
  std::uint32_t page_count = 0;
};
// The units of a PDF: every page when `image_only`, else the pages whose text is empty or
// garbled (`looks_garbled`, the text extraction's test) and the pictures on the other pages,
// anchored where their page's text ends in `native_text`. Cancelled between pages.
support::Result<PdfUnits> enumerate_units(std::span<const std::uint8_t> pdf, std::string_view native_text,
                                          const support::CancellationToken& cancel, bool image_only,
                                          const std::function<bool(std::string_view)>& looks_garbled);
// The unit's picture: the whole page, or the picture at its object path at its own resolution
// (at most 2048 pixels on the longer side), fitted to the engine's input limits.
support::Result<image::RgbImage> render_unit(std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry);

}  // namespace tessaro_lib::ocr::pdf
