// Any bytes as the PDF helper's answer: the program reads a unit list or a picture from it, or
// an OCR_IMAGE error, never reads past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ocr/error.h"
#include "ocr/pdf/isolated.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdf = tessaro_lib::ocr::pdf;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto units = pdf::decode_units_answer(answer);
  if (units.ok()) {
    // What was read writes back into a request the helper can read.
    for (const auto& e : units->entries) (void)pdf::encode_render_request({}, e);
  }
  auto img = pdf::decode_image_answer(answer);
  if (img.ok() && img->data.size() != std::size_t(img->width) * img->height * 3) std::abort();
  return 0;
}
