// Decoding and scaling of OCR input: budgets and limits refused before allocating, alpha over
// white, EXIF orientation, the scaling rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#include "ocr/error.h"
#include "ocr/image/image.h"
#include "ocr/timing/input.h"
#include "tests/fixtures/test_paths.h"
#include "tests/ocr/png_fixture.h"

namespace {

namespace img = tessaro_lib::ocr::image;
namespace tm = tessaro_lib::ocr::timing;
using Bytes = std::vector<std::uint8_t>;

Bytes png_rgba(std::uint32_t w, std::uint32_t h, const Bytes& rgba) { return vx_test::png_encode(w, h, rgba, true); }

// A JPEG of w × h with an EXIF block carrying `orientation`.
Bytes jpeg_with_orientation(std::uint32_t w, std::uint32_t h, const Bytes& rgb, int orientation) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                               0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
  jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  for (std::uint32_t y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<std::uint8_t*>(&rgb[std::size_t(y) * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

void be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// A PNG whose header claims w × h and whose pixel data is empty.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr = {'I', 'H', 'D', 'R'};
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  be32(b, 13);
  b.insert(b.end(), ihdr.begin(), ihdr.end());
  be32(b, std::uint32_t(crc32(0, ihdr.data(), uInt(ihdr.size()))));
  for (const char* type : {"IDAT", "IEND"}) {  // empty chunks: the reader stops at the first one
    be32(b, 0);
    b.insert(b.end(), type, type + 4);
    be32(b, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(type), 4)));
  }
  return b;
}

Bytes bmp_header(std::int32_t w, std::int32_t h) {
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  auto le = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  le(10, 54);
  le(14, 40);
  le(18, std::uint32_t(w));
  le(22, std::uint32_t(h));
  b[26] = 1;
  b[28] = 24;
  return b;
}

TEST(OcrInput, ScalingRule) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  };
  for (const auto& c : std::vector<Case>{{8000, 6000, 4000, 3000}, {5000, 1000, 4096, 819}, {4096, 2929, 4096, 2929},
                                         {100, 50, 100, 50}}) {
    img::RgbImage in{c.w, c.h, Bytes(std::size_t(c.w) * c.h * 3, 200)};
    auto out = tm::input_resize_stage(std::move(in), tm::kInputMaxSide, tm::kInputMaxPixels);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(out->height, c.eh);
    EXPECT_EQ(out->data.size(), std::size_t(c.ew) * c.eh * 3);
    EXPECT_EQ(out->data[out->data.size() / 2], 200);  // a flat picture stays flat
  }
  auto zero = tm::input_resize_stage(img::RgbImage{10, 0, {}}, 4096, 12000000);
  EXPECT_EQ(zero.error(), "OCR_IMAGE: invalid or oversized decoded dimensions");
}

TEST(OcrInput, BudgetsAndHostileHeadersAreRefusedBeforeDecoding) {
  Bytes over(tm::kMaxEncodedBytes + 1, 0);
  EXPECT_EQ(tm::input_decode_stage(over, 4096, 12000000).error(), "OCR_IMAGE: encoded input exceeds budget");
  over.pop_back();  // exactly the budget passes it and fails on its content
  EXPECT_EQ(tm::input_decode_stage(over, 4096, 12000000).error(), "OCR_IMAGE: unsupported image format");

  for (const Bytes& huge : {png_header_only(100000, 100000), bmp_header(100000, 100000)}) {
    auto r = tm::input_decode_stage(huge, 4096, 12000000);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("exceed the limit"), std::string::npos) << r.error();
    auto dims = tm::probe_dimensions(huge);  // the probe reads the header only
    ASSERT_TRUE(dims.ok()) << dims.error();
    EXPECT_EQ(dims->first, 100000u);
  }
  // 16384 × 16384 is within each side but not within the allocation limit.
  EXPECT_NE(tm::input_decode_stage(bmp_header(16384, 16384), 4096, 12000000).error().find("memory limit"),
            std::string::npos);

  Bytes good = png_rgba(4, 4, Bytes(64, 255));
  for (std::size_t cut : {good.size() / 2, std::size_t(20), std::size_t(8), std::size_t(0)}) {
    Bytes part(good.begin(), good.begin() + std::ptrdiff_t(cut));
    auto r = tm::input_decode_stage(part, 4096, 12000000);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(tessaro_lib::ocr::error_kind(r.error_info()), tessaro_lib::ocr::OcrErrorKind::Image) << r.error();
  }
  Bytes short_bmp = bmp_header(4, 4);  // claims pixels it does not hold
  EXPECT_EQ(tm::input_decode_stage(short_bmp, 4096, 12000000).error(), "OCR_IMAGE: truncated BMP pixel data");
}

TEST(OcrInput, AlphaIsCompositedOverWhite) {
  auto r = tm::input_decode_stage(png_rgba(2, 1, {255, 0, 0, 128, 0, 0, 0, 0}), 4096, 12000000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->data, (Bytes{255, 127, 127, 255, 255, 255}));

  std::uint8_t* webp = nullptr;
  const Bytes rgba = {0, 0, 255, 255, 10, 20, 30, 0};
  const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), 2, 1, 8, &webp);
  ASSERT_GT(n, 0u);
  Bytes wb(webp, webp + n);
  WebPFree(webp);
  auto w = tm::input_decode_stage(wb, 4096, 12000000);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->data, (Bytes{0, 0, 255, 255, 255, 255}));
}

TEST(OcrInput, ExifOrientationTurnsThePictureUpright) {
  // 16 × 8: left half red, right half blue. Orientation 6 asks for a quarter turn clockwise,
  // which puts red on top of a 8 × 16 picture.
  Bytes rgb(16 * 8 * 3);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      auto* p = &rgb[(y * 16 + x) * 3];
      p[0] = x < 8 ? 255 : 0;
      p[2] = x < 8 ? 0 : 255;
    }
  auto r = tm::input_decode_stage(jpeg_with_orientation(16, 8, rgb, 6), 4096, 12000000);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->width, 8u);
  ASSERT_EQ(r->height, 16u);
  const auto* top = &r->data[(2 * 8 + 4) * 3];
  const auto* bottom = &r->data[(13 * 8 + 4) * 3];
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);
  EXPECT_LT(bottom[0], 60);
  auto plain = tm::input_decode_stage(jpeg_with_orientation(16, 8, rgb, 1), 4096, 12000000);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->width, 16u);

  // The turns and flips on a 2 × 1 picture of pixels A, B.
  img::RgbImage ab{2, 1, {1, 1, 1, 2, 2, 2}};
  EXPECT_EQ(img::apply_orientation(ab, 6).data, (Bytes{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(img::apply_orientation(ab, 8).data, (Bytes{2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(img::apply_orientation(ab, 2).data, (Bytes{2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(img::apply_orientation(ab, 3).data, (Bytes{2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(img::apply_orientation(ab, 6).width, 1u);
  EXPECT_EQ(img::exif_orientation(Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0}),
            8);
  EXPECT_EQ(img::exif_orientation(Bytes{'I', 'I', 42, 0, 0xff, 0xff, 0, 0}), 1);  // IFD past the end
}

// A PNG written chunk by chunk (unfiltered rows), so layouts the simplified writer cannot make
// (16-bit gray, a tRNS chunk) can be had.
Bytes png_chunks(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour, const Bytes& rows,
                 const Bytes& trns = {}) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, Bytes body) {
    be32(b, std::uint32_t(body.size()));
    body.insert(body.begin(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    be32(b, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
  };
  Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  chunk("IHDR", ihdr);
  if (!trns.empty()) chunk("tRNS", trns);
  uLongf len = compressBound(uLong(rows.size()));
  Bytes z(len);
  EXPECT_EQ(compress(z.data(), &len, rows.data(), uLong(rows.size())), Z_OK);
  z.resize(len);
  chunk("IDAT", z);
  chunk("IEND", {});
  return b;
}

// libpng's own RGBA reading of a file, alpha dropped: what an opaque file must decode to.
Bytes png_rgb_via_rgba(const Bytes& file) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&p, file.data(), file.size()));
  p.format = PNG_FORMAT_RGBA;
  Bytes rgba(std::size_t(p.width) * p.height * 4);
  EXPECT_TRUE(png_image_finish_read(&p, nullptr, rgba.data(), 0, nullptr));
  Bytes rgb;
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return rgb;
}

TEST(OcrInput, PngLayoutsDecodeToUprightRgb) {
  // Opaque layouts are read as RGB directly and must match libpng's RGBA reading.
  const Bytes gray8 = png_chunks(3, 1, 8, 0, {0, 0, 128, 255});
  const Bytes gray16 = png_chunks(2, 1, 16, 0, {0, 0x12, 0x34, 0xfe, 0xdc});
  const Bytes rgb = vx_test::png_encode(2, 1, {10, 20, 30, 200, 100, 50}, false);
  for (const Bytes* f : {&gray8, &gray16, &rgb}) {
    auto r = tm::input_decode_stage(*f, 4096, 12000000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->data, png_rgb_via_rgba(*f));
  }
  auto g = tm::input_decode_stage(gray8, 4096, 12000000);
  EXPECT_EQ(g->data, (Bytes{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  // A tRNS chunk makes a gray picture transparent where it names the value: over white it goes.
  auto t = tm::input_decode_stage(png_chunks(2, 1, 8, 0, {0, 0, 200}, {0, 0}), 4096, 12000000);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->data, (Bytes{255, 255, 255, 200, 200, 200}));
}

// A damaged text chunk claiming 1.6 GB in a picture of a few hundred bytes is refused before libpng,
// which took a buffer of the claimed length first (1.6 GB for one such file); a valid picture
// with the chunk cut off at the end of the file is refused the same way.
TEST(OcrInput, APngChunkClaimingMoreThanTheFileHasIsRefusedFirst) {
  Bytes file = vx_test::png_encode(2, 1, {10, 20, 30, 200, 100, 50}, false);
  const Bytes iend(file.end() - 12, file.end());
  file.resize(file.size() - 12);
  for (std::uint8_t c : {0x64, 0x61, 0x00, 0x25}) file.push_back(c);  // length 1,684,078,629
  for (char c : std::string("tEXtdate:modify")) file.push_back(std::uint8_t(c));
  file.insert(file.end(), iend.begin(), iend.end());
  auto decoded = tm::input_decode_stage(file, 4096, 12000000);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find("PNG chunk runs past the end of the file"), std::string::npos) << decoded.error();
  auto probed = tm::probe_dimensions(file);
  ASSERT_FALSE(probed.ok());
  EXPECT_NE(probed.error().find("PNG chunk runs past the end of the file"), std::string::npos) << probed.error();
}

// The triangle filter evaluated directly per output pixel: separable weights, each axis
// normalised, support widened by the shrink factor.
Bytes resize_reference(const img::RgbImage& in, std::uint32_t w, std::uint32_t h) {
  auto axis = [](std::uint32_t src, std::uint32_t dst, std::uint32_t i) {
    const double ratio = double(src) / dst, scale = std::max(ratio, 1.0), centre = (i + 0.5) * ratio;
    std::vector<double> wts(src, 0.0);
    double sum = 0;
    for (std::uint32_t k = 0; k < src; ++k) {
      const double d = std::abs((k + 0.5 - centre) / scale);
      if (d < 1.0) sum += wts[k] = 1.0 - d;
    }
    for (auto& v : wts) v /= sum;
    return wts;
  };
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto wy = axis(in.height, h, y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto wx = axis(in.width, w, x);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::uint32_t sy = 0; sy < in.height; ++sy)
          for (std::uint32_t sx = 0; sx < in.width; ++sx)
            v += wy[sy] * wx[sx] * in.data[(std::size_t(sy) * in.width + sx) * 3 + c];
        out.push_back(std::uint8_t(std::clamp(std::lround(v), 0l, 255l)));
      }
    }
  }
  return out;
}

TEST(OcrInput, TriangleResizeMatchesTheFilterEvaluatedPerPixel) {
  // Shrinks and enlargements on each axis, including the page-to-detector shrink (~2.4) and the
  // line-to-48-rows enlargement, on a picture with detail in every row and column.
  struct Case { std::uint32_t w, h, to_w, to_h; };
  for (const Case c : {Case{41, 97, 17, 40}, Case{23, 31, 37, 48}, Case{64, 5, 20, 11}, Case{9, 60, 9, 7}}) {
    img::RgbImage in{c.w, c.h, {}};
    std::uint32_t rng = 7;
    for (std::size_t i = 0; i < std::size_t(c.w) * c.h * 3; ++i) in.data.push_back(std::uint8_t((rng = rng * 1103515245u + 12345u) >> 24));
    const auto out = img::resize_triangle(in, c.to_w, c.to_h);
    ASSERT_EQ(out.width, c.to_w);
    ASSERT_EQ(out.height, c.to_h);
    const Bytes want = resize_reference(in, c.to_w, c.to_h);
    ASSERT_EQ(out.data.size(), want.size());
    int off = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const int d = std::abs(int(out.data[i]) - int(want[i]));
      EXPECT_LE(d, 1) << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h << " at byte " << i;
      off += d != 0;
    }
    // Float against double only moves a value that sits on a rounding edge.
    EXPECT_LE(off, int(want.size() / 50)) << c.w << "x" << c.h;
  }
}

TEST(OcrInput, ImageExtensions) {
  for (const char* e : {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff", "webp"})
    EXPECT_TRUE(tessaro_lib::ocr::is_image_extension(e)) << e;
  for (const char* e : {"PNG", "pdf", ".png", "", "svg"}) EXPECT_FALSE(tessaro_lib::ocr::is_image_extension(e)) << e;
}

}  // namespace

namespace {

// Damaged copies of a picture of every format (bytes flipped, cut short, header fields
// overwritten) decode or fail with OCR_IMAGE; none crashes or yields a picture out of bounds.
TEST(OcrInput, DamagedPicturesFailCleanly) {
  namespace fs = std::filesystem;
  const fs::path seeds = fs::path(VX_SOURCE_DIR) / "src/ocr/fuzz/seeds/fuzz_ocr_image";
  std::uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1664525u + 1013904223u; };
  int files = 0;
  for (const auto& e : fs::directory_iterator(seeds)) {
    std::ifstream in(e.path(), std::ios::binary);
    const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(tm::input_decode_stage(good, 4096, 12000000).ok()) << e.path();
    ++files;
    for (int i = 0; i < 2000; ++i) {
      Bytes b = good;
      switch (i % 4) {
        case 0: b[next() % b.size()] ^= std::uint8_t(1u << (next() % 8)); break;
        case 1: b.resize(next() % b.size()); break;
        case 2: for (int k = 0; k < 4; ++k) b[(next() % 64) % b.size()] = std::uint8_t(next()); break;
        default: b[next() % std::min<std::size_t>(b.size(), 32)] = 0xff; break;
      }
      auto r = tm::input_decode_stage(b, 4096, 12000000);
      if (r.ok()) {
        EXPECT_GT(r->width, 0u);
        EXPECT_EQ(r->data.size(), std::size_t(r->width) * r->height * 3);
      } else {
        EXPECT_EQ(tessaro_lib::ocr::error_kind(r.error_info()), tessaro_lib::ocr::OcrErrorKind::Image) << r.error();
      }
    }
  }
  EXPECT_GE(files, 6);
}

}  // namespace
