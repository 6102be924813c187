// Text detection: the detection model's probability map becomes axis-aligned text boxes through
// binarisation, border following (Suzuki and Abe) and per-region scoring and widening.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "ocr/image/image.h"
#include "support/result.h"

namespace tessaro_lib::ocr::ort {
class Session;
}

namespace tessaro_lib::ocr::detector {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Border {
  std::vector<Point> points;
  bool outer = true;  // false for a hole border
};

// 255 where the probability is above 0.3, 0 elsewhere.
std::vector<std::uint8_t> binarize_probability_map(std::uint32_t width, std::uint32_t height,
                                                   std::span<const float> probabilities);

// All borders of the foreground (non-zero pixels) in tracing order, each with every border
// pixel it passes, following Suzuki and Abe (1985).
std::vector<Border> trace_borders(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> binary);

// (left, top, right, bottom) in image pixels, right and bottom exclusive.
struct Box {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};

inline constexpr std::size_t kRegionBudget = 1000;

// Boxes from a probability map of mw × mh for an image of W × H, sorted by top then left.
// OCR_IMAGE "detection region budget exceeded" when the 1000th region is accepted.
support::Result<std::vector<Box>> boxes_from_map(std::span<const float> map, std::uint32_t mw, std::uint32_t mh,
                                                 std::uint32_t image_w, std::uint32_t image_h);

// The detection input size for an image: the longer side scaled to at most `side_limit`,
// each side rounded to a multiple of 32 (at least 32).
std::pair<std::uint32_t, std::uint32_t> input_size(std::uint32_t w, std::uint32_t h, std::uint32_t side_limit);

// Why a detection failed: an execution failure (the run or its output) lets a GPU detector fall
// back to the CPU; a plain failure (the input tensor, the region budget) does not.
struct DetectFailure {
  support::Error error;
  bool execution = false;
};
using DetectResult = std::variant<std::vector<Box>, DetectFailure>;

DetectResult detect_boxes(ort::Session& session, const image::RgbImage& img, std::uint32_t side_limit, bool fast);

}  // namespace tessaro_lib::ocr::detector
