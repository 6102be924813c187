// Reading order of recognised blocks: the page is cut recursively at its widest gaps into
// regions, each region is read line by line, left to right, and consecutive lines become
// paragraphs. Coordinates are compared by IEEE 754 totalOrder throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "records/ocr.h"

namespace tessaro_lib::ocr::reading_order {

using Rect = std::array<float, 4>;  // min x, min y, max x, max y
using Interval = std::pair<float, float>;

// totalOrder: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
bool total_less(float a, float b);

// Pixel rectangles of the blocks in the page frame turned by `rotation` (0, 90, 180, 270).
std::vector<Rect> rotated_bounds(const std::vector<records::OcrBlock>& blocks, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t rotation);

bool region_order(const std::vector<Rect>& rects, std::size_t a, std::size_t b);
bool line_order(const std::vector<Rect>& rects, std::size_t a, std::size_t b);
std::vector<Interval> projection_intervals(std::span<const std::size_t> boxes, const std::vector<Rect>& rects,
                                           int axis);

// One merged block per paragraph, in reading order.
std::vector<records::OcrBlock> order_boxes(const std::vector<records::OcrBlock>& blocks, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t rotation);

}  // namespace tessaro_lib::ocr::reading_order
