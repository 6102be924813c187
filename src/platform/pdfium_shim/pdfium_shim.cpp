// FPDF_* functions over poppler. Handles are heap objects owned by the caller until closed.
// Page objects are poppler's view of a page: the pictures it draws, each with the pixel size
// of its image and its bounds on the page; forms are not shown as objects of their own (their
// pictures appear on the page with the form's placement applied).
#include <GfxState.h>
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Stream.h>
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

#include "platform/pdfium.h"

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

using tessaro_lib::platform::pdfium::FPDF_IMAGEOBJ_METADATA;
using tessaro_lib::platform::pdfium::FS_MATRIX;
using tessaro_lib::platform::pdfium::FS_RECTF;

namespace {

thread_local unsigned long g_last_error = 0;

// A picture on a page: pixel size and bounds in page space (points, y upwards, from the
// lower-left corner of the page box).
struct ImageObj {
  struct PageHandle* page = nullptr;
  int width = 0;
  int height = 0;
  float left = 0, bottom = 0, right = 0, top = 0;
};

struct DocHandle {
  std::unique_ptr<poppler::document> doc;
  std::unique_ptr<PDFDoc> core;  // the same bytes, for the page objects
};
struct PageHandle {
  std::unique_ptr<poppler::page> page;
  DocHandle* doc = nullptr;
  int index = 0;
  bool listed = false;
  std::vector<std::unique_ptr<ImageObj>> images;
};

// Records every picture the page draws; draws nothing.
class ImageCollector final : public OutputDev {
 public:
  explicit ImageCollector(PageHandle* p) : page_(p) {}
  bool upsideDown() override { return false; }
  bool useDrawChar() override { return false; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return true; }
  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert, bool interpolate,
                     bool inline_img) override {
    add(state, width, height);
    OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_img);
  }
  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                 bool interpolate, const int* mask_colors, bool inline_img) override {
    add(state, width, height);
    OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_img);
  }
  void drawMaskedImage(GfxState* state, Object*, Stream*, int width, int height, GfxImageColorMap*, bool, Stream*, int,
                       int, bool, bool) override {
    add(state, width, height);
  }
  void drawSoftMaskedImage(GfxState* state, Object*, Stream*, int width, int height, GfxImageColorMap*, bool, Stream*,
                           int, int, GfxImageColorMap*, bool) override {
    add(state, width, height);
  }

 private:
  void add(GfxState* state, int width, int height) {
    // The picture fills the unit square of its transform.
    const double* m = state->getCTM();
    auto img = std::make_unique<ImageObj>();
    img->page = page_;
    img->width = width;
    img->height = height;
    bool first = true;
    for (double u : {0.0, 1.0})
      for (double v : {0.0, 1.0}) {
        const float x = float(m[0] * u + m[2] * v + m[4]), y = float(m[1] * u + m[3] * v + m[5]);
        img->left = first ? x : std::min(img->left, x);
        img->right = first ? x : std::max(img->right, x);
        img->bottom = first ? y : std::min(img->bottom, y);
        img->top = first ? y : std::max(img->top, y);
        first = false;
      }
    page_->images.push_back(std::move(img));
  }
  PageHandle* page_;
};

void list_objects(PageHandle* p) {
  if (p->listed) return;
  p->listed = true;
  if (!p->doc->core || !p->doc->core->isOk()) return;
  ImageCollector out(p);
  p->doc->core->displayPage(&out, p->index + 1, 72, 72, 0, false, true, false);
}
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
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  auto core = std::make_unique<PDFDoc>(new MemStream(static_cast<const char*>(data), 0, Goffset(size), Object(objNull)));
  return new DocHandle{std::move(d), std::move(core)};
}

VX_EXPORT unsigned long FPDF_GetLastError() { return g_last_error; }

VX_EXPORT int FPDF_GetPageCount(void* doc) { return doc ? static_cast<DocHandle*>(doc)->doc->pages() : 0; }

VX_EXPORT void* FPDF_LoadPage(void* doc, int index) {
  if (!doc || index < 0 || index >= FPDF_GetPageCount(doc)) return nullptr;
  std::unique_ptr<poppler::page> p(static_cast<DocHandle*>(doc)->doc->create_page(index));
  if (!p) return nullptr;
  auto* page = new PageHandle;
  page->page = std::move(p);
  page->doc = static_cast<DocHandle*>(doc);
  page->index = index;
  return page;
}

VX_EXPORT float FPDF_GetPageWidthF(void* page) {
  return page ? float(static_cast<PageHandle*>(page)->page->page_rect().width()) : 0.f;
}
VX_EXPORT float FPDF_GetPageHeightF(void* page) {
  return page ? float(static_cast<PageHandle*>(page)->page->page_rect().height()) : 0.f;
}

VX_EXPORT void* FPDFText_LoadPage(void* page) {
  if (!page) return nullptr;
  // The text in the order it is drawn, as PDFium's text page keeps it: a page laid out as the eye
  // sees it would put the lines of two columns side by side, each line of the left one followed
  // by its neighbour on the right.
  poppler::ustring u = static_cast<PageHandle*>(page)->page->text(poppler::rectf(), poppler::page::raw_order_layout);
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
VX_EXPORT void FPDF_ClosePage(void* page) { delete static_cast<PageHandle*>(page); }
VX_EXPORT void FPDF_CloseDocument(void* doc) { delete static_cast<DocHandle*>(doc); }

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
VX_EXPORT void FPDF_RenderPageBitmapWithMatrix(void* bitmap, void* page, const FS_MATRIX* matrix, const FS_RECTF*, int) {
  if (!bitmap || !page || !matrix || !(matrix->a > 0) || !(matrix->d > 0)) return;
  auto* b = static_cast<Bitmap*>(bitmap);
  poppler::page_renderer r;
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  r.set_paper_color(0xffffffff);
  poppler::image img = r.render_page(static_cast<PageHandle*>(page)->page.get(), 72.0 * matrix->a, 72.0 * matrix->d, 0, 0,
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

// Page box in the space of the object bounds: the lower-left corner at the origin.
VX_EXPORT int FPDF_GetPageBoundingBox(void* page, FS_RECTF* rect) {
  if (!page || !rect) return 0;
  const auto r = static_cast<PageHandle*>(page)->page->page_rect(poppler::crop_box);
  rect->left = 0;
  rect->bottom = 0;
  rect->right = float(r.width());
  rect->top = float(r.height());
  return 1;
}

VX_EXPORT int FPDFPage_CountObjects(void* page) {
  if (!page) return -1;
  auto* p = static_cast<PageHandle*>(page);
  list_objects(p);
  return int(p->images.size());
}

VX_EXPORT void* FPDFPage_GetObject(void* page, int index) {
  if (!page) return nullptr;
  auto* p = static_cast<PageHandle*>(page);
  list_objects(p);
  if (index < 0 || size_t(index) >= p->images.size()) return nullptr;
  return p->images[size_t(index)].get();
}

// Every object of this library is a picture.
VX_EXPORT int FPDFPageObj_GetType(void* object) { return object ? 3 : 0; }


VX_EXPORT int FPDFImageObj_GetImageMetadata(void* object, void*, FPDF_IMAGEOBJ_METADATA* metadata) {
  if (!object || !metadata) return 0;
  const auto* img = static_cast<ImageObj*>(object);
  *metadata = FPDF_IMAGEOBJ_METADATA{unsigned(img->width), unsigned(img->height), 0, 0, 0, 0, -1};
  const float w = img->right - img->left, h = img->top - img->bottom;
  if (w > 0) metadata->horizontal_dpi = float(img->width) * 72.f / w;
  if (h > 0) metadata->vertical_dpi = float(img->height) * 72.f / h;
  return 1;
}

VX_EXPORT int FPDFPageObj_GetBounds(void* object, float* left, float* bottom, float* right, float* top) {
  if (!object || !left || !bottom || !right || !top) return 0;
  const auto* img = static_cast<ImageObj*>(object);
  *left = img->left;
  *bottom = img->bottom;
  *right = img->right;
  *top = img->top;
  return 1;
}

// No form objects: nothing is inside an object.
VX_EXPORT int FPDFFormObj_CountObjects(void*) { return -1; }
VX_EXPORT void* FPDFFormObj_GetObject(void*, unsigned long) { return nullptr; }
// Bounds are already in page space.
VX_EXPORT int FPDFPageObj_GetMatrix(void* object, FS_MATRIX* matrix) {
  if (!object || !matrix) return 0;
  *matrix = FS_MATRIX{1, 0, 0, 1, 0, 0};
  return 1;
}

VX_EXPORT int FPDFBitmap_GetFormat(void* bitmap) { return bitmap ? 4 : 0; }

// The page area under the picture, at the picture's own resolution (at most 2048 pixels on the
// longer side), on white.
VX_EXPORT void* FPDFImageObj_GetRenderedBitmap(void*, void* page, void* object) {
  if (!page || !object) return nullptr;
  const auto* img = static_cast<ImageObj*>(object);
  auto* p = static_cast<PageHandle*>(page);
  const double bw = img->right - img->left, bh = img->top - img->bottom;
  if (!(bw > 0) || !(bh > 0)) return nullptr;
  const double longest = std::min<double>(std::max(img->width, img->height), 2048);
  const double scale = longest / std::max(bw, bh);
  const int w = std::max(1, int(bw * scale)), h = std::max(1, int(bh * scale));
  const double page_h = p->page->page_rect(poppler::crop_box).height();
  poppler::page_renderer r;
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  r.set_paper_color(0xffffffff);
  poppler::image out = r.render_page(p->page.get(), 72.0 * scale, 72.0 * scale, int(img->left * scale),
                                     int((page_h - img->top) * scale), w, h);
  if (!out.is_valid() || out.format() != poppler::image::format_argb32) return nullptr;
  auto* b = static_cast<Bitmap*>(FPDFBitmap_CreateEx(w, h, 4, nullptr, 0));
  if (!b) return nullptr;
  const int cw = std::min(out.width(), w), ch = std::min(out.height(), h);
  for (int y = 0; y < ch; ++y)
    std::memcpy(&b->data[size_t(y) * b->stride], out.const_data() + size_t(y) * out.bytes_per_row(), size_t(cw) * 4);
  return b;
}
