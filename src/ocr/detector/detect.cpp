/*
 * Finds text regions in a picture by running a model and reading the probability map it returns.
 * The picture is resized to what input_size picks and run through the session, and the output
 * shape is checked before its values are used. boxes_from_map then thresholds the map, follows its
 * borders, drops tiny or weak regions and scales the rest back to image pixels. A failure carries
 * a flag that tells a failed run or malformed output from an exceeded region budget.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ocr/detector/detector.h"
#include "ocr/error.h"
#include "ocr/ort/runtime.h"
#include "ocr/paddle/tensor.h"
#include "ocr/timing/timing.h"

namespace tessaro_lib::ocr::detector {
namespace {

std::uint32_t sat_u32(double v) {
  // Written as a negation so that NaN also gives 0: casting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : std::uint32_t(v);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> input_size(std::uint32_t w, std::uint32_t h, std::uint32_t side_limit) {
  const float scale = std::min(float(side_limit) / float(std::max(w, h)), 1.0f);
  auto side = [&](std::uint32_t v) {
    // 1920 × 1080 with a limit of 960 scales by 0.5; 540 / 32 = 16.875 rounds to 17, giving 960 ×
    // 544.
    const float r = std::round(float(v) * scale / 32.0f);
    return std::max<std::uint32_t>(32, sat_u32(double(r) * 32.0));
  };
  return {side(w), side(h)};
}

support::Result<std::vector<Box>> boxes_from_map(std::span<const float> map, std::uint32_t mw, std::uint32_t mh,
                                                 std::uint32_t image_w, std::uint32_t image_h) {
  const auto binary = binarize_probability_map(mw, mh, map);
  const auto borders = trace_borders(mw, mh, binary);
  std::vector<Box> boxes;
  for (const auto& b : borders) {
    if (!b.outer || b.points.size() < 4) continue;
    std::int32_t x0 = b.points[0].x, x1 = x0, y0 = b.points[0].y, y1 = y0;
    for (const auto& p : b.points) {
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y);
      y1 = std::max(y1, p.y);
    }
    // These are differences of first and last index, so a region needs four pixels each way:
    // columns 5 to 7 give 2 and are dropped.
    if (x1 - x0 <= 2 || y1 - y0 <= 2) continue;
    double sum = 0;
    std::uint64_t count = 0;
    for (std::int32_t y = y0; y <= y1; ++y)
      for (std::int32_t x = x0; x <= x1; ++x) {
        const float p = map[std::size_t(y) * mw + std::size_t(x)];
        // The score averages the pixels above the threshold alone, so background inside the
        // rectangle does not pull it down.
        if (p > 0.3f) {
          sum += p;
          ++count;
        }
      }
    if (count == 0 || float(sum / double(count)) < 0.6f) continue;
    const float w = float(x1 - x0), h = float(y1 - y0);
    // Area times 1.5 over the perimeter: 100 × 20 gives 3000 / 240 = 12.5 map pixels of widening
    // per side.
    const float d = w * h * 1.5f / ((w + h) * 2.0f);
    Box box;
    // Floor here and ceil below round outwards, so scaling cuts nothing off.
    box.left = sat_u32(std::floor(double(std::max(float(x0) - d, 0.0f)) * image_w / mw));
    box.top = sat_u32(std::floor(double(std::max(float(y0) - d, 0.0f)) * image_h / mh));
    // x1 and y1 index the last pixels: their far edges are one pixel further. Measured from the
    // index, a box lost a map row at the bottom, which at small print clipped the descenders and
    // left the recognizer reading a line without its spaces.
    box.right = std::min(sat_u32(std::ceil(double(float(x1 + 1) + d) * image_w / mw)), image_w);
    box.bottom = std::min(sat_u32(std::ceil(double(float(y1 + 1) + d) * image_h / mh)), image_h);
    boxes.push_back(box);
    if (boxes.size() >= kRegionBudget) return OcrError::image("detection region budget exceeded");
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
  return boxes;
}

DetectResult detect_boxes(ort::Session& session, const image::RgbImage& img, std::uint32_t side_limit, bool fast) {
  auto [tw, th] = input_size(img.width, img.height, side_limit);
  std::vector<float> input;
  {
    timing::StageTimer t("detection_preprocess");
    input = paddle::detection_tensor(img, tw, th, fast);
  }
  const std::int64_t shape[] = {1, 3, th, tw};
  support::Result<ort::Tensor> out = ort::Tensor{};
  {
    timing::StageTimer t("detection_inference");
    out = session.run(input, shape);
  }
  timing::StageTimer post("detection_postprocess");
  if (!out) return DetectFailure{std::move(out).take_error(), true};
  const auto& s = out->shape;
  if (s.size() != 4 || s[0] != 1 || s[1] != 1 || s[2] <= 0 || s[3] <= 0 || s[2] > 65535 || s[3] > 65535)
    return DetectFailure{OcrError::model(fmt::format("unexpected detection output: [{}]", fmt::join(s, ", "))), true};
  auto boxes = boxes_from_map(out->values, std::uint32_t(s[3]), std::uint32_t(s[2]), img.width, img.height);
  if (!boxes) return DetectFailure{std::move(boxes).take_error(), false};
  return std::move(*boxes);
}

}  // namespace tessaro_lib::ocr::detector
