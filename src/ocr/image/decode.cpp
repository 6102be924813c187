// Format recognition and decoding. Each decoder reads the header first and refuses dimensions
// beyond the limits before it allocates pixel memory.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "ocr/error.h"
#include "ocr/image/image.h"

namespace tessaro_lib::ocr::image {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The sides are tested before the product, so the memory sum is formed from sides already within
// the limit. Four bytes a pixel are charged even where the decoder ends up writing three.
support::Status check_dims(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return OcrError::image("image has no pixels");
  if (w > kMaxDecodeSide || h > kMaxDecodeSide)
    return OcrError::image("image dimensions " + std::to_string(w) + "x" + std::to_string(h) + " exceed the limit");
  if (w * h * 4 > kMaxDecodeAlloc) return OcrError::image("image exceeds the decoder memory limit");
  return {};
}

// Assembled byte by byte, so the result depends neither on alignment nor on the host's byte order.
// The caller must have checked that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

RgbImage from_rgba(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
  return RgbImage{w, h, flatten_alpha_on_white(w, h, rgba)};
}

// ---- PNG (libpng's simplified reader; 16-bit, palette and gray are converted by it) ----
// A chunk that claims more bytes than the file has left: libpng takes a buffer of the claimed
// length before it reads, up to 2 GiB for a damaged text chunk of a picture of a few hundred bytes.
bool png_chunk_overruns(Bytes b) {
  // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte checksum: a header chunk of length 13 takes 25 bytes, so the next one begins at 33.
  for (std::size_t at = 8; at + 8 <= b.size();) {
    const std::uint64_t length = std::uint64_t(b[at]) << 24 | std::uint64_t(b[at + 1]) << 16 |
                                 std::uint64_t(b[at + 2]) << 8 | b[at + 3];
    // The loop condition keeps `at` within the file, so the subtraction cannot wrap, and the
    // 64-bit length cannot wrap when 12 is added.
    if (length + 12 > b.size() - at) return true;
    if (std::memcmp(b.data() + at + 4, "IEND", 4) == 0) return false;
    at += 12 + length;
  }
  // Fewer than 8 bytes are left and no end chunk was seen; judging such a file is left to libpng.
  return false;
}

support::Result<RgbImage> png_decode(Bytes b, bool dims_only) {
  if (png_chunk_overruns(b)) return OcrError::image("PNG chunk runs past the end of the file");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) {
    // Copied out first, since the message lives inside the structure being released.
    std::string m = img.message;
    png_image_free(&img);
    return OcrError::image(m);
  }
  if (dims_only) {
    // Releases libpng's internal state; the width and height fields stay readable afterwards.
    png_image_free(&img);
    return RgbImage{img.width, img.height, {}};
  }
  if (auto st = check_dims(img.width, img.height); !st.ok()) {
    png_image_free(&img);
    return std::move(st).take_error();
  }
  // Only a picture with transparency goes through RGBA and the white backdrop; an opaque one is
  // read as RGB straight into its buffer.
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> px(std::size_t(img.width) * img.height * (alpha ? 4 : 3));
  // A row stride of 0 means tightly packed rows, which is what the buffer size assumes. On success
  // this call also releases the reader's state, so the returns below need no png_image_free.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
    std::string m = img.message;
    png_image_free(&img);
    return OcrError::image(m);
  }
  if (!alpha) return RgbImage{img.width, img.height, std::move(px)};
  return from_rgba(img.width, img.height, px);
}

// ---- JPEG ----
struct JpegErr {
  // Must stay the first member: libjpeg hands back a pointer to this part, and jpeg_fail casts it
  // to the whole JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
// libjpeg requires that error_exit does not return. The text is formatted into JpegErr before the
// jump, because jpeg_run destroys the decompressor before it reads the message.
void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
// Replaces the default handler, which would print warnings to stderr; decoding carries on after
// them.
void jpeg_quiet(j_common_ptr, int) {}

// Searches the markers that jpeg_read_header kept. The first APP1 block with the Exif signature
// decides, and the six signature bytes are cut off because exif_orientation expects the byte-order
// mark at offset 0. Without such a block the answer is 1, meaning no turn.
int jpeg_orientation(jpeg_decompress_struct& c) {
  for (auto* m = c.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      return exif_orientation(Bytes(m->data + 6, m->data_length - 6));
  }
  return 1;
}

// Decodes (or, with `dims_only`, reads the header). Kept free of C++ objects with destructors
// between setjmp and the decoder calls, so a longjmp leaks nothing.
support::Result<RgbImage> jpeg_run(Bytes b, bool dims_only) {
  jpeg_decompress_struct c{};
  JpegErr err{};
  // The handlers go in before jpeg_create_decompress, which can itself report an error through
  // them.
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  RgbImage out;
  int orientation = 1;
  // setjmp answers 0 when first passed; a later libjpeg error comes back here with 1, and the
  // decompressor is destroyed on that path too.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return OcrError::image(err.message);
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), static_cast<unsigned long>(b.size()));
  // Has to precede jpeg_read_header, which otherwise skips the APP1 data and leaves
  // jpeg_orientation nothing to search.
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&c, TRUE);
  out.width = c.image_width;
  out.height = c.image_height;
  // Returns the stored width and height, before any orientation is looked at.
  if (dims_only) {
    jpeg_destroy_decompress(&c);
    return out;
  }
  if (!check_dims(out.width, out.height).ok()) {
    jpeg_destroy_decompress(&c);
    return check_dims(out.width, out.height).take_error();
  }
  orientation = jpeg_orientation(c);
  // Takes effect only between reading the header and starting the decompression. Gray and YCbCr
  // pictures then arrive as three-byte RGB, matching the buffer below.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  if (c.output_components != 3) {
    jpeg_destroy_decompress(&c);
    return OcrError::image("unsupported JPEG colour layout");
  }
  out.data.resize(std::size_t(out.width) * out.height * 3);
  // One row per call, written straight to its final place; output_scanline moves on with each row
  // that was read.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.data.data() + std::size_t(c.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  // Turning comes last, on the finished pixels, since the scanlines arrive in stored order.
  return apply_orientation(std::move(out), orientation);
}

// ---- WebP ----
support::Result<RgbImage> webp_decode(Bytes b, bool dims_only) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return OcrError::image("invalid WebP data");
  if (dims_only) return RgbImage{std::uint32_t(w), std::uint32_t(h), {}};
  VX_TRY(check_dims(std::uint64_t(w), std::uint64_t(h)));
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  // Decodes into a buffer owned here, so there is no library allocation to free; a null answer
  // means failure.
  if (!WebPDecodeRGBAInto(b.data(), b.size(), rgba.data(), rgba.size(), w * 4))
    return OcrError::image("corrupt WebP data");
  return from_rgba(std::uint32_t(w), std::uint32_t(h), rgba);
}

// ---- TIFF (read from memory through client procedures) ----
struct MemFile {
  // A read position over borrowed bytes, shared by the TIFF and GIF callbacks. The bytes must
  // outlive the library handle that reads them.
  Bytes b;
  std::uint64_t pos = 0;
};
tsize_t tif_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0 || f->pos >= f->b.size()) return 0;
  // A request past the end is cut to what is left: with 10 bytes remaining, asking for 64 copies
  // 10 and reports 10.
  auto take = std::min<std::uint64_t>(std::uint64_t(n), f->b.size() - f->pos);
  std::memcpy(buf, f->b.data() + f->pos, take);
  f->pos += take;
  return tsize_t(take);
}
tsize_t tif_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tif_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->b.size() : 0;
  // The sum is unsigned, so a negative offset passed as a huge value wraps to the right place. A
  // position past the end is accepted here, and tif_read then returns 0.
  f->pos = base + off;
  return f->pos;
}
int tif_close(thandle_t) { return 0; }
toff_t tif_size(thandle_t h) { return static_cast<MemFile*>(h)->b.size(); }
// Answering 0 says that no mapping is available, so libtiff reads through tif_read.
int tif_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tif_unmap(thandle_t, tdata_t, toff_t) {}

// The error handler set below gets no pointer to the caller's data, so the text is handed over
// through this variable. Being per thread, it keeps decodes on different threads from mixing their
// messages.
thread_local std::string tiff_last_error;
void tiff_error(const char*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tiff_last_error = buf;
}

support::Result<RgbImage> tiff_decode(Bytes b, bool dims_only) {
  TIFFSetErrorHandler(tiff_error);
  TIFFSetWarningHandler(nullptr);
  // Clears what an earlier decode on this thread left, so its message is not reported for this
  // file.
  tiff_last_error.clear();
  MemFile mf{b, 0};
  TIFF* t = TIFFClientOpen("memory", "rm", &mf, tif_read, tif_write, tif_seek, tif_close, tif_size, tif_map, tif_unmap);
  if (!t) return OcrError::image(tiff_last_error.empty() ? "invalid TIFF data" : tiff_last_error);
  // Closes the handle on every return below. `mf` is declared earlier and so destroyed later,
  // which keeps it valid while TIFFClose runs.
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(t, TIFFClose);
  std::uint32_t w = 0, h = 0;
  // A missing tag leaves the 0 in place, which check_dims refuses before a full decode.
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  if (dims_only) return RgbImage{w, h, {}};
  VX_TRY(check_dims(w, h));
  std::vector<std::uint32_t> px(std::size_t(w) * h);
  // The final 0 tells libtiff to go on after an error where it can, rather than stop at the first
  // one. Rows are delivered top to bottom.
  if (!TIFFReadRGBAImageOriented(t, w, h, px.data(), ORIENTATION_TOPLEFT, 0))
    return OcrError::image(tiff_last_error.empty() ? "corrupt TIFF data" : tiff_last_error);
  std::vector<std::uint8_t> rgba(px.size() * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Each pixel is one packed 32-bit value; the macros pick channels by shifting, so the result
    // does not depend on the host's byte order.
    rgba[i * 4] = std::uint8_t(TIFFGetR(px[i]));
    rgba[i * 4 + 1] = std::uint8_t(TIFFGetG(px[i]));
    rgba[i * 4 + 2] = std::uint8_t(TIFFGetB(px[i]));
    rgba[i * 4 + 3] = std::uint8_t(TIFFGetA(px[i]));
  }
  return from_rgba(w, h, rgba);
}

// ---- GIF: the first frame over a white canvas ----
// giflib has no text for some codes.
support::Error gif_error(int code) {
  const char* t = GifErrorString(code);
  return OcrError::image(t ? std::string(t) : "GIF error " + std::to_string(code));
}

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* f = static_cast<MemFile*>(g->UserData);
  if (n <= 0 || f->pos >= f->b.size()) return 0;
  auto take = std::min<std::uint64_t>(std::uint64_t(n), f->b.size() - f->pos);
  std::memcpy(buf, f->b.data() + f->pos, take);
  f->pos += take;
  return int(take);
}

support::Result<RgbImage> gif_decode(Bytes b, bool dims_only) {
  MemFile mf{b, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&mf, gif_read, &err);
  if (!g) return gif_error(err);
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(g, [](GifFileType* p) {
    int e = 0;
    DGifCloseFile(p, &e);
  });
  const std::uint32_t w = std::uint32_t(std::max(0, g->SWidth)), h = std::uint32_t(std::max(0, g->SHeight));
  if (dims_only) return RgbImage{w, h, {}};
  VX_TRY(check_dims(w, h));
  // Read records up to the first image; frames are bounded by the screen checked above.
  GifRecordType rec;
  // Stays -1 unless an extension names a transparent index. Colour indices are not negative, so -1
  // matches none of them.
  int transparent = -1;
  do {
    if (DGifGetRecordType(g, &rec) == GIF_ERROR) return gif_error(g->Error);
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return gif_error(g->Error);
      // ext[0] is the block length, bit 0 of ext[1] says whether a transparent colour is given,
      // and ext[4] is its index: the bytes 4, 1, 0, 0, 7 make index 7 transparent.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks must be read off before the next record type can be asked for; a
      // null pointer marks their end.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return gif_error(g->Error);
      }
    }
  } while (rec != IMAGE_DESC_RECORD_TYPE && rec != TERMINATE_RECORD_TYPE);
  if (rec != IMAGE_DESC_RECORD_TYPE) return OcrError::image("GIF holds no image");
  if (DGifGetImageDesc(g) == GIF_ERROR) return gif_error(g->Error);
  const auto& d = g->Image;
  // Left and top are widened to 64 bits so the sums cannot overflow. The copy into the canvas
  // below relies on this check and does no bounds test of its own.
  if (d.Width <= 0 || d.Height <= 0 || std::uint64_t(d.Left) + d.Width > w || std::uint64_t(d.Top) + d.Height > h)
    return OcrError::image("GIF frame lies outside the screen");
  // The frame's own colour map takes precedence over the one for the whole screen.
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!cmap) return OcrError::image("GIF has no colour map");
  std::vector<GifPixelType> idx(std::size_t(d.Width) * d.Height);
  auto read_line = [&](int y) { return DGifGetLine(g, idx.data() + std::size_t(y) * d.Width, d.Width); };
  if (d.Interlace) {
    // Interlaced rows are stored in four passes. For a height of 10 the stream holds rows 0, 8,
    // then 4, then 2, 6, then 1, 3, 5, 7, 9, and each is put at its true row.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass])
        if (read_line(y) == GIF_ERROR) return gif_error(g->Error);
  } else {
    for (int y = 0; y < d.Height; ++y)
      if (read_line(y) == GIF_ERROR) return gif_error(g->Error);
  }
  // The canvas has the size of the screen, not of the frame, so whatever the frame leaves
  // uncovered stays white.
  RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 255)};
  for (int y = 0; y < d.Height; ++y)
    for (int x = 0; x < d.Width; ++x) {
      int i = idx[std::size_t(y) * d.Width + x];
      // Transparent pixels and indices beyond the colour map keep the white canvas.
      if (i == transparent || i >= cmap->ColorCount) continue;
      auto* o = &out.data[(std::size_t(d.Top + y) * w + std::size_t(d.Left + x)) * 3];
      o[0] = cmap->Colors[i].Red;
      o[1] = cmap->Colors[i].Green;
      o[2] = cmap->Colors[i].Blue;
    }
  return out;
}

// ---- BMP: uncompressed 8-, 24- and 32-bit pictures ----
support::Result<RgbImage> bmp_decode(Bytes b, bool dims_only) {
  // 14 bytes of file header plus the 40-byte information header, enough for all the fixed-offset
  // reads below.
  if (b.size() < 54) return OcrError::image("truncated BMP header");
  const std::uint32_t data_off = le32(&b[10]);
  const std::uint32_t hdr = le32(&b[14]);
  if (hdr < 40 || 14ull + hdr > b.size()) return OcrError::image("unsupported BMP header");
  const std::int32_t sw = std::int32_t(le32(&b[18]));
  const std::int32_t sh = std::int32_t(le32(&b[22]));
  const std::uint16_t bpp = le16(&b[28]);
  const std::uint32_t compression = le32(&b[30]);
  std::uint32_t colours = le32(&b[46]);
  // A negative height marks rows stored top to bottom. INT32_MIN is refused because negating it
  // would overflow.
  if (sw <= 0 || sh == 0 || sh == INT32_MIN) return OcrError::image("invalid BMP dimensions");
  const std::uint32_t w = std::uint32_t(sw), h = std::uint32_t(sh < 0 ? -sh : sh);
  if (dims_only) return RgbImage{w, h, {}};
  VX_TRY(check_dims(w, h));
  if (!(compression == 0 || (compression == 3 && bpp == 32)) || (bpp != 8 && bpp != 24 && bpp != 32))
    return OcrError::image("unsupported BMP encoding");
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits need 15 bytes, and (120 + 31)
  // / 32 * 4 gives 16.
  const std::uint64_t stride = (std::uint64_t(w) * bpp + 31) / 32 * 4;
  // The offset is compared first, so the subtraction cannot wrap.
  if (data_off > b.size() || stride * h > b.size() - data_off) return OcrError::image("truncated BMP pixel data");
  const std::uint8_t* pal = b.data() + 14 + hdr;
  if (bpp == 8) {
    // A count of 0 stands for the full 256 entries.
    if (colours == 0 || colours > 256) colours = 256;
    // The palette must end before the pixel data starts. As that offset was just found to lie
    // within the file, palette reads stay inside it too.
    if (14ull + hdr + colours * 4ull > data_off) return OcrError::image("truncated BMP palette");
  }
  RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    // With a positive height the bottom row is stored first: at h = 3, output row 0 comes from
    // stored row 2.
    const std::uint32_t src_row = sh > 0 ? h - 1 - y : y;
    const std::uint8_t* row = b.data() + data_off + stride * src_row;
    std::uint8_t* o = &out.data[std::size_t(y) * w * 3];
    for (std::uint32_t x = 0; x < w; ++x, o += 3) {
      const std::uint8_t* p;
      if (bpp == 8) {
        std::uint32_t i = row[x];
        // An index beyond the palette falls back to entry 0, which keeps the lookup within the
        // checked range.
        if (i >= colours) i = 0;
        p = pal + i * 4;
      } else {
        p = row + std::size_t(x) * (bpp / 8);
      }
      // Palette entries and pixels are both stored as blue, green, red, so the order is reversed
      // here; a fourth byte is ignored.
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
  }
  return out;
}

support::Result<RgbImage> run(Bytes b, bool dims_only) {
  VX_TRY_ASSIGN(Format f, sniff(b));
  switch (f) {
    case Format::Png: return png_decode(b, dims_only);
    case Format::Jpeg: return jpeg_run(b, dims_only);
    case Format::WebP: return webp_decode(b, dims_only);
    case Format::Tiff: return tiff_decode(b, dims_only);
    case Format::Gif: return gif_decode(b, dims_only);
    case Format::Bmp: return bmp_decode(b, dims_only);
  }
  return OcrError::image("unsupported image format");
}

}  // namespace

support::Result<Format> sniff(Bytes b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xff\xd8\xff")) return Format::Jpeg;
  // Bytes 4 to 7 of a RIFF file hold its size, so the second mark is tested at offset 8.
  if (starts("RIFF") && starts("WEBP", 8)) return Format::WebP;
  // The lengths are spelled out because the marks contain a zero byte: built from the bare
  // literal, the second would end after "MM" and match far too much.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (starts("BM")) return Format::Bmp;
  return OcrError::image("unsupported image format");
}

// The decoders return before check_dims when only dimensions are wanted, so a size given here may
// still be refused by decode.
support::Result<std::pair<std::uint32_t, std::uint32_t>> probe(Bytes b) {
  VX_TRY_ASSIGN(RgbImage img, run(b, true));
  return std::pair{img.width, img.height};
}

support::Result<RgbImage> decode(Bytes b) { return run(b, false); }

std::vector<std::uint8_t> flatten_alpha_on_white(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> rgba) {
  const std::size_t n = std::size_t(width) * height;
  std::vector<std::uint8_t> out(n * 3);
  // Input shorter than the stated size ends the loop early, and the pixels not reached stay 0,
  // which is black.
  for (std::size_t i = 0; i < n && i * 4 + 3 < rgba.size(); ++i) {
    const unsigned a = rgba[i * 4 + 3];
    // Mixes the colour with white in proportion to alpha: value 100 at alpha 128 gives (12800 +
    // 32385) / 255 = 177.
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = std::uint8_t((rgba[i * 4 + c] * a + (255 - a) * 255) / 255);
  }
  return out;
}

// Takes a TIFF-structured block starting at its byte-order mark. Damaged or unexpected input ends
// in 1 rather than an error, so bad metadata does not stop a picture from being decoded.
int exif_orientation(Bytes t) {
  if (t.size() < 8) return 1;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? std::uint32_t(t[at] | t[at + 1] << 8) : std::uint32_t(t[at] << 8 | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
  // Kept in 64 bits so that adding to an offset near the 32-bit maximum cannot wrap past the size
  // check.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A 2-byte count is followed by 12-byte entries: with the directory at 8, entry 0 is at 10 and
    // entry 1 at 22.
    const std::uint64_t e = ifd + 2 + 12ull * i;
    if (e + 12 > t.size()) return 1;
    // An entry holds tag, type, count and value at offsets 0, 2, 4 and 8. Type 3 is a 16-bit
    // number, which sits in the first two value bytes in either byte order.
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      const std::uint32_t v = u16(e + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

}  // namespace tessaro_lib::ocr::image
