// The file access of per-file OCR work over the text extraction's own pieces: the checked open
// (the same identity the full-text side compares), the ZIP reader and the PDF page test.
#pragma once

#include <filesystem>

#include "ocr/source_access.h"

namespace tessaro_lib::scanner {

// PDFs are read and rendered by `pdf_helper` (vornix-pdf-render) in a child process per call.
ocr::SourceAccess ocr_source_access(const std::filesystem::path& pdf_helper);

}  // namespace tessaro_lib::scanner
