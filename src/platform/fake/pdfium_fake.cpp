#include "platform/fake/pdfium_fake.h"

#include <cstring>

#include "platform/pdfium.h"

namespace tessaro_lib::platform::pdfium::fake {
namespace {

FakeDocument g_doc;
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
  if (i < 0 || i >= int(g_doc.pages.size()) || (g_doc.unloadable_page >= 0 && i >= g_doc.unloadable_page)) return nullptr;
  ++g_open;
  return new Page{i};
}
FPDF_TEXTPAGE text_load(FPDF_PAGE p) {
  ++g_open;
  return new Page{static_cast<Page*>(p)->index};
}
float height(FPDF_PAGE) { return 792.f; }
float width(FPDF_PAGE) { return 612.f; }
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
void close_doc(FPDF_DOCUMENT) { --g_open; }

Binding g_binding;

}  // namespace

void install(FakeDocument doc) {
  g_doc = std::move(doc);
  g_open = 0;
  g_binding.api = Api{init, load, last_error, page_count, load_page, text_load, height, width,
                      bounded, close_text, close_page, close_doc,
                      // The fake renders no pages.
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  override_binding(&g_binding);
}

void uninstall() { override_binding(nullptr); }
int open_handles() { return g_open; }

}  // namespace tessaro_lib::platform::pdfium::fake
