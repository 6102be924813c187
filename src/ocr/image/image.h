// Pictures as the OCR engine sees them: 8-bit RGB in memory, decoded from PNG, JPEG, WebP, TIFF,
// GIF or BMP (recognised from the bytes), turned upright by their orientation metadata, and the
// geometric operations the engine needs (triangle-filter resize, quarter turns, flips, crops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::ocr::image {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // row-major, 3 bytes per pixel
  std::size_t byte_count() const { return data.size(); }
};

// Decoder limits: a picture larger than this is refused from its header, before any pixel
// memory is taken.
inline constexpr std::uint32_t kMaxDecodeSide = 32768;
inline constexpr std::uint64_t kMaxDecodeAlloc = 268435456;

enum class Format { Png, Jpeg, WebP, Tiff, Gif, Bmp };
// The format named by the first bytes; OCR_IMAGE "unsupported image format" otherwise.
support::Result<Format> sniff(std::span<const std::uint8_t> bytes);
// Width and height from the header, without decoding pixels.
support::Result<std::pair<std::uint32_t, std::uint32_t>> probe(std::span<const std::uint8_t> bytes);
// Decodes to upright RGB, alpha composited over white. Every failure is OCR_IMAGE.
support::Result<RgbImage> decode(std::span<const std::uint8_t> bytes);

// (c × a + (255 − a) × 255) / 255 per channel, truncating.
std::vector<std::uint8_t> flatten_alpha_on_white(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> rgba);

// The EXIF orientation (1..8) of a TIFF-structured EXIF block ("II*\0"/"MM\0*" first), 1 when
// absent or unreadable.
int exif_orientation(std::span<const std::uint8_t> tiff);
// Applies an EXIF orientation so the picture is upright.
RgbImage apply_orientation(RgbImage img, int orientation);

RgbImage rotate90(const RgbImage& img);   // clockwise: (x, y) → (h − 1 − y, x)
RgbImage rotate180(const RgbImage& img);
RgbImage rotate270(const RgbImage& img);  // clockwise by 270
RgbImage flip_horizontal(const RgbImage& img);
RgbImage flip_vertical(const RgbImage& img);
// The rectangle clamped to the picture.
RgbImage crop(const RgbImage& img, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);
// Triangle (bilinear) filter, widened when shrinking so every source pixel contributes.
RgbImage resize_triangle(const RgbImage& img, std::uint32_t width, std::uint32_t height);

}  // namespace tessaro_lib::ocr::image
