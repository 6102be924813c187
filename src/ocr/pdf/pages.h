// Whole PDF pages as pictures for OCR, rendered through the PDF library under its lock.
#pragma once

#include <cstdint>
#include <span>

#include "ocr/image/image.h"
#include "support/result.h"

namespace tessaro_lib::ocr::pdf {

// The longer page side in pixels after rendering.
inline constexpr double kRenderSide = 2048;

support::Result<std::uint32_t> page_count(std::span<const std::uint8_t> pdf);
// Page `index` (from 0) on opaque white, 2048 pixels on its wider side (the height when that
// would exceed 2048), as RGB. Every failure is OCR_IMAGE with the library's error text.
support::Result<image::RgbImage> render_page(std::span<const std::uint8_t> pdf, std::uint32_t index);

}  // namespace tessaro_lib::ocr::pdf
