// Any bytes through the OCR input decoding: a failure must be an OCR_IMAGE error, never a crash,
// an overread or an allocation beyond the decoder limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ocr/error.h"
#include "ocr/timing/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tm = tessaro_lib::ocr::timing;
  std::span<const std::uint8_t> bytes(data, size);
  (void)tm::probe_dimensions(bytes);
  // Small scaling limits keep each run short while still exercising the resize.
  auto img = tm::input_decode_stage(bytes, 256, 65536);
  if (img.ok()) {
    if (img->width == 0 || img->height == 0 || img->width > 256 || img->height > 256 ||
        img->data.size() != std::size_t(img->width) * img->height * 3)
      std::abort();
  } else if (tessaro_lib::ocr::error_kind(img.error_info()) != tessaro_lib::ocr::OcrErrorKind::Image) {
    std::abort();
  }
  return 0;
}
