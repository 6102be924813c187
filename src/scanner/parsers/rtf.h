// The text of a Rich Text Format document (WordPad, TextEdit and word processors save it): its
// words as a reader sees them, without the control words, font tables and pictures around them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro_lib::scanner::parsers {

// True when the bytes open as an RTF document does ("{\rtf", after white space).
bool looks_like_rtf(std::string_view bytes);

// The document's text in UTF-8: paragraphs, line breaks and rows end lines, cells and tabs part
// the words, characters written as code page bytes or as Unicode escapes are decoded. None when
// no text is left. Unbalanced or cut-off documents give the text read so far.
std::optional<std::string> rtf_to_text(std::string_view bytes);

}  // namespace tessaro_lib::scanner::parsers
