// PDF text through the PDFium-shaped library, bound by name at run time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::scanner::parsers {

// Seconds since the page walk started; tests replace it to cross the 3 s and 15 s limits.
using PdfClock = std::function<double()>;
std::optional<std::string> extract_pdf_text(std::string_view bytes, std::size_t max_bytes,
                                            const PdfClock& elapsed = nullptr);
bool is_garbled_page_text(std::string_view text);
// CR LF and a lone CR both become LF, so two lines never run together.
std::string pdf_normalise_line_ends(std::string_view text);
// The paragraph pass: lines joined with spaces, blank lines become "\n\n".
std::string pdf_paragraphs(std::string_view text, std::size_t max_bytes);

}  // namespace tessaro_lib::scanner::parsers
