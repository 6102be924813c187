/*
 * Builds error values whose text starts with a fixed code, and reads the kind back from that text.
 * Cancellation is a bare code, while the other kinds put a colon, a space and a message after
 * theirs. The factories and error_kind share no table: a code changed in one must be changed in
 * the other, or its errors come back as Other.
 */
#include "ocr/error.h"

#include <array>
#include <utility>

namespace tessaro_lib::ocr {
namespace {

support::Error with_code(std::string_view code, std::string_view message) {
  std::string t(code);
  t += ": ";
  t += message;
  return support::Error(std::move(t));
}

}  // namespace

support::Error OcrError::cancelled() { return support::Error("OCR_CANCELLED"); }
support::Error OcrError::image(std::string_view m) { return with_code("OCR_IMAGE", m); }
support::Error OcrError::model(std::string_view m) { return with_code("OCR_MODEL", m); }
support::Error OcrError::inference(std::string_view m) { return with_code("OCR_INFERENCE", m); }
support::Error OcrError::io(const std::error_code& ec) { return with_code("OCR_IO", ec.message()); }
support::Error OcrError::io(std::string_view m) { return with_code("OCR_IO", m); }

support::Error OcrError::engine_unavailable(std::string_view context, const support::Error& cause) {
  std::string m(context);
  m += ": ";
  m += cause.text;
  return with_code("OCR_ENGINE_UNAVAILABLE", m);
}

support::Error OcrError::detector_fallback(std::string_view gpu_failure, const support::Error& cpu) {
  std::string m = "GPU: ";
  m += gpu_failure;
  m += "; CPU detection: ";
  m += cpu.text;
  return with_code("OCR_DETECTOR_FALLBACK", m);
}

OcrErrorKind error_kind(std::string_view text) {
  if (text == "OCR_CANCELLED") return OcrErrorKind::Cancelled;
  static constexpr std::array<std::pair<std::string_view, OcrErrorKind>, 6> kCodes{{
      {"OCR_IMAGE: ", OcrErrorKind::Image},
      {"OCR_MODEL: ", OcrErrorKind::Model},
      {"OCR_INFERENCE: ", OcrErrorKind::Inference},
      {"OCR_IO: ", OcrErrorKind::Io},
      {"OCR_ENGINE_UNAVAILABLE: ", OcrErrorKind::EngineUnavailable},
      {"OCR_DETECTOR_FALLBACK: ", OcrErrorKind::DetectorFallback},
  }};
  // The match is at the start of the text, so a code inside a wrapped cause is ignored:
  // "OCR_ENGINE_UNAVAILABLE: x: OCR_MODEL: y" is EngineUnavailable.
  for (const auto& [code, kind] : kCodes)
    if (text.substr(0, code.size()) == code) return kind;
  return OcrErrorKind::Other;
}

}  // namespace tessaro_lib::ocr
