/*
 * Finds what in a PDF needs OCR and turns each such unit into an RGB picture. enumerate_units
 * walks the pages and records whole pages, object paths of pictures or errors, each with a byte
 * anchor into the native text; render_unit later opens the bytes again and follows the recorded
 * path. The two share no open document, only the PdfUnitEntry, so the path indices must mean the
 * same in both. Functions that open a document take the PDF lock first and release it last,
 * because locals are destroyed in reverse order of declaration.
 */
#include "ocr/pdf/pages.h"

#include <algorithm>
#include <cmath>

#include "ocr/error.h"
#include "ocr/timing/input.h"
#include "platform/pdfium.h"
#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::ocr::pdf {
namespace {

namespace pf = platform::pdfium;

// An open document; the caller holds the PDF lock for its whole life.
struct Doc {
  const pf::Api& api;
  pf::FPDF_DOCUMENT doc = nullptr;
  ~Doc() {
    if (doc) api.CloseDocument(doc);
  }
};

// Demands the two bitmap functions as well as the library itself, so render_scaled can call them
// unchecked. enumerate_units looks at the binding directly and so also works with a library that
// cannot render.
support::Result<const pf::Api*> bound() {
  const auto& b = pf::binding();
  if (!b.api) return OcrError::image("PDF library unavailable: " + b.error);
  if (!b.api->BitmapCreateEx || !b.api->RenderPageBitmapWithMatrix)
    return OcrError::image("PDF library cannot render pages");
  return &*b.api;
}

support::Status open(Doc& d, std::span<const std::uint8_t> pdf) {
  // The library reads from these bytes for as long as the document is open, so the span must
  // outlive Doc. No password is passed, so a document that needs one fails here.
  d.doc = d.api.LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  if (!d.doc) return OcrError::image(pf::error_class_name(d.api.GetLastError()));
  return {};
}

// BGR(x/A) or grey rows of the library's bitmap as RGB.
support::Result<image::RgbImage> bitmap_rgb(const pf::Api& api, pf::FPDF_BITMAP bmp) {
  const int bw = api.BitmapGetWidth(bmp), bh = api.BitmapGetHeight(bmp), stride = api.BitmapGetStride(bmp);
  const int format = api.BitmapGetFormat ? api.BitmapGetFormat(bmp) : pf::FPDFBitmap_BGRA;
  // Without BitmapGetFormat the bitmap is taken as BGRA, four bytes per pixel.
  const int bpp = format == 1 ? 1 : format == 2 ? 3 : 4;
  const auto* buf = static_cast<const std::uint8_t*>(api.BitmapGetBuffer(bmp));
  // Rows may be padded, so the stride can exceed bw * bpp. A smaller or negative one would make
  // the loop read outside its row and is refused.
  if (!buf || bw <= 0 || bh <= 0 || stride < bw * bpp) return OcrError::image("PDF page bitmap unreadable");
  image::RgbImage out{std::uint32_t(bw), std::uint32_t(bh), std::vector<std::uint8_t>(std::size_t(bw) * bh * 3)};
  for (int y = 0; y < bh; ++y) {
    const std::uint8_t* src = buf + std::size_t(y) * stride;
    std::uint8_t* dst = &out.data[std::size_t(y) * bw * 3];
    for (int x = 0; x < bw; ++x, src += bpp, dst += 3) {
      // The library stores blue first, so red comes from src[2]; a grey pixel repeats its one byte
      // in the three channels.
      dst[0] = bpp == 1 ? src[0] : src[2];
      dst[1] = bpp == 1 ? src[0] : src[1];
      dst[2] = src[0];
    }
  }
  return out;
}

// Declare it after the Doc, so that the page is closed before its document.
struct PageClose {
  const pf::Api& a;
  pf::FPDF_PAGE p;
  ~PageClose() {
    if (p) a.ClosePage(p);
  }
};

// These functions may be absent from the loaded library; walk_object and render_unit call them
// unchecked once this holds. It also asks for ImageObjGetRenderedBitmap, which listing does not
// use, so pictures are not listed when the library could not render them.
bool can_list_objects(const pf::Api& a) {
  return a.GetPageBoundingBox && a.PageCountObjects && a.PageGetObject && a.PageObjGetType &&
         a.ImageObjGetImageMetadata && a.PageObjGetBounds && a.FormObjCountObjects && a.FormObjGetObject &&
         a.PageObjGetMatrix && a.ImageObjGetRenderedBitmap;
}

// The indices {3, 0} become "[3, 0]", the tail of a picture's source_id.
std::string path_text(const std::vector<std::uint32_t>& path) {
  std::string s = "[";
  for (std::size_t i = 0; i < path.size(); ++i) s += (i ? ", " : "") + std::to_string(path[i]);
  return s + "]";
}

// The transform that applies `first` and then `t`; the order matters. Doubling followed by a shift
// of 10 takes x = 3 to 16, the reverse order would give 26.
Transform then(const Transform& first, const Transform& t) {
  return {first.a * t.a + first.b * t.c,          first.a * t.b + first.b * t.d,
          first.c * t.a + first.d * t.c,          first.c * t.b + first.d * t.d,
          first.e * t.a + first.f * t.c + t.e,    first.e * t.b + first.f * t.d + t.f};
}

// Appends an entry for an image object, or descends into a form and does so for its children;
// other object types are skipped. `t` takes the coordinates of the object's container to page
// coordinates, and `path` already ends with this object's own index.
support::Status walk_object(const pf::Api& api, pf::FPDF_PAGE page, pf::FPDF_PAGEOBJECT obj,
                            std::vector<std::uint32_t>& path, std::uint32_t page_index, const Rect& page_rect,
                            const Transform& t, std::uint64_t anchor, std::vector<PdfUnitEntry>& entries) {
  // The path counts the page object too, so a top-level object has size 1 and a path of 33 indices
  // is refused. This also bounds the recursion.
  if (path.size() > kFormNestingLimit) return support::err("PDF form nesting limit exceeded");
  const int type = api.PageObjGetType(obj);
  if (type == pf::FPDF_PAGEOBJ_IMAGE) {
    pf::FPDF_IMAGEOBJ_METADATA meta{};
    if (!api.ImageObjGetImageMetadata(obj, page, &meta)) return support::err("PDF image metadata unreadable");
    // Measured in the image's own pixels, not its size on the page: 3 by 500 and 100 by 100 are
    // skipped, 4 by 128 is kept.
    if (std::min(meta.width, meta.height) < 4 || std::max(meta.width, meta.height) < 128) return {};
    float l = 0, b = 0, r = 0, tp = 0;
    if (!api.PageObjGetBounds(obj, &l, &b, &r, &tp)) return support::err("PDF image bounds unreadable");
    Rect box;
    // The first corner sets the box. Starting from the zeros of Rect would stretch it to the page
    // origin.
    bool first = true;
    // The four corners are mapped because a rotating or skewing form can make any of them the
    // outermost one.
    for (double x : {double(l), double(r)})
      for (double y : {double(b), double(tp)}) {
        const double px = t.a * x + t.c * y + t.e, py = t.b * x + t.d * y + t.f;
        box.left = first ? px : std::min(box.left, px);
        box.right = first ? px : std::max(box.right, px);
        box.bottom = first ? py : std::min(box.bottom, py);
        box.top = first ? py : std::max(box.top, py);
        first = false;
      }
    // Zero means the picture lies off the page. From 0.85 upwards it practically is the page and
    // is left out, although the page has text of its own.
    const double coverage = image_coverage(box, page_rect);
    if (coverage > 0 && coverage < kMaxPictureCoverage)
      entries.push_back({"pdf:" + std::to_string(page_index) + ":" + path_text(path),
                         "page " + std::to_string(page_index + 1), path, std::nullopt, anchor, page_index});
    return {};
  }
  if (type != pf::FPDF_PAGEOBJ_FORM) return {};
  const int children = api.FormObjCountObjects(obj);
  for (int c = 0; c < children; ++c) {
    pf::FS_MATRIX m{};
    // The matrix belongs to the form, not to the child, so it is the same on each round.
    if (!api.PageObjGetMatrix(obj, &m)) return support::err("PDF form matrix unreadable");
    pf::FPDF_PAGEOBJECT child = api.FormObjGetObject(obj, static_cast<unsigned long>(c));
    if (!child) return support::err("PDF form object unreadable");
    path.push_back(std::uint32_t(c));
    // The form's matrix applies first and the outer transform after it, which takes the child's
    // coordinates through each enclosing form out to the page.
    auto st = walk_object(api, page, child, path, page_index, page_rect,
                          then(Transform{m.a, m.b, m.c, m.d, m.e, m.f}, t), anchor, entries);
    // Popped before the status is looked at, so the path is as the caller left it on failure too.
    path.pop_back();
    VX_TRY(std::move(st));
  }
  return {};
}

// Page text as UTF-8.
support::Result<std::string> page_text(const pf::Api& api, pf::FPDF_PAGE page) {
  pf::FPDF_TEXTPAGE tp = api.TextLoadPage(page);
  if (!tp) return support::err("PDF text page unreadable");
  const double w = api.GetPageWidthF(page), h = api.GetPageHeightF(page);
  // The first call has no buffer and only asks for the length. At least one unit is allocated, so
  // the second call has a real buffer even when there is no text.
  const int need = api.TextGetBoundedText(tp, 0, h, w, 0, nullptr, 0);
  std::u16string buf(std::size_t(std::max(need, 1)), u'\0');
  const int got = api.TextGetBoundedText(tp, 0, h, w, 0, reinterpret_cast<unsigned short*>(buf.data()), int(buf.size()));
  api.TextClosePage(tp);
  buf.resize(std::size_t(std::max(got - 1, 0)));
  std::string out;
  for (std::size_t i = 0; i < buf.size(); ++i) {
    char32_t c = buf[i];
    // A high and a low surrogate make one character and the low one is consumed here: D83D DE00
    // gives U+1F600. A half without its partner becomes U+FFFD, so the result stays valid UTF-8.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < buf.size() && buf[i + 1] >= 0xDC00 && buf[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (buf[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    support::charset::append_utf8(out, c);
  }
  return out;
}

}  // namespace

double image_coverage(const Rect& r, const Rect& page) {
  const double area = (page.right - page.left) * (page.top - page.bottom);
  // Written as a negated comparison so that a NaN area gives 0 as well.
  if (!(area > 0)) return 0;
  // Clamped at 0, since for a picture outside the page in both directions two negative lengths
  // would multiply to a positive share. On a 600 by 800 page, a picture from (500, 700) to (700,
  // 900) overlaps by 100 by 100 and covers about 0.02.
  const double w = std::max(0.0, std::min(r.right, page.right) - std::max(r.left, page.left));
  const double h = std::max(0.0, std::min(r.top, page.top) - std::max(r.bottom, page.bottom));
  return w * h / area;
}

// The id counts pages from 0 and the location from 1: page 0 gives "pdf:0:page" and "page 1".
PdfUnitEntry whole_page_entry(std::uint32_t page, std::uint64_t anchor) {
  return {"pdf:" + std::to_string(page) + ":page", "page " + std::to_string(page + 1), std::nullopt, std::nullopt,
          anchor, page};
}

// The message is stored in its finished OcrError form, so render_unit can return it unchanged.
PdfUnitEntry error_entry(std::uint32_t page, std::uint64_t anchor, std::string_view message) {
  return {"pdf:" + std::to_string(page) + ":error", "page " + std::to_string(page + 1), std::nullopt,
          OcrError::image(message).text, anchor, page};
}

support::Status collect_page_pictures(void* pdf_page, std::uint32_t page, std::uint64_t anchor,
                                      std::vector<PdfUnitEntry>& entries) {
  // Relies on the caller having found the library bound, as enumerate_units does before it opens
  // the document.
  const pf::Api& api = *pf::binding().api;
  if (!can_list_objects(api)) return support::err("PDF library cannot list page objects");
  pf::FS_RECTF box{};
  if (!api.GetPageBoundingBox(pdf_page, &box)) return support::err("PDF page bounding box unreadable");
  // Sorted because the box may name its corners in either order, and image_coverage gives 0 for a
  // rectangle with swapped edges.
  const Rect page_rect{std::min(box.left, box.right), std::min(box.bottom, box.top), std::max(box.left, box.right),
                       std::max(box.bottom, box.top)};
  const int count = api.PageCountObjects(pdf_page);
  std::vector<std::uint32_t> path;
  for (int k = 0; k < count; ++k) {
    pf::FPDF_PAGEOBJECT obj = api.PageGetObject(pdf_page, k);
    if (!obj) return support::err("PDF page object unreadable");
    path.assign(1, std::uint32_t(k));
    // Top-level objects are already in page coordinates, hence the identity transform.
    VX_TRY(walk_object(api, pdf_page, obj, path, page, page_rect, Transform{}, anchor, entries));
  }
  return {};
}

support::Result<PdfUnits> enumerate_units(std::span<const std::uint8_t> pdf, std::string_view native_text,
                                          const support::CancellationToken& cancel, bool image_only,
                                          const std::function<bool(std::string_view)>& looks_garbled) {
  std::lock_guard g(pf::lock());
  const auto& b = pf::binding();
  if (!b.api) return OcrError::image("PDF library unavailable: " + b.error);
  const pf::Api& api = *b.api;
  Doc d{api};
  VX_TRY(open(d, pdf));
  const int count = std::max(api.GetPageCount(d.doc), 0);
  PdfUnits out;
  // Byte offset in native_text just past the last page line found there. It runs on across pages
  // and only moves forward, so anchors never decrease from one entry to the next.
  std::uint64_t cursor = 0;
  for (int p = 0; p < count; ++p) {
    // Cancelling discards the entries collected so far.
    if (cancel.is_cancelled()) return OcrError::cancelled();
    const auto index = std::uint32_t(p);
    pf::FPDF_PAGE page = api.LoadPage(d.doc, p);
    // An unreadable page becomes an entry of its own and the remaining pages are still examined.
    if (!page) {
      out.entries.push_back(error_entry(index, cursor, pf::error_class_name(pf::FPDF_ERR_PAGE)));
      continue;
    }
    PageClose close_page{api, page};
    // Tested after loading, so a broken page is reported as an error in this mode too.
    if (image_only) {
      out.entries.push_back(whole_page_entry(index, cursor));
      continue;
    }
    auto text = page_text(api, page);
    if (!text) {
      out.entries.push_back(error_entry(index, cursor, text.error()));
      continue;
    }
    // The cursor stays where it is, so such a page is anchored after the text matched on earlier
    // pages.
    if (support::text::trim(*text).empty() || looks_garbled(*text)) {
      out.entries.push_back(whole_page_entry(index, cursor));
      continue;
    }
    // Moves the cursor past this page's lines, each searched from where the previous one ended.
    // With native text "Intro\nBody" the line "Intro" moves it to 5 and "Body" to 10. A line that
    // is not found leaves it alone, so differences between the two extractions do not stop the
    // search.
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = support::text::trim(line);
      if (line.empty() || cursor > native_text.size()) continue;
      const std::size_t at = native_text.find(line, std::size_t(cursor));
      if (at != std::string_view::npos) cursor = at + line.size();
    }
    // Pictures found before the failure keep their entries; the error entry follows them.
    if (auto st = collect_page_pictures(page, index, cursor, out.entries); !st)
      out.entries.push_back(error_entry(index, cursor, st.error()));
  }
  out.page_count = std::uint32_t(std::max(api.GetPageCount(d.doc), 0));
  return out;
}

support::Result<image::RgbImage> render_unit(std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry) {
  if (entry.source_error) return support::err(*entry.source_error);
  // render_page takes the PDF lock itself, so this branch comes before the lock below.
  if (!entry.object) {
    VX_TRY_ASSIGN(image::RgbImage page, render_page(pdf, entry.page));
    return timing::input_resize_stage(std::move(page), timing::kInputMaxSide, timing::kInputMaxPixels);
  }
  std::lock_guard g(pf::lock());
  const auto& binding = pf::binding();
  if (!binding.api) return OcrError::image("PDF library unavailable: " + binding.error);
  const pf::Api* api = &*binding.api;
  if (!can_list_objects(*api)) return OcrError::image("PDF library cannot list page objects");
  Doc d{*api};
  VX_TRY(open(d, pdf));
  pf::FPDF_PAGE page = api->LoadPage(d.doc, int(entry.page));
  if (!page) return OcrError::image(pf::error_class_name(pf::FPDF_ERR_PAGE));
  PageClose close_page{*api, page};
  const auto& path = *entry.object;
  if (path.empty()) return OcrError::image("PDF image changed");
  pf::FPDF_PAGEOBJECT obj = api->PageGetObject(page, int(path[0]));
  // The path was recorded from an earlier opening, so the types are checked again on the way:
  // whatever is stepped into must be a form, and the end must be an image.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!obj || api->PageObjGetType(obj) != pf::FPDF_PAGEOBJ_FORM) return OcrError::image("PDF form changed");
    obj = api->FormObjGetObject(obj, path[i]);
  }
  if (!obj || api->PageObjGetType(obj) != pf::FPDF_PAGEOBJ_IMAGE) return OcrError::image("PDF image changed");
  float l = 0, b = 0, r = 0, t = 0;
  // Bounds without width or height are refused, which also keeps the divisor of the scale below
  // above zero.
  if (!api->PageObjGetBounds(obj, &l, &b, &r, &t) || r == l || t == b) return OcrError::image("empty PDF image bounds");
  pf::FPDF_IMAGEOBJ_METADATA meta{};
  if (!api->ImageObjGetImageMetadata(obj, page, &meta)) return OcrError::image("PDF image metadata unreadable");
  const double bw = std::fabs(double(r) - l), bh = std::fabs(double(t) - b);
  // The pixel count sets the longer side, up to 2048, and the bounds set the proportions. An image
  // of 4096 by 2048 pixels with bounds of 256 by 128 gets longest 2048, scale 8 and a target of
  // 2048 by 1024. A very thin picture keeps at least one pixel.
  const double longest = std::min<double>(std::max(meta.width, meta.height), kRenderSide);
  const double scale = longest / std::max(bw, bh);
  const auto w = std::uint32_t(std::max(1.0, bw * scale)), h = std::uint32_t(std::max(1.0, bh * scale));
  pf::FPDF_BITMAP bmp = api->ImageObjGetRenderedBitmap(d.doc, page, obj);
  if (!bmp) return OcrError::image("PDF image could not be rendered");
  auto rgb = bitmap_rgb(*api, bmp);
  // Destroyed before the result is examined, so a failed conversion does not leak the bitmap.
  api->BitmapDestroy(bmp);
  VX_TRY_ASSIGN(image::RgbImage img, std::move(rgb));
  if (img.width != w || img.height != h) img = image::resize_triangle(img, w, h);
  return timing::input_resize_stage(std::move(img), timing::kInputMaxSide, timing::kInputMaxPixels);
}

support::Result<std::uint32_t> page_count(std::span<const std::uint8_t> pdf) {
  std::lock_guard g(pf::lock());
  VX_TRY_ASSIGN(const pf::Api* api, bound());
  Doc d{*api};
  VX_TRY(open(d, pdf));
  const int n = api->GetPageCount(d.doc);
  return std::uint32_t(n < 0 ? 0 : n);
}

namespace {

// Page `index` on opaque white, `scale_of(width, height)` pixels per point.
template <class ScaleOf>
support::Result<image::RgbImage> render_scaled(std::span<const std::uint8_t> pdf, std::uint32_t index,
                                               ScaleOf scale_of) {
  // Held through loading, drawing and copying the pixels, so a caller must not already hold it.
  // `scale_of` is called only once the page size is known to be positive.
  std::lock_guard g(pf::lock());
  VX_TRY_ASSIGN(const pf::Api* api, bound());
  Doc d{*api};
  VX_TRY(open(d, pdf));
  pf::FPDF_PAGE page = api->LoadPage(d.doc, int(index));
  if (!page) return OcrError::image(pf::error_class_name(pf::FPDF_ERR_PAGE));
  PageClose close_page{*api, page};
  const double pw = api->GetPageWidthF(page), ph = api->GetPageHeightF(page);
  if (!(pw > 0) || !(ph > 0)) return OcrError::image("PDF page has no size");
  const double scale = scale_of(pw, ph);
  const double wf = std::round(pw * scale), hf = std::round(ph * scale);
  if (!(wf >= 1) || !(hf >= 1)) return OcrError::image("PDF page has no size");
  // Checked while still double, because converting a value too large for int is undefined. The
  // factor 4 is the bytes of one BGRA pixel.
  if (wf > image::kMaxDecodeSide || hf > image::kMaxDecodeSide || wf * hf * 4 > double(image::kMaxDecodeAlloc))
    return OcrError::image("PDF page too large to render");
  const int w = int(wf), h = int(hf);
  pf::FPDF_BITMAP bmp = api->BitmapCreateEx(w, h, pf::FPDFBitmap_BGRA, nullptr, 0);
  if (!bmp) return OcrError::image("cannot create the page bitmap");
  struct BitmapClose {
    const pf::Api& a;
    pf::FPDF_BITMAP b;
    ~BitmapClose() { a.BitmapDestroy(b); }
  } close_bitmap{*api, bmp};
  // The page is drawn over this fill; what it does not paint stays white.
  api->BitmapFillRect(bmp, 0, 0, w, h, 0xFFFFFFFFul);
  const pf::FS_MATRIX m{float(scale), 0, 0, float(scale), 0, 0};
  const pf::FS_RECTF clip{0, 0, float(w), float(h)};
  api->RenderPageBitmapWithMatrix(bmp, page, &m, &clip, 0);
  // The pixels are copied out before close_bitmap destroys the bitmap.
  return bitmap_rgb(*api, bmp);
}

}  // namespace

support::Result<image::RgbImage> render_page(std::span<const std::uint8_t> pdf, std::uint32_t index) {
  return render_scaled(pdf, index, [](double pw, double ph) {
    // A 612 by 792 page starts at 2048 / 612, which would make it about 2650 high, so the height
    // decides: 2048 / 792 gives 1583 by 2048.
    double scale = kRenderSide / pw;
    if (ph * scale > kRenderSide) scale = kRenderSide / ph;
    return scale;
  });
}

support::Result<image::RgbImage> render_page_at_dpi(std::span<const std::uint8_t> pdf, std::uint32_t index,
                                                    double dpi) {
  // Also refuses NaN. At 144 dpi the scale is 2, and a 612 by 792 page becomes 1224 by 1584.
  if (!(dpi > 0)) return OcrError::image("PDF render resolution must be positive");
  return render_scaled(pdf, index, [dpi](double, double) { return dpi / 72.0; });
}

}  // namespace tessaro_lib::ocr::pdf
