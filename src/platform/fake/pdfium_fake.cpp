/*
 * Stands in for the PDFium library by filling a function table with local functions that answer
 * from globals, then making that table the process binding. The document handle is the global
 * document itself, page and text page handles are small heap records holding an index, and object
 * handles point into the stored lists. Successful loads and rendered bitmaps raise one shared
 * counter, and the matching close calls lower it. The globals have no lock. Call install before
 * set_page_objects, because install empties the object lists.
 */
#include "platform/fake/pdfium_fake.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/pdfium.h"

namespace tessaro_lib::platform::pdfium::fake {
namespace {

FakeDocument g_doc;
std::vector<std::vector<FakeObject>> g_objects;
FS_RECTF g_page_box{0, 792, 612, 0};
int g_open = 0;
unsigned long g_error = 0;
struct Page {
  int index;
};

void init() {}
FPDF_DOCUMENT load(const void*, std::size_t, const char*) {
  if (g_doc.fail_open) {
    g_error = g_doc.open_error;
    return nullptr;
  }
  ++g_open;
  return &g_doc;
}
unsigned long last_error() { return g_error; }
int page_count(FPDF_DOCUMENT) { return int(g_doc.pages.size()); }
FPDF_PAGE load_page(FPDF_DOCUMENT, int i) {
  // A negative unloadable_page turns this failure off. With three pages and unloadable_page 1,
  // page 0 loads and pages 1 and 2 return null, while page_count still says 3.
  if (i < 0 || i >= int(g_doc.pages.size()) || (g_doc.unloadable_page >= 0 && i >= g_doc.unloadable_page)) return nullptr;
  ++g_open;
  return new Page{i};
}
FPDF_TEXTPAGE text_load(FPDF_PAGE p) {
  ++g_open;
  // The text page gets its own record, so it and its page can be closed in either order.
  return new Page{static_cast<Page*>(p)->index};
}
float height(FPDF_PAGE) { return 792.f; }
float width(FPDF_PAGE) { return 612.f; }
// The rectangle is ignored and the whole page text is used. Lengths count UTF-16 units with the
// closing zero: for "ab" a null buffer returns 3, and a buffer of 2 receives "a" plus the zero and
// returns 2.
int bounded(FPDF_TEXTPAGE tp, double, double, double, double, unsigned short* buf, int len) {
  const auto& t = g_doc.pages[std::size_t(static_cast<Page*>(tp)->index)];
  int need = int(t.size()) + 1;
  if (!buf) return need;
  int n = std::min(len - 1, int(t.size()));
  std::memcpy(buf, t.data(), std::size_t(n) * 2);
  buf[n] = 0;
  return n + 1;
}
void close_text(FPDF_TEXTPAGE tp) {
  --g_open;
  delete static_cast<Page*>(tp);
}
void close_page(FPDF_PAGE p) {
  --g_open;
  delete static_cast<Page*>(p);
}
// Nothing is freed here, since the handle is the address of a global.
void close_doc(FPDF_DOCUMENT) { --g_open; }

int bounding_box(FPDF_PAGE, FS_RECTF* r) {
  *r = g_page_box;
  return 1;
}
const std::vector<FakeObject>* page_objects(FPDF_PAGE p) {
  const auto i = std::size_t(static_cast<Page*>(p)->index);
  return i < g_objects.size() ? &g_objects[i] : nullptr;
}
int count_objects(FPDF_PAGE p) {
  const auto* list = page_objects(p);
  return list ? int(list->size()) : 0;
}
FPDF_PAGEOBJECT get_object(FPDF_PAGE p, int i) {
  const auto* list = page_objects(p);
  if (!list || i < 0 || std::size_t(i) >= list->size()) return nullptr;
  // Borrowed pointer into g_objects: it dangles once install or set_page_objects replaces the
  // lists, and the caller frees nothing.
  return const_cast<FakeObject*>(&(*list)[std::size_t(i)]);
}
const FakeObject& obj(FPDF_PAGEOBJECT o) { return *static_cast<const FakeObject*>(o); }
int object_type(FPDF_PAGEOBJECT o) { return obj(o).type; }
int image_metadata(FPDF_PAGEOBJECT o, FPDF_PAGE, FPDF_IMAGEOBJ_METADATA* m) {
  if (obj(o).type != FPDF_PAGEOBJ_IMAGE || obj(o).unreadable) return 0;
  *m = FPDF_IMAGEOBJ_METADATA{obj(o).width, obj(o).height, 72, 72, 24, 0, -1};
  return 1;
}
int object_bounds(FPDF_PAGEOBJECT o, float* l, float* b, float* r, float* t) {
  *l = obj(o).bounds.left;
  *b = obj(o).bounds.bottom;
  *r = obj(o).bounds.right;
  *t = obj(o).bounds.top;
  return 1;
}
int form_count(FPDF_PAGEOBJECT o) { return obj(o).type == FPDF_PAGEOBJ_FORM ? int(obj(o).children.size()) : -1; }
FPDF_PAGEOBJECT form_object(FPDF_PAGEOBJECT o, unsigned long i) {
  if (obj(o).type != FPDF_PAGEOBJ_FORM || i >= obj(o).children.size()) return nullptr;
  return const_cast<FakeObject*>(&obj(o).children[i]);
}
int object_matrix(FPDF_PAGEOBJECT o, FS_MATRIX* m) {
  if (obj(o).unreadable) return 0;
  *m = obj(o).matrix;
  return 1;
}

// Bitmaps of grey pixels whose value is the picture's pixel width modulo 256.
struct Bitmap {
  int w, h;
  std::vector<unsigned char> data;
};
FPDF_BITMAP rendered_bitmap(FPDF_DOCUMENT, FPDF_PAGE, FPDF_PAGEOBJECT o) {
  const FakeObject& f = obj(o);
  const double bw = std::abs(f.bounds.right - f.bounds.left), bh = std::abs(f.bounds.top - f.bounds.bottom);
  // Scales the longer side of the bounds to the longer pixel side, capped at 2048. A 4096 by 2048
  // picture on a 512 by 256 box gets scale 2048 / 512 = 4, so the bitmap is 2048 by 1024.
  const double scale = std::min<double>(std::max(f.width, f.height), 2048) / std::max(bw, bh);
  auto* b = new Bitmap{std::max(1, int(bw * scale)), std::max(1, int(bh * scale)), {}};
  b->data.assign(std::size_t(b->w) * std::size_t(b->h), (unsigned char)(f.width & 0xff));
  ++g_open;
  return b;
}
int bitmap_width(FPDF_BITMAP b) { return static_cast<Bitmap*>(b)->w; }
int bitmap_height(FPDF_BITMAP b) { return static_cast<Bitmap*>(b)->h; }
// One byte per pixel without row padding, so the stride equals the width.
int bitmap_stride(FPDF_BITMAP b) { return static_cast<Bitmap*>(b)->w; }
void* bitmap_buffer(FPDF_BITMAP b) { return static_cast<Bitmap*>(b)->data.data(); }
int bitmap_format(FPDF_BITMAP) { return 1; }  // grey
void bitmap_destroy(FPDF_BITMAP b) {
  --g_open;
  delete static_cast<Bitmap*>(b);
}

// Global because install passes its address to override_binding; a local would be gone once
// install returned.
Binding g_binding;

}  // namespace

void install(FakeDocument doc) {
  g_doc = std::move(doc);
  g_objects.clear();
  g_open = 0;
  Api api{};
  api.InitLibrary = init;
  api.LoadMemDocument64 = load;
  api.GetLastError = last_error;
  api.GetPageCount = page_count;
  api.LoadPage = load_page;
  api.TextLoadPage = text_load;
  api.GetPageHeightF = height;
  api.GetPageWidthF = width;
  api.TextGetBoundedText = bounded;
  api.TextClosePage = close_text;
  api.ClosePage = close_page;
  api.CloseDocument = close_doc;
  // The fake renders no pages, only pictures.
  api.GetPageBoundingBox = bounding_box;
  api.PageCountObjects = count_objects;
  api.PageGetObject = get_object;
  api.PageObjGetType = object_type;
  api.ImageObjGetImageMetadata = image_metadata;
  api.PageObjGetBounds = object_bounds;
  api.FormObjCountObjects = form_count;
  api.FormObjGetObject = form_object;
  api.PageObjGetMatrix = object_matrix;
  api.ImageObjGetRenderedBitmap = rendered_bitmap;
  api.BitmapGetWidth = bitmap_width;
  api.BitmapGetHeight = bitmap_height;
  api.BitmapGetStride = bitmap_stride;
  api.BitmapGetBuffer = bitmap_buffer;
  api.BitmapGetFormat = bitmap_format;
  api.BitmapDestroy = bitmap_destroy;
  g_binding.api = api;
  override_binding(&g_binding);
}

void set_page_objects(std::vector<std::vector<FakeObject>> objects, FS_RECTF page_box) {
  g_objects = std::move(objects);
  g_page_box = page_box;
}

void uninstall() { override_binding(nullptr); }
// Besides pages and text pages, this counts the open document and bitmaps not yet destroyed.
int open_handles() { return g_open; }

}  // namespace tessaro_lib::platform::pdfium::fake
