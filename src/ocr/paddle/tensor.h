// Filling model input tensors from RGB pictures: three planes (blue, green, red), each value
// v / 127.5 − 1, shared by detection and recognition.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ocr/image/image.h"
#include "support/result.h"

namespace tessaro_lib::ocr::paddle {

// Entry v = v / 127.5 − 1, built once.
const std::array<float, 256>& normalize_table();

// Writes `img`, resized to resized_w × tensor_h, into `slot` (3 × tensor_h × tensor_w floats);
// columns right of resized_w are left as they are. The plain path always resizes and divides;
// the fast path reuses a picture of the right size and reads the table. Both give the same values.
void fill_tensor(std::span<float> slot, const image::RgbImage& img, std::uint32_t resized_w, std::uint32_t tensor_h,
                 std::uint32_t tensor_w);
void fill_tensor_fast(std::span<float> slot, const image::RgbImage& img, std::uint32_t resized_w,
                      std::uint32_t tensor_h, std::uint32_t tensor_w);

// The zero-filled detection input [1, 3, th, tw] for `img`, resized to exactly tw × th.
std::vector<float> detection_tensor(const image::RgbImage& img, std::uint32_t tw, std::uint32_t th, bool fast);

}  // namespace tessaro_lib::ocr::paddle
