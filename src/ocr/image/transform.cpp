#include <algorithm>
#include <cmath>
#include <cstring>

#include "ocr/image/image.h"

namespace tessaro_lib::ocr::image {
namespace {

// Maps every output pixel from a source pixel chosen by `src(x, y)`.
template <class F>
RgbImage remap(const RgbImage& img, std::uint32_t w, std::uint32_t h, F src) {
  RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto [sx, sy] = src(x, y);
      std::memcpy(&out.data[(std::size_t(y) * w + x) * 3], &img.data[(std::size_t(sy) * img.width + sx) * 3], 3);
    }
  return out;
}

struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Triangle-filter taps for one axis: support widens with the shrink factor.
std::vector<Tap> taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Tap> out(dst);
  const double ratio = double(src) / double(dst);
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = std::int64_t(std::floor(centre - support));
    const auto hi = std::int64_t(std::ceil(centre + support));
    const std::int64_t a = std::max<std::int64_t>(lo, 0), b = std::min<std::int64_t>(hi, src);
    Tap t;
    t.first = std::uint32_t(a);
    double sum = 0;
    for (std::int64_t k = a; k < b; ++k) {
      const double d = std::abs((k + 0.5 - centre) / scale);
      const double wgt = d < 1.0 ? 1.0 - d : 0.0;
      t.weights.push_back(float(wgt));
      sum += wgt;
    }
    if (sum <= 0) {
      t.first = std::uint32_t(std::clamp<std::int64_t>(std::int64_t(centre), 0, src - 1));
      t.weights.assign(1, 1.0f);
    } else {
      for (auto& wgt : t.weights) wgt = float(wgt / sum);
    }
    out[i] = std::move(t);
  }
  return out;
}

// lround clamped to a byte; double(v) + 0.5 is exact for a float, so truncating it rounds halves
// away from zero like lround, without the call.
std::uint8_t to_byte(float v) {
  const double d = double(v) + 0.5;
  if (!(d > 0)) return 0;
  return d >= 255.0 ? 255 : std::uint8_t(d);
}

}  // namespace

RgbImage rotate90(const RgbImage& img) {
  // Output (X, Y) = (h − 1 − y, x) for source (x, y): source x = Y, y = h − 1 − X.
  return remap(img, img.height, img.width, [&](std::uint32_t X, std::uint32_t Y) {
    return std::pair{Y, img.height - 1 - X};
  });
}

RgbImage rotate180(const RgbImage& img) {
  return remap(img, img.width, img.height, [&](std::uint32_t X, std::uint32_t Y) {
    return std::pair{img.width - 1 - X, img.height - 1 - Y};
  });
}

RgbImage rotate270(const RgbImage& img) {
  return remap(img, img.height, img.width, [&](std::uint32_t X, std::uint32_t Y) {
    return std::pair{img.width - 1 - Y, X};
  });
}

RgbImage flip_horizontal(const RgbImage& img) {
  return remap(img, img.width, img.height, [&](std::uint32_t X, std::uint32_t Y) {
    return std::pair{img.width - 1 - X, Y};
  });
}

RgbImage flip_vertical(const RgbImage& img) {
  return remap(img, img.width, img.height, [&](std::uint32_t X, std::uint32_t Y) {
    return std::pair{X, img.height - 1 - Y};
  });
}

RgbImage apply_orientation(RgbImage img, int orientation) {
  switch (orientation) {
    case 2: return flip_horizontal(img);
    case 3: return rotate180(img);
    case 4: return flip_vertical(img);
    case 5: return flip_horizontal(rotate90(img));
    case 6: return rotate90(img);
    case 7: return flip_horizontal(rotate270(img));
    case 8: return rotate270(img);
    default: return img;
  }
}

RgbImage crop(const RgbImage& img, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  left = std::min(left, img.width);
  top = std::min(top, img.height);
  width = std::min(width, img.width - left);
  height = std::min(height, img.height - top);
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(&out.data[std::size_t(y) * width * 3], &img.data[(std::size_t(top + y) * img.width + left) * 3],
                std::size_t(width) * 3);
  return out;
}

RgbImage resize_triangle(const RgbImage& img, std::uint32_t width, std::uint32_t height) {
  if (width == img.width && height == img.height) return img;
  if (img.width == 0 || img.height == 0 || width == 0 || height == 0)
    return RgbImage{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 0)};
  // Horizontal pass into floats, then vertical pass into bytes. The source rows one output row
  // needs move down the picture, so the horizontal results live in a ring of as many rows as the
  // widest vertical tap, not in a buffer of the whole picture; each slot knows its row.
  const auto hx = taps(img.width, width);
  const auto vy = taps(img.height, height);
  std::size_t ring_rows = 1;
  for (const Tap& t : vy) ring_rows = std::max(ring_rows, t.weights.size());
  const std::size_t row_len = std::size_t(width) * 3;
  std::vector<float> ring(ring_rows * row_len);
  std::vector<std::int64_t> slot_row(ring_rows, -1);
  auto horizontal = [&](std::uint32_t y) -> const float* {
    float* o = &ring[(y % ring_rows) * row_len];
    if (slot_row[y % ring_rows] == y) return o;
    slot_row[y % ring_rows] = y;
    const std::uint8_t* row = &img.data[std::size_t(y) * img.width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      const Tap& t = hx[x];
      float r = 0, g = 0, b = 0;
      const std::uint8_t* p = row + std::size_t(t.first) * 3;
      for (float wgt : t.weights) {
        r += wgt * p[0];
        g += wgt * p[1];
        b += wgt * p[2];
        p += 3;
      }
      o[x * 3] = r;
      o[x * 3 + 1] = g;
      o[x * 3 + 2] = b;
    }
    return o;
  };
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Tap& t = vy[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float wgt = t.weights[k];
      const float* src = horizontal(t.first + std::uint32_t(k));
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wgt * src[i];
    }
    std::uint8_t* o = &out.data[std::size_t(y) * row_len];
    for (std::size_t i = 0; i < row_len; ++i) o[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace tessaro_lib::ocr::image
