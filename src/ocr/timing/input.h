// The first steps every OCR image takes: an encoded picture is decoded within its budgets and
// scaled to the engine's input limits; a rendered page only gets the scaling. Both are timed
// stages of the pending timing record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "ocr/image/image.h"
#include "support/result.h"

namespace tessaro_lib::ocr::timing {

inline constexpr std::uint64_t kMaxEncodedBytes = 209715200;
inline constexpr std::uint32_t kInputMaxSide = 4096;
inline constexpr std::uint64_t kInputMaxPixels = 12000000;

support::Result<image::RgbImage> input_decode_stage(std::span<const std::uint8_t> encoded, std::uint32_t max_side,
                                                    std::uint64_t max_pixels);
support::Result<image::RgbImage> input_resize_stage(image::RgbImage img, std::uint32_t max_side,
                                                    std::uint64_t max_pixels);
support::Result<std::pair<std::uint32_t, std::uint32_t>> probe_dimensions(std::span<const std::uint8_t> encoded);

}  // namespace tessaro_lib::ocr::timing

namespace tessaro_lib::ocr {
// "png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff", "webp": exact, lower-case.
bool is_image_extension(std::string_view ext);
}  // namespace tessaro_lib::ocr
