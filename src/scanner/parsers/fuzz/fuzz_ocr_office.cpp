// Any bytes as a docx, pptx and xlsx package through the picture walk and the preparation of
// every unit: failures are OCR errors of one document or one unit, never a crash, a hang or an
// allocation beyond the package budgets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ocr/error.h"
#include "ocr/office/pictures.h"
#include "scanner/parsers/office_package.h"

namespace {

bool ocr_failure(const tessaro_lib::support::Error& e) {
  const auto k = tessaro_lib::ocr::error_kind(e);
  return k == tessaro_lib::ocr::OcrErrorKind::Image || k == tessaro_lib::ocr::OcrErrorKind::Io;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace office = tessaro_lib::ocr::office;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto archive = tessaro_lib::scanner::parsers::open_office_package_bytes(bytes);
  if (!archive) return 0;
  for (std::string_view ext : {"docx", "pptx", "xlsx"}) {
    auto package = office::extract_images(*archive, ext, "Sheet1 Slide 1 text");
    if (!package) {
      if (!ocr_failure(package.error_info())) std::abort();
      continue;
    }
    for (const auto& unit : package->units) {
      auto img = office::decode_office_unit(*package, unit);
      if (img.ok()) {
        if (img->width == 0 || img->height == 0 || img->width > 4096 || img->height > 4096 ||
            img->data.size() != std::size_t(img->width) * img->height * 3)
          std::abort();
      } else if (!ocr_failure(img.error_info())) {
        std::abort();
      }
    }
  }
  return 0;
}
