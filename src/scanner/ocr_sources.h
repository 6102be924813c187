// The file access of per-file OCR work over the text extraction's own pieces: the checked open
// (the same identity the full-text side compares), the ZIP reader and the PDF page test.
#pragma once

#include <filesystem>

#include "ocr/access.h"
#include "ocr/source_access.h"

namespace tessaro_lib::scanner {

// PDFs are read and rendered by `pdf_helper` (vornix-pdf-render) in a child process per call.
ocr::SourceAccess ocr_source_access(const std::filesystem::path& pdf_helper);

// Whether some full-text search term of the text holds a letter or digit (the native-text
// assessment's probe).
ocr::access::TermProbe ocr_term_probe();

}  // namespace tessaro_lib::scanner
