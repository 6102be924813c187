// FPDF_* functions over poppler. Handles are heap objects owned by the caller until closed.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

thread_local unsigned long g_last_error = 0;

struct Doc {
  std::unique_ptr<poppler::document> doc;
};
struct Page {
  std::unique_ptr<poppler::page> page;
};
struct TextPage {
  std::u16string text;
};

// Four bytes a pixel, blue first (PDFium's BGRA), rows of `stride` bytes.
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<unsigned char> data;
};

struct Matrix {
  float a, b, c, d, e, f;
};
struct RectF {
  float left, top, right, bottom;
};

void quiet(const std::string&, void*) {}

}  // namespace

VX_EXPORT void FPDF_InitLibrary() { poppler::set_debug_error_function(quiet, nullptr); }

VX_EXPORT void* FPDF_LoadMemDocument64(const void* data, size_t size, const char* password) {
  g_last_error = 0;
  if (!data || size > size_t(INT32_MAX)) {
    g_last_error = 2;
    return nullptr;
  }
  std::string pw = password ? password : "";
  std::unique_ptr<poppler::document> d(
      poppler::document::load_from_raw_data(static_cast<const char*>(data), int(size), pw, pw));
  if (!d) {
    g_last_error = 3;
    return nullptr;
  }
  if (d->is_locked()) {
    g_last_error = 4;
    return nullptr;
  }
  return new Doc{std::move(d)};
}

VX_EXPORT unsigned long FPDF_GetLastError() { return g_last_error; }

VX_EXPORT int FPDF_GetPageCount(void* doc) { return doc ? static_cast<Doc*>(doc)->doc->pages() : 0; }

VX_EXPORT void* FPDF_LoadPage(void* doc, int index) {
  if (!doc || index < 0 || index >= FPDF_GetPageCount(doc)) return nullptr;
  std::unique_ptr<poppler::page> p(static_cast<Doc*>(doc)->doc->create_page(index));
  if (!p) return nullptr;
  return new Page{std::move(p)};
}

VX_EXPORT float FPDF_GetPageWidthF(void* page) {
  return page ? float(static_cast<Page*>(page)->page->page_rect().width()) : 0.f;
}
VX_EXPORT float FPDF_GetPageHeightF(void* page) {
  return page ? float(static_cast<Page*>(page)->page->page_rect().height()) : 0.f;
}

VX_EXPORT void* FPDFText_LoadPage(void* page) {
  if (!page) return nullptr;
  poppler::ustring u = static_cast<Page*>(page)->page->text(poppler::rectf(), poppler::page::physical_layout);
  auto* tp = new TextPage;
  tp->text.assign(reinterpret_cast<const char16_t*>(u.data()), u.size());
  return tp;
}

// The whole page is the only rectangle the program asks for; a trailing NUL is counted as
// PDFium does.
VX_EXPORT int FPDFText_GetBoundedText(void* text_page, double, double, double, double, unsigned short* buffer,
                                      int buflen) {
  if (!text_page) return 0;
  const auto& t = static_cast<TextPage*>(text_page)->text;
  int needed = int(t.size()) + 1;
  if (!buffer || buflen <= 0) return needed;
  int n = std::min<int>(buflen - 1, int(t.size()));
  std::memcpy(buffer, t.data(), size_t(n) * 2);
  buffer[n] = 0;
  return n + 1;
}

VX_EXPORT void FPDFText_ClosePage(void* text_page) { delete static_cast<TextPage*>(text_page); }
VX_EXPORT void FPDF_ClosePage(void* page) { delete static_cast<Page*>(page); }
VX_EXPORT void FPDF_CloseDocument(void* doc) { delete static_cast<Doc*>(doc); }

// Bitmaps: only the 4-byte formats (BGRx 3, BGRA 4) the program asks for; no external buffer.
VX_EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (width <= 0 || height <= 0 || (format != 3 && format != 4) || first_scan) return nullptr;
  if (std::int64_t(width) * height > (std::int64_t(1) << 26)) return nullptr;
  auto* b = new Bitmap;
  b->width = width;
  b->height = height;
  b->stride = stride > 0 ? stride : width * 4;
  if (b->stride < width * 4) {
    delete b;
    return nullptr;
  }
  b->data.assign(size_t(b->stride) * height, 0);
  return b;
}

VX_EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height, unsigned long color) {
  if (!bitmap) return 0;
  auto* b = static_cast<Bitmap*>(bitmap);
  const int x0 = std::max(left, 0), y0 = std::max(top, 0);
  const int x1 = std::min(left + width, b->width), y1 = std::min(top + height, b->height);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      unsigned char* p = &b->data[size_t(y) * b->stride + size_t(x) * 4];
      p[0] = (unsigned char)(color & 0xff);
      p[1] = (unsigned char)((color >> 8) & 0xff);
      p[2] = (unsigned char)((color >> 16) & 0xff);
      p[3] = (unsigned char)((color >> 24) & 0xff);
    }
  return 1;
}

// Renders the page scaled by the matrix (a uniform scale, no turn: what the program passes),
// over what the bitmap holds.
VX_EXPORT void FPDF_RenderPageBitmapWithMatrix(void* bitmap, void* page, const Matrix* matrix, const RectF*, int) {
  if (!bitmap || !page || !matrix || !(matrix->a > 0) || !(matrix->d > 0)) return;
  auto* b = static_cast<Bitmap*>(bitmap);
  poppler::page_renderer r;
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  r.set_paper_color(0xffffffff);
  poppler::image img = r.render_page(static_cast<Page*>(page)->page.get(), 72.0 * matrix->a, 72.0 * matrix->d, 0, 0,
                                     b->width, b->height);
  if (!img.is_valid() || img.format() != poppler::image::format_argb32) return;
  const int w = std::min(img.width(), b->width), h = std::min(img.height(), b->height);
  for (int y = 0; y < h; ++y) {
    const char* src = img.const_data() + size_t(y) * img.bytes_per_row();
    std::memcpy(&b->data[size_t(y) * b->stride], src, size_t(w) * 4);
  }
}

VX_EXPORT int FPDFBitmap_GetWidth(void* bitmap) { return bitmap ? static_cast<Bitmap*>(bitmap)->width : 0; }
VX_EXPORT int FPDFBitmap_GetHeight(void* bitmap) { return bitmap ? static_cast<Bitmap*>(bitmap)->height : 0; }
VX_EXPORT int FPDFBitmap_GetStride(void* bitmap) { return bitmap ? static_cast<Bitmap*>(bitmap)->stride : 0; }
VX_EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
  return bitmap ? static_cast<Bitmap*>(bitmap)->data.data() : nullptr;
}
VX_EXPORT void FPDFBitmap_Destroy(void* bitmap) { delete static_cast<Bitmap*>(bitmap); }
