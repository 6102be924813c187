/*
 * Turns 8-bit RGB pictures into planar float model input. Both fill functions end in
 * `write_planes`; they differ in whether a picture that already fits skips the resize, and in
 * whether values come from the table or from arithmetic. `detection_tensor` allocates a
 * one-picture buffer and passes it whole as the slot, reporting its size and allocation time to
 * the timing counters.
 */
#include "ocr/paddle/tensor.h"

#include <algorithm>

#include "ocr/timing/timing.h"

namespace tessaro_lib::ocr::paddle {
namespace {

// Cells beyond the picture keep what the slot held, so padding is zero only if the caller zeroed
// it; 0.0 lies midway between the values of bytes 127 and 128.
void write_planes(std::span<float> slot, const image::RgbImage& img, std::uint32_t tensor_h, std::uint32_t tensor_w,
                  bool table) {
  const std::size_t plane = std::size_t(tensor_h) * tensor_w;
  const std::uint32_t w = std::min(img.width, tensor_w), h = std::min(img.height, tensor_h);
  const auto& t = normalize_table();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* px = &img.data[std::size_t(y) * img.width * 3];
    // Planes follow one another: at 48 × 320 each holds 15360 floats, so blue starts at 0, green
    // at 15360 and red at 30720.
    float* b = &slot[std::size_t(y) * tensor_w];
    float* g = b + plane;
    float* r = g + plane;
    if (table) {
      for (std::uint32_t x = 0; x < w; ++x, px += 3) {
        r[x] = t[px[0]];
        g[x] = t[px[1]];
        b[x] = t[px[2]];
      }
    } else {
      for (std::uint32_t x = 0; x < w; ++x, px += 3) {
        r[x] = float(px[0]) / 127.5f - 1.0f;
        g[x] = float(px[1]) / 127.5f - 1.0f;
        b[x] = float(px[2]) / 127.5f - 1.0f;
      }
    }
  }
}

}  // namespace

const std::array<float, 256>& normalize_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    // Same expression as the arithmetic branch of `write_planes`, which keeps the two paths equal:
    // 0 gives -1, 255 gives 1.
    for (int v = 0; v < 256; ++v) a[v] = float(v) / 127.5f - 1.0f;
    return a;
  }();
  return t;
}

void fill_tensor(std::span<float> slot, const image::RgbImage& img, std::uint32_t resized_w, std::uint32_t tensor_h,
                 std::uint32_t tensor_w) {
  auto resized = image::resize_triangle(img, resized_w, tensor_h);
  timing::add_counter("resized_rgb_bytes", resized.byte_count());
  write_planes(slot, resized, tensor_h, tensor_w, false);
}

void fill_tensor_fast(std::span<float> slot, const image::RgbImage& img, std::uint32_t resized_w,
                      std::uint32_t tensor_h, std::uint32_t tensor_w) {
  if (img.width == resized_w && img.height == tensor_h) {
    timing::add_counter("resize_reuses", 1);
    timing::add_counter("resize_reused_bytes", img.byte_count());
    write_planes(slot, img, tensor_h, tensor_w, true);
    return;
  }
  auto resized = image::resize_triangle(img, resized_w, tensor_h);
  timing::add_counter("resized_rgb_bytes", resized.byte_count());
  write_planes(slot, resized, tensor_h, tensor_w, true);
}

std::vector<float> detection_tensor(const image::RgbImage& img, std::uint32_t tw, std::uint32_t th, bool fast) {
  auto start = timing::start_if_pending();
  std::vector<float> buf(std::size_t(3) * th * tw, 0.0f);
  if (start) timing::add_counter("tensor_allocation_us", timing::micros(timing::Clock::now() - *start));
  timing::add_counter("tensor_buffer_bytes", buf.size() * sizeof(float));
  if (fast)
    fill_tensor_fast(buf, img, tw, th, tw);
  else
    fill_tensor(buf, img, tw, th, tw);
  return buf;
}

}  // namespace tessaro_lib::ocr::paddle
