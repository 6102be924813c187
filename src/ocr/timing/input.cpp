/*
 * Decodes encoded pictures and shrinks them to the caller's side and pixel limits. Decoding checks
 * the byte budget first and hands its image to the resizing step, which can also be entered
 * directly with decoded pixels. The two steps report separate stage times, and scaling never
 * enlarges.
 */
#include "ocr/timing/input.h"

#include <array>
#include <cmath>

#include "ocr/error.h"
#include "ocr/timing/timing.h"

namespace tessaro_lib::ocr::timing {
namespace {

support::Status within_budget(std::span<const std::uint8_t> encoded) {
  if (encoded.size() > kMaxEncodedBytes) return OcrError::image("encoded input exceeds budget");
  return {};
}

}  // namespace

support::Result<image::RgbImage> input_decode_stage(std::span<const std::uint8_t> encoded, std::uint32_t max_side,
                                                    std::uint64_t max_pixels) {
  support::Result<image::RgbImage> img = image::RgbImage{};
  {
    // The block ends this timer before resizing starts; otherwise input_decode would also contain
    // the input_resize time.
    StageTimer t("input_decode");
    VX_TRY(within_budget(encoded));
    img = image::decode(encoded);
  }
  if (!img) return std::move(img).take_error();
  return input_resize_stage(std::move(*img), max_side, max_pixels);
}

support::Result<image::RgbImage> input_resize_stage(image::RgbImage img, std::uint32_t max_side,
                                                    std::uint64_t max_pixels) {
  StageTimer t("input_resize");
  const double w = img.width, h = img.height;
  // Computed in doubles, so large 32-bit sides cannot wrap: 10000 x 8000 x 3 = 240,000,000 passes,
  // 10000 x 9000 x 3 = 270,000,000 is refused.
  if (img.width == 0 || img.height == 0 || w * h * 3 > 268435456.0)
    return OcrError::image("invalid or oversized decoded dimensions");
  const double by_side = double(max_side) / std::max(w, h);
  const double by_area = std::sqrt(double(max_pixels) / (w * h));
  // The tighter limit wins: 8192 x 4096 with limits 4096 and 12,000,000 gives 0.5 by side and
  // about 0.598 by area, so the result is 4096 x 2048.
  double s = std::isnan(by_side) ? by_area : std::isnan(by_area) ? by_side : std::min(by_side, by_area);
  s = std::min(s, 1.0);
  if (s >= 1.0) return img;
  // Fractions are cut off; the floor of 1 keeps a very thin picture from losing a side.
  auto dim = [&](double v) { return std::uint32_t(std::min(std::max(v * s, 1.0), 4294967295.0)); };
  return image::resize_triangle(img, dim(w), dim(h));
}

support::Result<std::pair<std::uint32_t, std::uint32_t>> probe_dimensions(std::span<const std::uint8_t> encoded) {
  VX_TRY(within_budget(encoded));
  return image::probe(encoded);
}

}  // namespace tessaro_lib::ocr::timing

namespace tessaro_lib::ocr {

bool is_image_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kExts{"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff", "webp"};
  for (auto e : kExts)
    if (e == ext) return true;
  return false;
}

}  // namespace tessaro_lib::ocr
