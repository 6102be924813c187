// The errors of the OCR engine and of per-file OCR work. They travel as ordinary error values
// whose text is the display form ("OCR_IMAGE: ...", "OCR_CANCELLED", ...); the kind is read back
// from the code at the start of the text wherever a caller must tell cancellation, a bad unit or
// an engine that cannot run apart.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace tessaro_lib::ocr {

enum class OcrErrorKind {
  Cancelled,
  Image,
  Model,
  Inference,
  Io,
  EngineUnavailable,
  DetectorFallback,
  Other,  // a text that is not an OCR error
};

struct OcrError {
  static support::Error cancelled();
  static support::Error image(std::string_view message);
  static support::Error model(std::string_view message);
  static support::Error inference(std::string_view message);
  static support::Error io(const std::error_code& ec);
  static support::Error io(std::string_view message);
  // "OCR_ENGINE_UNAVAILABLE: {context}: {cause}"
  static support::Error engine_unavailable(std::string_view context, const support::Error& cause);
  // "OCR_DETECTOR_FALLBACK: GPU: {gpu}; CPU detection: {cpu}"
  static support::Error detector_fallback(std::string_view gpu_failure, const support::Error& cpu);
};

OcrErrorKind error_kind(std::string_view text);
inline OcrErrorKind error_kind(const support::Error& e) { return error_kind(e.text); }
inline bool is_cancelled(const support::Error& e) { return error_kind(e) == OcrErrorKind::Cancelled; }

}  // namespace tessaro_lib::ocr
