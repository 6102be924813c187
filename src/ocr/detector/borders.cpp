// Border following after Suzuki and Abe, "Topological structural analysis of digitized binary
// images by border following" (1985): every border is traced once, outer borders from a
// 0→1 step along the row, hole borders from a 1→0 step.
#include <cstdlib>

#include "ocr/detector/detector.h"

namespace tessaro_lib::ocr::detector {
namespace {

// Neighbour offsets (di, dj), counter-clockwise on screen starting east.
constexpr int kDi[8] = {0, -1, -1, -1, 0, 1, 1, 1};
constexpr int kDj[8] = {1, 1, 0, -1, -1, -1, 0, 1};

int direction(int di, int dj) {
  for (int d = 0; d < 8; ++d)
    if (kDi[d] == di && kDj[d] == dj) return d;
  return 0;
}

}  // namespace

std::vector<std::uint8_t> binarize_probability_map(std::uint32_t width, std::uint32_t height,
                                                   std::span<const float> probabilities) {
  const std::size_t n = std::size_t(width) * height;
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i = 0; i < n && i < probabilities.size(); ++i) out[i] = probabilities[i] > 0.3f ? 255 : 0;
  return out;
}

std::vector<Border> trace_borders(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> binary) {
  std::vector<Border> borders;
  if (width == 0 || height == 0) return borders;
  // Labels on a frame one pixel wider on every side, so neighbour reads never leave it.
  const int W = int(width) + 2, H = int(height) + 2;
  std::vector<std::int32_t> f(std::size_t(W) * H, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if (binary[std::size_t(y) * width + x]) f[std::size_t(y + 1) * W + (x + 1)] = 1;
  auto at = [&](int i, int j) -> std::int32_t& { return f[std::size_t(i) * W + j]; };

  std::int32_t nbd = 1;
  for (int i = 1; i < H - 1; ++i) {
    for (int j = 1; j < W - 1; ++j) {
      const std::int32_t v = at(i, j);
      int i2, j2;
      bool outer;
      if (v == 1 && at(i, j - 1) == 0) {
        outer = true;
        i2 = i;
        j2 = j - 1;
      } else if (v >= 1 && at(i, j + 1) == 0) {
        outer = false;
        i2 = i;
        j2 = j + 1;
      } else {
        continue;
      }
      ++nbd;
      Border b;
      b.outer = outer;
      // 3.1: clockwise from (i2, j2) around (i, j) for a non-zero pixel.
      int d0 = direction(i2 - i, j2 - j);
      int found = -1;
      for (int k = 0; k < 8; ++k) {
        int d = (d0 - k + 8) % 8;
        if (at(i + kDi[d], j + kDj[d]) != 0) {
          found = d;
          break;
        }
      }
      if (found < 0) {
        at(i, j) = -nbd;
        b.points.push_back({j - 1, i - 1});
        borders.push_back(std::move(b));
        continue;
      }
      const int i1 = i + kDi[found], j1 = j + kDj[found];
      i2 = i1;
      j2 = j1;
      int i3 = i, j3 = j;
      while (true) {
        b.points.push_back({j3 - 1, i3 - 1});
        // 3.3: counter-clockwise around (i3, j3), starting after (i2, j2).
        const int ds = direction(i2 - i3, j2 - j3);
        bool east_zero = false;
        int i4 = i3, j4 = j3;
        for (int k = 1; k <= 8; ++k) {
          const int d = (ds + k) % 8;
          const int ni = i3 + kDi[d], nj = j3 + kDj[d];
          if (at(ni, nj) != 0) {
            i4 = ni;
            j4 = nj;
            break;
          }
          if (d == 0) east_zero = true;
        }
        // 3.4
        if (east_zero)
          at(i3, j3) = -nbd;
        else if (at(i3, j3) == 1)
          at(i3, j3) = nbd;
        // 3.5
        if (i4 == i && j4 == j && i3 == i1 && j3 == j1) break;
        i2 = i3;
        j2 = j3;
        i3 = i4;
        j3 = j4;
      }
      borders.push_back(std::move(b));
    }
  }
  return borders;
}

}  // namespace tessaro_lib::ocr::detector
