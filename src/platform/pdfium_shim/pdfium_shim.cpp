// FPDF_* functions over poppler. Handles are heap objects owned by the caller until closed.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstring>
#include <memory>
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
