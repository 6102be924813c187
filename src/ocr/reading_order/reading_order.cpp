/*
 * Puts recognised boxes into reading order and joins them into paragraph blocks. order_boxes turns
 * the boxes upright, cut splits them into regions at wide gaps, and each region is then grouped
 * into lines and the lines into paragraphs. Distances are measured against the median box height,
 * so the result does not depend on the picture's resolution. The turned rectangles serve ordering
 * only; the blocks returned keep the coordinates of the input.
 */
#include "ocr/reading_order/reading_order.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/text.h"

namespace tessaro_lib::ocr::reading_order {
namespace {

// Maps a float to an integer that sorts the same way, with a fixed place for NaN, which plain <
// would not give and sorting needs. For negative values the lower 31 bits are flipped, so a larger
// magnitude sorts lower; -0.0 becomes -1, just below +0.0 at 0.
std::int32_t key(float f) {
  auto v = std::bit_cast<std::int32_t>(f);
  return v ^ std::int32_t(std::uint32_t(v >> 31) >> 1);
}

// min/max where a comparison with NaN keeps the other value.
float nan_min(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
float nan_max(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

constexpr int kMaxDepth = 32;

// Splits the boxes at the widest gap and recurses into both sides, trying columns (axis 0) before
// rows. A list with no gap above the threshold becomes one region. The first side is finished
// before the second, so regions come out left before right and top before bottom.
void cut(std::vector<std::size_t> list, int depth, const std::vector<Rect>& rects, float threshold,
         std::vector<std::vector<std::size_t>>& regions) {
  if (list.size() >= 2 && depth < kMaxDepth) {
    for (int axis = 0; axis < 2; ++axis) {
      auto iv = projection_intervals(list, rects, axis);
      std::stable_sort(iv.begin(), iv.end(), [](const Interval& a, const Interval& b) {
        if (key(a.first) != key(b.first)) return key(a.first) < key(b.first);
        return key(a.second) < key(b.second);
      });
      // The furthest end seen so far, not the end of the previous interval, as a long box may span
      // several later ones. The intervals 0 to 100, 10 to 90 and 150 to 250 leave one gap of 50,
      // cut at 125.
      float reach = iv[0].second;
      float best_gap = 0;
      float best_cut = 0;
      bool found = false;
      for (std::size_t i = 1; i < iv.size(); ++i) {
        const float gap = iv[i].first - reach;
        if (gap > threshold && (!found || gap > best_gap)) {
          best_gap = gap;
          best_cut = reach + gap / 2;
          found = true;
        }
        reach = nan_max(reach, iv[i].second);
      }
      if (!found) continue;
      std::vector<std::size_t> first, second;
      for (std::size_t b : list) {
        const float edge = rects[b][axis == 0 ? 2 : 3];
        (edge <= best_cut ? first : second).push_back(b);
      }
      // A cut must put boxes on both sides, or the recursion would go on with the same list.
      if (first.empty() || second.empty()) continue;
      cut(std::move(first), depth + 1, rects, threshold, regions);
      cut(std::move(second), depth + 1, rects, threshold, regions);
      return;
    }
  }
  regions.push_back(std::move(list));
}

// CJK blocks of the code-point ranges that are joined without a space.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

char32_t first_cp(std::string_view s) {
  std::size_t i = 0;
  // An empty string gives 0, which is_cjk does not count as CJK.
  return s.empty() ? 0 : support::text::next_char(s, i);
}
char32_t last_cp(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over UTF-8 continuation bytes to the start of the last character.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return support::text::next_char(s, i);
}

}  // namespace

bool total_less(float a, float b) { return key(a) < key(b); }

std::vector<Rect> rotated_bounds(const std::vector<records::OcrBlock>& blocks, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t rotation) {
  const float W = float(width), H = float(height);
  std::vector<Rect> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    // NaN stands for no value yet; nan_min and nan_max replace it with the first real coordinate.
    Rect r{NAN, NAN, NAN, NAN};
    for (const auto& p : b.bbox) {
      // Corners are fractions of width and height, both taken before the turn. With a size of 100
      // by 200 the pixel (10, 40) goes to (160, 10) at rotation 90. A value other than 90, 180 or
      // 270 leaves the point as it is.
      const float px = p[0] * W, py = p[1] * H;
      float x = px, y = py;
      if (rotation == 90) x = H - py, y = px;
      else if (rotation == 180) x = W - px, y = H - py;
      else if (rotation == 270) x = py, y = W - px;
      r[0] = nan_min(r[0], x);
      r[1] = nan_min(r[1], y);
      r[2] = nan_max(r[2], x);
      r[3] = nan_max(r[3], y);
    }
    out.push_back(r);
  }
  return out;
}

bool region_order(const std::vector<Rect>& rects, std::size_t a, std::size_t b) {
  const auto& ra = rects.at(a);
  const auto& rb = rects.at(b);
  if (key(ra[1]) != key(rb[1])) return key(ra[1]) < key(rb[1]);
  if (key(ra[0]) != key(rb[0])) return key(ra[0]) < key(rb[0]);
  // The index settles ties, so equal boxes come out in the same order each time although std::sort
  // is not stable.
  return a < b;
}

bool line_order(const std::vector<Rect>& rects, std::size_t a, std::size_t b) {
  const auto& ra = rects.at(a);
  const auto& rb = rects.at(b);
  if (key(ra[0]) != key(rb[0])) return key(ra[0]) < key(rb[0]);
  return a < b;
}

std::vector<Interval> projection_intervals(std::span<const std::size_t> boxes, const std::vector<Rect>& rects,
                                           int axis) {
  std::vector<Interval> out;
  out.reserve(boxes.size());
  const int lo = axis == 0 ? 0 : 1, hi = axis == 0 ? 2 : 3;
  for (std::size_t b : boxes) out.emplace_back(rects.at(b)[lo], rects.at(b)[hi]);
  return out;
}

std::vector<records::OcrBlock> order_boxes(const std::vector<records::OcrBlock>& blocks, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t rotation) {
  // Needed before the median below, which reads an element of heights.
  if (blocks.empty()) return blocks;
  const auto rects = rotated_bounds(blocks, width, height, rotation);
  const std::size_t n = rects.size();
  std::vector<float> heights;
  heights.reserve(n);
  for (const auto& r : rects) heights.push_back(r[3] - r[1]);
  std::sort(heights.begin(), heights.end(), total_less);
  // The median height, the upper one for an even count. The tolerances that follow are multiples
  // of it.
  const float w = heights[n / 2];

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::vector<std::vector<std::size_t>> regions;
  cut(std::move(all), 0, rects, 1.5f * w, regions);

  std::vector<records::OcrBlock> out;
  for (auto& region : regions) {
    std::sort(region.begin(), region.end(), [&](std::size_t a, std::size_t b) { return region_order(rects, a, b); });
    // Lines: a box joins when it overlaps the line's first box vertically by more than half the
    // smaller height, or their centres are close.
    std::vector<std::vector<std::size_t>> lines;
    for (std::size_t b : region) {
      if (!lines.empty()) {
        // Compared with the line's first box, not its latest, so a slanting row cannot drag the
        // line downwards step by step.
        const auto& f = rects[lines.back().front()];
        const auto& r = rects[b];
        const float overlap = std::min(f[3], r[3]) - std::max(f[1], r[1]);
        const float min_h = std::min(f[3] - f[1], r[3] - r[1]);
        const float dc = std::abs((f[1] + f[3]) / 2 - (r[1] + r[3]) / 2);
        if (overlap > min_h / 2 || dc < 0.4f * w) {
          lines.back().push_back(b);
          continue;
        }
      }
      lines.push_back({b});
    }
    for (auto& line : lines)
      std::sort(line.begin(), line.end(), [&](std::size_t a, std::size_t b) { return line_order(rects, a, b); });

    // Paragraphs of consecutive lines.
    std::vector<std::vector<const std::vector<std::size_t>*>> paras;
    float prev_bottom = 0, prev_left = 0;
    // The paragraphs keep pointers to these lines, so `lines` must not grow or be reordered from
    // here on.
    for (const auto& line : lines) {
      float top = INFINITY, bottom = -INFINITY, left = INFINITY;
      for (std::size_t b : line) {
        top = nan_min(top, rects[b][1]);
        bottom = nan_max(bottom, rects[b][3]);
        left = nan_min(left, rects[b][0]);
      }
      // Compared with the line just before. At a median height of 20, a gap below 16 and a shift
      // of the left edge below 30 continue the paragraph; overlapping lines have a negative gap
      // and pass the first test.
      const bool joins = !paras.empty() && top - prev_bottom < 0.8f * w && std::abs(left - prev_left) < 1.5f * w;
      if (joins)
        paras.back().push_back(&line);
      else
        paras.push_back({&line});
      prev_bottom = bottom;
      prev_left = left;
    }

    for (const auto& para : paras) {
      records::OcrBlock blk;
      float x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
      double weighted = 0, weights = 0;
      for (const auto* line : para) {
        bool line_start = true;
        std::size_t prev = 0;
        for (std::size_t b : *line) {
          const std::string_view t = support::text::trim(blocks[b].text);
          if (!blk.text.empty()) {
            bool space = true;
            if (is_cjk(last_cp(blk.text)) && is_cjk(first_cp(t))) {
              // Between two CJK characters a line break adds no space, and within a line only a
              // gap above half the median height does. line_start is tested first because prev has
              // no meaning until the line's first box is done.
              if (line_start || rects[b][0] - rects[prev][2] <= 0.5f * w) space = false;
            }
            if (space) blk.text += ' ';
          }
          blk.text += t;
          // Confidence is weighted by characters: 0.9 over nine and 0.5 over one give 0.86. A
          // blank box counts as one, so the weights cannot add up to zero.
          const double c = double(std::max<std::size_t>(support::text::char_count(t), 1));
          weighted += double(blocks[b].confidence) * c;
          weights += c;
          // Taken from the input corners, not from rects, so the block's box stays in unrotated
          // fractions of the picture.
          for (const auto& p : blocks[b].bbox) {
            x0 = nan_min(x0, p[0]);
            y0 = nan_min(y0, p[1]);
            x1 = nan_max(x1, p[0]);
            y1 = nan_max(y1, p[1]);
          }
          line_start = false;
          prev = b;
        }
      }
      blk.confidence = weights > 0 ? float(weighted / weights) : 0.0f;
      blk.bbox = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
      out.push_back(std::move(blk));
    }
  }
  return out;
}

}  // namespace tessaro_lib::ocr::reading_order
