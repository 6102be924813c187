// The PDF work of per-file OCR (listing a file's units, rendering one) either in this process or
// in a helper process per call, so that a crash, a hang or runaway memory of the PDF library on a
// damaged file ends the helper and fails the unit, never the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ocr/pdf/pages.h"

namespace tessaro_lib::ocr::pdf {

using LooksGarbled = std::function<bool(std::string_view)>;

struct PdfAccess {
  std::function<support::Result<PdfUnits>(std::span<const std::uint8_t> pdf, std::string_view native_text,
                                          const support::CancellationToken& cancel, bool image_only)>
      enumerate;
  std::function<support::Result<image::RgbImage>(std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry)> render;
};

PdfAccess in_process_access(LooksGarbled looks_garbled);

// Seconds a helper may take before it is killed and the call fails.
inline constexpr int kEnumerateSeconds = 600;
inline constexpr int kRenderSeconds = 120;
// Runs `helper` (the program vornix-pdf-render) once per call.
PdfAccess isolated_access(std::filesystem::path helper);

// The helper's side: the answer to one request ("enumerate" or "render") read from `request`.
std::string serve_request(std::string_view mode, std::span<const std::uint8_t> request, const LooksGarbled& looks_garbled);

// The request and answer forms, shared by both sides.
std::string encode_enumerate_request(std::span<const std::uint8_t> pdf, std::string_view native_text, bool image_only);
std::string encode_render_request(std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry);
support::Result<PdfUnits> decode_units_answer(std::string_view answer);
support::Result<image::RgbImage> decode_image_answer(std::string_view answer);

}  // namespace tessaro_lib::ocr::pdf
