// PNG files written in memory for the OCR tests.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

namespace vx_test {

// `pixels` holds 3 (RGB) or 4 (RGBA) bytes per pixel.
inline std::vector<std::uint8_t> png_encode(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& pixels,
                                            bool alpha) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = w;
  p.height = h;
  p.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&p, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&p, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

}  // namespace vx_test
