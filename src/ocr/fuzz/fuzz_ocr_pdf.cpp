// Any bytes as a PDF through the unit listing (pages and pictures) and the rendering of each
// unit: failures are OCR_IMAGE errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ocr/error.h"
#include "ocr/pdf/pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdf = tessaro_lib::ocr::pdf;
  const std::span<const std::uint8_t> bytes(data, size);
  tessaro_lib::support::CancellationToken cancel;
  auto units = pdf::enumerate_units(bytes, "text", cancel, false, [](std::string_view) { return false; });
  if (!units) {
    if (tessaro_lib::ocr::error_kind(units.error_info()) != tessaro_lib::ocr::OcrErrorKind::Image) std::abort();
    return 0;
  }
  // A few units are enough per input; rendering is the slow part.
  std::size_t rendered = 0;
  for (const auto& entry : units->entries) {
    if (++rendered > 4) break;
    auto img = pdf::render_unit(bytes, entry);
    if (!img.ok() && tessaro_lib::ocr::error_kind(img.error_info()) != tessaro_lib::ocr::OcrErrorKind::Image)
      std::abort();
  }
  return 0;
}
