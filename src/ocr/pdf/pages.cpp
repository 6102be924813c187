#include "ocr/pdf/pages.h"

#include <cmath>

#include "ocr/error.h"
#include "platform/pdfium.h"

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

support::Result<const pf::Api*> bound() {
  const auto& b = pf::binding();
  if (!b.api) return OcrError::image("PDF library unavailable: " + b.error);
  if (!b.api->BitmapCreateEx || !b.api->RenderPageBitmapWithMatrix)
    return OcrError::image("PDF library cannot render pages");
  return &*b.api;
}

support::Status open(Doc& d, std::span<const std::uint8_t> pdf) {
  d.doc = d.api.LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  if (!d.doc) return OcrError::image(pf::error_class_name(d.api.GetLastError()));
  return {};
}

}  // namespace

support::Result<std::uint32_t> page_count(std::span<const std::uint8_t> pdf) {
  std::lock_guard g(pf::lock());
  VX_TRY_ASSIGN(const pf::Api* api, bound());
  Doc d{*api};
  VX_TRY(open(d, pdf));
  const int n = api->GetPageCount(d.doc);
  return std::uint32_t(n < 0 ? 0 : n);
}

support::Result<image::RgbImage> render_page(std::span<const std::uint8_t> pdf, std::uint32_t index) {
  std::lock_guard g(pf::lock());
  VX_TRY_ASSIGN(const pf::Api* api, bound());
  Doc d{*api};
  VX_TRY(open(d, pdf));
  pf::FPDF_PAGE page = api->LoadPage(d.doc, int(index));
  if (!page) return OcrError::image(pf::error_class_name(pf::FPDF_ERR_PAGE));
  struct PageClose {
    const pf::Api& a;
    pf::FPDF_PAGE p;
    ~PageClose() { a.ClosePage(p); }
  } close_page{*api, page};
  const double pw = api->GetPageWidthF(page), ph = api->GetPageHeightF(page);
  if (!(pw > 0) || !(ph > 0)) return OcrError::image("PDF page has no size");
  double scale = kRenderSide / pw;
  if (ph * scale > kRenderSide) scale = kRenderSide / ph;
  const int w = int(std::lround(pw * scale)), h = int(std::lround(ph * scale));
  if (w <= 0 || h <= 0) return OcrError::image("PDF page has no size");
  pf::FPDF_BITMAP bmp = api->BitmapCreateEx(w, h, pf::FPDFBitmap_BGRA, nullptr, 0);
  if (!bmp) return OcrError::image("cannot create the page bitmap");
  struct BitmapClose {
    const pf::Api& a;
    pf::FPDF_BITMAP b;
    ~BitmapClose() { a.BitmapDestroy(b); }
  } close_bitmap{*api, bmp};
  api->BitmapFillRect(bmp, 0, 0, w, h, 0xFFFFFFFFul);
  const pf::FS_MATRIX m{float(scale), 0, 0, float(scale), 0, 0};
  const pf::FS_RECTF clip{0, 0, float(w), float(h)};
  api->RenderPageBitmapWithMatrix(bmp, page, &m, &clip, 0);
  const int bw = api->BitmapGetWidth(bmp), bh = api->BitmapGetHeight(bmp), stride = api->BitmapGetStride(bmp);
  const auto* buf = static_cast<const std::uint8_t*>(api->BitmapGetBuffer(bmp));
  if (!buf || bw <= 0 || bh <= 0 || stride < bw * 4) return OcrError::image("PDF page bitmap unreadable");
  image::RgbImage out{std::uint32_t(bw), std::uint32_t(bh), std::vector<std::uint8_t>(std::size_t(bw) * bh * 3)};
  for (int y = 0; y < bh; ++y) {
    const std::uint8_t* src = buf + std::size_t(y) * stride;
    std::uint8_t* dst = &out.data[std::size_t(y) * bw * 3];
    for (int x = 0; x < bw; ++x, src += 4, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  return out;
}

}  // namespace tessaro_lib::ocr::pdf
